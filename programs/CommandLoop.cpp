/*
 * Decides on each visit whether the loop body runs once more. The body is expected to lead back
 * here, and counter and firstEntry carry the progress from one visit to the next. ReadXML sets the
 * mode and either the count or the condition; Interpolate tests before it grants a pass, so a body
 * can also run zero times.
 */
#include "programs/CommandLoop.h"

#include <climits>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

CommandLoop::CommandLoop()
{
    className = "CommandLoop";
    commandType = CommandTypeOther;
}

void CommandLoop::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const char* mode = element != nullptr ? element->Attribute("Mode") : nullptr;
        if (mode == nullptr) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        const std::string modeText(mode);
        if (modeText == "Count") {
            loopMode = LoopCounting;
            const int value = QueryInt(element, "Times", -1);
            // The default of -1 sends a missing Times the same way as a negative one. 0 is
            // accepted and means that the body is skipped.
            if (value < 0) {
                log.add(StatementSupport::Format("   Nr. %d: ERROR Loop counting: %d iterations", nr, value));
                readOk = false;
                return;
            }
            times = value;
            log.add(StatementSupport::Format("   Nr. %d: Loop counting: %d iterations", nr, times));
            readOk = true;
        } else if (modeText == "DIn") {
            const char* text = element->Attribute("Condition");
            if (text == nullptr) {
                StatementSupport::RefuseIncomplete(*this);
                return;
            }
            loopMode = LoopConditional;
            condition = text;
            log.add(StatementSupport::Format("   Nr. %d: Loop conditional: %s", nr, condition.c_str()));
            readOk = true;
        } else {
            log.add(StatementSupport::Format("   Nr. %d: ERROR unknown loop mode: %s", nr, modeText.c_str()));
            readOk = false;
        }
    } catch (const std::exception&) {
        readOk = false;
        log.addError("Error: could not read Loop command...");
    }
}

int CommandLoop::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    if (firstEntry) {
        firstEntry = false;
        counter = 0;
    }
    if (loopMode == LoopConditional) {
        // Tested before counting, so a condition that already holds on the first visit leaves
        // without a pass. The counter does not influence this mode.
        if (StatementSupport::ConditionHolds(*this, condition, state)) {
            firstEntry = true;
            counter = 0;
            return successor;
        }
        // A conditional loop may run for ever; its counter must not overflow.
        if (counter < INT_MAX) {
            ++counter;
        }
        return successor2;
    }
    // With times at 2 the visits return successor2, successor2 and then successor; the counter
    // goes from 0 to 2 and is then reset.
    if (counter < times) {
        ++counter;
        return successor2;
    }
    counter = 0;
    // Makes a later visit start a new count, which an inner loop needs for each pass of the outer
    // one.
    firstEntry = true;
    return successor;
}

std::string CommandLoop::ToString()
{
    if (loopMode == LoopConditional) {
        return StatementSupport::Format("Command Loop condition %s - Pre: %d - Succ: %d %d %d", condition.c_str(),
                                        predecessor, successor, successor2, successor3);
    }
    return StatementSupport::Format("Command Loop counting to %d - Pre: %d - Succ: %d %d %d", times, predecessor,
                                    successor, successor2, successor3);
}
