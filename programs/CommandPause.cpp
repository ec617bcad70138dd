#include "programs/CommandPause.h"

#include "motion/IPO.h"
#include "programs/StatementSupport.h"

CommandPause::CommandPause()
{
    className = "CommandPause";
    commandType = CommandTypeOther;
    combinable = false;
}

void CommandPause::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    StatementSupport::ReadNumberOnly(*this, element, quiet, "Pause");
}

int CommandPause::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    if (ipo != nullptr) {
        ipo->PauseAtStatement(IPO::StopProgram);
    }
    return successor;
}
