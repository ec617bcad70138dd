#include "programs/CommandStop.h"

#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

CommandStop::CommandStop()
{
    className = "CommandStop";
    commandType = CommandTypeOther;
    combinable = false;
}

void CommandStop::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const int nr = QueryInt(element, "Nr", 0);
        readOk = true;
        if (!quiet) {
            LogSingleton::instance().add(StatementSupport::Format("   Nr. %d: Stop", nr));
        }
    } catch (const std::exception& e) {
        LogSingleton::instance().addError(StatementSupport::Format("Error: could not read Stop command: %s", e.what()));
    }
}

int CommandStop::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    return -2;
}
