/*
 * Branches on a condition and is visited twice per run, with firstEntry telling the visits apart.
 * The first evaluates the condition and enters a branch; the second, from the branch's end, leaves
 * the block.
 */
#include "programs/CommandIf.h"

#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

CommandIf::CommandIf()
{
    className = "CommandIf";
    commandType = CommandTypeOther;
}

void CommandIf::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const char* text = element != nullptr ? element->Attribute("Condition") : nullptr;
        if (text == nullptr) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        condition = text;
        readOk = true;
        if (!quiet) {
            LogSingleton::instance().add(StatementSupport::Format("   Nr. %d: If Condition %s", nr, condition.c_str()));
        }
    } catch (const std::exception&) {
        readOk = false;
        LogSingleton::instance().addError("Error: could not read If command...");
    }
}

int CommandIf::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    // The condition is not evaluated again here, so a branch may change the variables it depends
    // on. Setting the flag back readies the statement for the next run, for instance inside a
    // loop.
    if (!firstEntry) {
        firstEntry = true;
        return successor;
    }
    firstEntry = false;
    return StatementSupport::ConditionHolds(*this, condition, state) ? successor2 : successor3;
}

std::string CommandIf::ToString()
{
    return StatementSupport::Format("Command IF - Pre: %d - Succ: %d %d %d", predecessor, successor, successor2,
                                    successor3);
}
