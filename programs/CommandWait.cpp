/*
 * Holds the program at this statement by returning -1 each cycle until a time has passed or a
 * condition holds. ReadXML picks the kind of wait; Interpolate counts elapsedMs in steps of
 * cycleMs and resets its state on leaving, so the same object can wait again in a loop.
 */
#include "programs/CommandWait.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/StatementSupport.h"

CommandWait::CommandWait()
{
    className = "CommandWait";
    commandType = CommandTypeOther;
    combinable = false;
}

CommandWait::CommandWait(int ms) : CommandWait()
{
    waitMs = ms;
}

std::int32_t CommandWait::MillisecondsOf(int seconds, float decimalSeconds)
{
    // At the limit, 2147483 s give 2147483000 ms, still below the 32-bit maximum. Examples: i = 1
    // with d = 1.5 gives 1500, i = 2 with d = 2.0 gives 2000; a d that is not finite counts as 0,
    // so i decides unless it is negative.
    const long long i = seconds < -maxWaitSeconds ? -maxWaitSeconds : (seconds > maxWaitSeconds ? maxWaitSeconds : seconds);
    double d = std::isfinite(decimalSeconds) ? static_cast<double>(decimalSeconds) : 0.0;
    if (d > maxWaitSeconds) d = maxWaitSeconds;
    if (d < -maxWaitSeconds) d = -maxWaitSeconds;
    // The comparison is made on the clamped values, so both forms of one text stay consistent.
    // d * 1000 is formed in double: 0.7 read as float (0.699999988) gives 699 ms, as it always has.
    const long long ms = static_cast<double>(i) >= d ? i * 1000 : static_cast<long long>(std::trunc(d * 1000.0));
    return static_cast<std::int32_t>(ms);
}

void CommandWait::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const char* type = element != nullptr ? element->Attribute("Type") : nullptr;
        const std::string typeText = type != nullptr ? type : "";
        if (typeText == "Time") {
            waitType = WaitTime;
            const int seconds = QueryInt(element, "Seconds", 0);
            const float decimalSeconds = QueryFloat(element, "Seconds", 0.0f);
            waitMs = MillisecondsOf(seconds, decimalSeconds);
            readOk = true;
            if (!quiet) {
                log.add(StatementSupport::Format("   Nr. %d: Wait %d ms", nr, static_cast<int>(waitMs)));
            }
            return;
        }
        const char* text = element != nullptr ? element->Attribute("Condition") : nullptr;
        if (typeText == "Conditional" && text != nullptr) {
            waitType = WaitConditional;
            condition = text;
            readOk = true;
            if (!quiet) {
                log.add(StatementSupport::Format("   Nr. %d: Wait conditional: %s", nr, condition.c_str()));
            }
            return;
        }
        StatementSupport::RefuseIncomplete(*this);
    } catch (...) {
        readOk = false;
        log.addError("ERROR - IPO: Could not read wait command");
    }
}

int CommandWait::Interpolate(int cycleMs, float /*overridePercent*/, DataTypes::RobotState* state)
{
    if (firstEntry) {
        firstEntry = false;
        elapsedMs = 0;
    }
    if (waitType == WaitTime) {
        // Summed wide: a wait close to the 32-bit limit must end, not wrap around.
        const long long next = static_cast<long long>(elapsedMs) + cycleMs;
        // The limit itself still waits: with waitMs = 100 and 10 ms cycles, ten calls return -1
        // and the eleventh, at 110, leaves. A wait of 0 ends on its first call.
        if (next <= waitMs) {
            elapsedMs = static_cast<int>(next);
            return -1;
        }
        elapsedMs = 0;
        firstEntry = true;
        return successor;
    }
    // Tested before any time is counted, so a condition that already holds costs no waiting cycle.
    if (StatementSupport::ConditionHolds(*this, condition, state)) {
        elapsedMs = 0;
        firstEntry = true;
        return successor;
    }
    const long long next = static_cast<long long>(elapsedMs) + cycleMs;
    // A conditional wait has no time limit, so the counter stops at INT_MAX instead of
    // overflowing.
    elapsedMs = next > INT_MAX ? INT_MAX : static_cast<int>(next);
    return -1;
}
