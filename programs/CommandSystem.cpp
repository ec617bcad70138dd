/*
 * Adds the line "System" to the log on each run and goes straight on to the successor, leaving the
 * robot state untouched.
 */
#include "programs/CommandSystem.h"

#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

CommandSystem::CommandSystem()
{
    className = "CommandSystem";
    commandType = CommandTypeOther;
}

void CommandSystem::ReadXML(tinyxml2::XMLElement* /*element*/, bool /*quiet*/)
{
    // Nothing is read from the element, so even a null one is accepted.
    readOk = true;
}

int CommandSystem::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    LogSingleton::instance().add("System");
    return successor;
}

std::string CommandSystem::ToString()
{
    return StatementSupport::Format("CommandSystem - Pre: %d - Succ: %d %d %d", predecessor, successor, successor2,
                                    successor3);
}
