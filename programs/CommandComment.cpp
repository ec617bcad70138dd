/*
 * Carries a remark through the program without any effect on the robot: reading it writes a log
 * line, and running it passes control straight to the successor.
 */
#include "programs/CommandComment.h"

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

CommandComment::CommandComment()
{
    className = "CommandComment";
    commandType = CommandTypeOther;
}

void CommandComment::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    // Set before anything is read and not cleared below, so a damaged remark cannot stop a program
    // from loading.
    readOk = true;
    LogSingleton& log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const char* text = element != nullptr ? element->Attribute("Descr") : nullptr;
        if (text == nullptr) {
            // A missing text is reported even when quiet is set; the flag silences only the normal
            // line.
            log.addError("Could not read CommandComment, incomplete arguments");
            log.add(StatementSupport::Format("  Nr. %d: Comment", nr));
        } else if (!quiet) {
            log.add(StatementSupport::Format("   Nr. %d: Comment %s", nr, text));
        }
    } catch (...) {
        log.addError("ERROR - IPO: Could not read comment command");
    }
}

int CommandComment::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    return successor;
}
