/*
 * Returns -2 in place of a successor from the first call on, and needs no robot state to do so.
 */
#include "programs/CommandStop.h"

#include "programs/StatementSupport.h"

CommandStop::CommandStop()
{
    className = "CommandStop";
    commandType = CommandTypeOther;
    combinable = false;
}

void CommandStop::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    StatementSupport::ReadNumberOnly(*this, element, quiet, "Stop");
}

int CommandStop::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    return -2;
}
