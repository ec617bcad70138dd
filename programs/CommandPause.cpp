#include "programs/CommandPause.h"

#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "motion/PathGenerator.h"
#include "programs/StatementSupport.h"

CommandPause::CommandPause()
{
    className = "CommandPause";
    commandType = CommandTypeOther;
    combinable = false;
}

void CommandPause::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const int nr = QueryInt(element, "Nr", 0);
        readOk = true;
        if (!quiet) {
            LogSingleton::instance().add(StatementSupport::Format("   Nr. %d: Pause", nr));
        }
    } catch (const std::exception& e) {
        LogSingleton::instance().addError(StatementSupport::Format("Error: could not read Pause command: %s", e.what()));
    }
}

int CommandPause::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    if (ipo != nullptr) {
        if (ipo->pathGenerator != nullptr) {
            ipo->pathGenerator->pathReady = false;
        }
        ipo->Pause(IPO::StopProgram);
    }
    return successor;
}
