/*
 * Moves all nine joints so that they arrive together, with a target written in the program or
 * taken from a position variable. In a motion program GetTargetPosition hands over target and
 * speeds, and InterpolateLogic watches the abort condition. In a logic program Interpolate fixes
 * the end state on its first cycle and then moves the given state towards it, call by call, until
 * it arrives.
 */
#include "programs/CommandJoint.h"

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/MemoryPosition.h"
#include "programs/StatementSupport.h"

CommandJoint::CommandJoint()
{
    className = "CommandJoint";
    commandType = CommandTypeJoint;
}

// The common settings are stored before the source is examined, so an element refused for its
// source or missing variable name has already changed them. Callers have to go by readOk.
void CommandJoint::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        if (element == nullptr) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        std::string readSource = ToLowerCase(QueryString(element, "Source", "numerical"));
        // The number only labels the log line; it is not kept.
        int nr = QueryInt(element, "Nr", 0);
        float readVelPercent = QueryFloat(element, "velPercent", 0.0f);
        float readAcc = QueryFloat(element, "acc", 50.0f);
        float readSmooth = QueryFloat(element, "smooth", 20.0f);
        const char* condition = element->Attribute("AbortCondition");
        if (condition == nullptr) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        velPercent = readVelPercent;
        acc = readAcc;
        smooth = readSmooth;
        abortCondition = condition;
        source = readSource;

        if (source == "numerical") {
            // The order is that of the set-point array: a1 to a6 fill indices 0 to 5, e1 to e3
            // fill 6 to 8.
            static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
            for (int i = 0; i < 9; ++i) {
                targetState.jointSetpoints[i] = QueryFloat(element, names[i], 0.0f);
            }
            readOk = true;
            if (!quiet) {
                const float* j = targetState.jointSetpoints;
                log.add(StatementSupport::Format(
                    "   Nr. %d: Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints %.1lf %.1lf %.1lf  with vel "
                    "%.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                    nr, j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], velPercent, acc, smooth,
                    abortCondition.c_str()));
            }
        } else if (source == "variable") {
            const char* name = element->Attribute("VariableName");
            if (name == nullptr) {
                readOk = false;
                return;
            }
            variableName = ToLowerCase(name);
            readOk = true;
            if (!quiet) {
                log.add(StatementSupport::Format(
                    "   Nr. %d: JointbyVar %s with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                    nr, variableName.c_str(), velPercent, acc, smooth, abortCondition.c_str()));
            }
        } else {
            log.add("ERROR: could not read Joint cmd, wrong source type!");
            readOk = false;
        }
    } catch (const std::exception&) {
        log.addError("Error: could not read Joint command...");
        readOk = false;
    }
}

// The target is a full robot state, not just joints. jointOffsets are not added here, unlike in
// Interpolate.
void CommandJoint::GetTargetPosition(DataTypes::RobotState* /*start*/, DataTypes::RobotState* target,
                                     float& outVel, float& outVelPercent, float& outAcc, float& outSmooth)
{
    if (source == "variable") {
        *target = StatementSupport::PositionVariableState(*this, variableName);
    } else {
        *target = targetState;
    }
    EliminateNonexistentJoints(target->jointSetpoints);
    StatementSupport::HandOverMotionSettings(*this, outVel, outVelPercent, outAcc, outSmooth);
}

int CommandJoint::InterpolateLogic(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    return StatementSupport::ConditionHolds(*this, abortCondition, state) ? successor : -1;
}

int CommandJoint::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    if (firstEntry) {
        if (source == "variable") {
            DataTypes::RobotState variable = StatementSupport::PositionVariableState(*this, variableName);
            // Starting from the current state keeps everything but the joints as it is; only the
            // nine joint values come from the variable.
            targetState = *state;
            for (int i = 0; i < 9; ++i) {
                targetState.jointSetpoints[i] = variable.jointSetpoints[i];
            }
        }
        EliminateNonexistentJoints(targetState.jointSetpoints);
        // Offsets go into a separate end state. Added to targetState itself, they would pile up
        // each time the statement runs again.
        endState = targetState;
        for (int i = 0; i < 9; ++i) {
            endState.jointSetpoints[i] = targetState.jointSetpoints[i] + (jointOffsets != nullptr ? jointOffsets[i] : 0.0f);
        }
        firstEntry = false;
    }

    // No joint beyond its maximum velocity, whatever the program file says (400 %, 1e30).
    const float fraction = std::min(velPercent / 100.0f * overridePercent / 100.0f, 1.0f);
    // The step is a time: the seconds at maximum velocity that this cycle is worth. A fraction of
    // 0.4 and 10 ms give 0.004.
    step = fraction * static_cast<float>(cycleMs) / 1000.0f;
    // A negative velocity from a program file would drive the joints away from their end for ever.
    if (!(step > 0.0f)) {
        step = 0.0f;
    }

    // Each ratio is the signed time a joint needs at its maximum velocity, and lead is the longest
    // of them. With 30 degrees at 60 per second and 10 degrees at 50, the ratios are 0.5 and 0.2
    // and lead is 0.5.
    float lead = 0.0f;
    for (int i = 0; i < 9; ++i) {
        float maximum = jointMaxVelocities[i];
        ratios[i] = maximum != 0.0f ? (endState.jointSetpoints[i] - state->jointSetpoints[i]) / maximum : 0.0f;
        if (std::fabs(ratios[i]) > lead) {
            lead = std::fabs(ratios[i]);
        }
    }

    // A zero lead (standing on the end state) arrives; a zero step with a lead stays, never divides.
    if (step > lead || lead == 0.0f) {
        // Copying the end values avoids overshoot and rounding remains. Joints with a maximum of
        // zero, which have no share in the pace, get their end value here too.
        for (int i = 0; i < 9; ++i) {
            state->jointSetpoints[i] = endState.jointSetpoints[i];
        }
        firstEntry = true;
        return successor;
    }
    // Every joint covers the same share of its remaining way. In the example the first moves 0.004
    // * 60 = 0.24 degrees and the second 0.2 / 0.5 * 0.004 * 50 = 0.08, so both need 125 cycles.
    for (int i = 0; i < 9; ++i) {
        state->jointSetpoints[i] += ratios[i] / lead * step * jointMaxVelocities[i];
    }
    return -1;
}

std::string CommandJoint::ToString()
{
    // The fixed text and four integers fit easily, and snprintf would cut the text short rather
    // than write past the buffer.
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "Command Joint  - Pre: %d - Succ: %d %d %d", predecessor, successor,
                  successor2, successor3);
    return buffer;
}
