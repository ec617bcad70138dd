/*
 * Pauses the program through its context and hands on to the next statement.
 */
#include "programs/CommandPause.h"

#include "programs/StatementContext.h"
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
    // Without a context nothing is paused. Returning successor keeps a resumed program from
    // pausing here again.
    if (context != nullptr) {
        context->PauseForStatement();
    }
    return successor;
}
