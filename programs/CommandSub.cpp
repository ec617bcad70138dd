/*
 * Turns a reference to another program file into a return code that makes the interpreter enter
 * it. The order matters: ReadXML checks and keeps the file name, the loader finds the file through
 * ProgramPath and sets programIndex, and only then can Interpolate run.
 */
#include "programs/CommandSub.h"

#include <algorithm>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/DisplayMessages.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

CommandSub::CommandSub()
{
    className = "CommandSub";
    commandType = CommandTypeOther;
}

void CommandSub::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const char* file = element != nullptr ? element->Attribute("File") : nullptr;
        if (file == nullptr) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        std::string name(file);
        // Replaced before the check so that it sees the same separators as the stored name:
        // "sub\a.xml" becomes "sub/a.xml".
        std::replace(name.begin(), name.end(), '\\', '/');
        if (!Filesystem::IsConfinedName(name)) {
            readOk = false;
            log.addError(StatementSupport::Format(
                "Error: could not read Sub command: file %s is not a name below %s", name.c_str(), programFolder));
            return;
        }
        fileName = name;
        readOk = true;
        if (!quiet) {
            log.add(StatementSupport::Format("   Nr. %d: Sub file %s", nr, fileName.c_str()));
        }
    } catch (const std::exception&) {
        readOk = false;
        log.addError("Error: could not read Sub command...");
    }
}

bool CommandSub::ProgramPath(const std::string& rootPath, std::string* path) const
{
    // The root is joined without a separator, so rootPath must bring its own trailing "/" unless
    // it is empty.
    return Filesystem::ConfinedPath(rootPath + programFolder, fileName, path);
}

int CommandSub::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    // Indices start at 1, so the codes start at -11 (index 3 gives -13) and stay clear of -1 for
    // "still busy" and -2 for "program ended".
    if (programIndex < 1) {
        throw std::runtime_error("Command Sub: sub program " + fileName + " is not loaded");
    }
    const std::string text = StatementSupport::Format("Subprog nr %d: %s", programIndex, fileName.c_str());
    LogSingleton::instance().add(text);
    DisplayMessages::instance().DisplayAndServerSetMessage(text);
    return -10 - programIndex;
}

std::string CommandSub::ToString()
{
    return StatementSupport::Format("Command Sub %s - Pre: %d - Succ: %d %d %d", fileName.c_str(), predecessor,
                                    successor, successor2, successor3);
}
