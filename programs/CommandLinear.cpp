/*
 * Moves pose and external joints in a straight line towards a target, one small step per call, so
 * that the parts arrive in the same cycle. ReadXML fills targetState or the name of a variable;
 * Interpolate turns that on first entry into endState, adds the borrowed offsets and lets
 * ComputeSteps derive the step sizes. Later calls only apply these steps to the caller's state, so
 * axis, remaining angle and steps must survive between calls until the arrival branch sets
 * firstEntry again. GetTargetPosition and InterpolateLogic serve the other mode: they hand out the
 * target without offsets and test the abort condition, and touch none of that stepping data.
 */
#include "programs/CommandLinear.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "foundation/Matrix44.h"
#include "programs/MemoryPosition.h"
#include "programs/StatementSupport.h"

namespace {

// Seconds to cover amount at speed; no motion takes no time, no speed never arrives.
double TravelTime(double amount, double speed)
{
    // Tested before the speed, so a part that need not move costs 0 seconds even when its speed is
    // 0. With 10 mm to go at speed 0 the result is infinity, which ComputeSteps turns into steps
    // of 0.
    if (amount <= 0.0) {
        return 0.0;
    }
    return speed > 0.0 ? amount / speed : std::numeric_limits<double>::infinity();
}

} // namespace

CommandLinear::CommandLinear()
{
    className = "CommandLinear";
    commandType = CommandTypeCartesian;
}

void CommandLinear::ReadXML(tinyxml2::XMLElement* element, bool quiet)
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
        if (readSource != "numerical" && readSource != "variable") {
            log.add("ERROR: could not read CommandLinear, wrong source type!");
            readOk = false;
            return;
        }
        const bool numerical = readSource == "numerical";
        static const char* const names[9] = {"x", "y", "z", "a", "b", "c", "e1", "e2", "e3"};
        float v[9] = {};
        // The source is part of the loop condition: for a variable target the loop ends at once,
        // the pose attributes are not queried and v stays at zero.
        for (int i = 0; numerical && i < 9; ++i) {
            v[i] = QueryFloat(element, names[i], 0.0f);
        }
        // A target whose distance overflows would be moved to in steps of 0 for ever.
        if (numerical && !std::isfinite(DataTypes::Vector3(v[0], v[1], v[2]).Length())) {
            log.addError("Error: could not read Linear command...");
            readOk = false;
            return;
        }
        float readVel = QueryFloat(element, "vel", 0.0f);
        float readAcc = QueryFloat(element, "acc", 0.0f);
        float readSmooth = QueryFloat(element, "smooth", 0.0f);
        const char* condition = element->Attribute("AbortCondition");
        if (condition == nullptr) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        const char* name = numerical ? nullptr : element->Attribute("VariableName");
        if (!numerical && name == nullptr) {
            log.addError("Error: could not read Linear command...");
            readOk = false;
            return;
        }
        // The members are assigned only after the checks above have passed; until then the values
        // live in locals. A new attribute that can be refused should therefore be read and tested
        // before this point.
        source = readSource;
        vel = readVel;
        acc = readAcc;
        smooth = readSmooth;
        abortCondition = condition;
        readOk = true;
        if (numerical) {
            targetState.pose.SetTranslation(v[0], v[1], v[2]);
            // The orientation is kept twice. WriteXML prints the angles and Interpolate adds the
            // angle offsets to them, while GetTargetPosition hands out the matrix as built here,
            // so both forms must describe the same orientation.
            targetState.angleA = v[3];
            targetState.angleB = v[4];
            targetState.angleC = v[5];
            targetState.pose.ABCToMatrix(v[3], v[4], v[5]);
            targetState.pose(3, 3) = 1.0f;
            targetState.jointSetpoints[6] = v[6];
            targetState.jointSetpoints[7] = v[7];
            targetState.jointSetpoints[8] = v[8];
            if (!quiet) {
                log.add(StatementSupport::Format(
                    "   Nr. %d: Linear %.1lf %.1lf %.1lf -- %.1lf %.1lf %.1lf  Ext %.1lf %.1lf %.1lf   with %.1lf "
                    "mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                    nr, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], vel, acc, smooth,
                    abortCondition.c_str()));
            }
        } else {
            // Lower-cased like the operands of CommandMathFunction, so both statements ask for a
            // variable by the same spelling.
            variableName = ToLowerCase(name);
            if (!quiet) {
                log.add(StatementSupport::Format(
                    "   Nr. %d: Linear by Variable %s  with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                    nr, variableName.c_str(), vel, acc, smooth, abortCondition.c_str()));
            }
        }
    } catch (const std::exception&) {
        log.addError("Error: could not read Linear command...");
        readOk = false;
    }
}

namespace {

// Attribute text with the five XML special characters escaped.
std::string EscapeAttribute(const std::string& text)
{
    // One pass over the original characters: the ampersand that begins a replacement is not looked
    // at again. Replacing character by character over the whole text would escape it twice unless
    // the ampersand came first.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
    return out;
}

} // namespace

void CommandLinear::WriteXML(std::ofstream* out, int number)
{
    std::cout << "****************** Writing Linear motion*********************\n";
    if (out == nullptr) {
        return;
    }
    const DataTypes::RobotState& t = targetState;
    char buffer[1024];
    // Only numbers go through the fixed buffer; condition and variable name have no length limit
    // and are appended to the string below. The formats round, so an x of 12.34 is written as 12.3
    // and reads back as that, while angles and external joints keep three decimals.
    std::snprintf(buffer, sizeof buffer,
                  "<Linear Nr=\"%d\" x=\"%0.1f\" y=\"%0.1f\" z=\"%0.1f\" a=\"%0.3f\" b=\"%0.3f\" c=\"%0.3f\" "
                  "e1=\"%0.3f\" e2=\"%0.3f\" e3=\"%0.3f\" vel=\"%0.1f\" acc=\"%0.1f\" smooth=\"%0.1f\" ",
                  number, t.pose(0, 3), t.pose(1, 3), t.pose(2, 3), t.angleA, t.angleB, t.angleC,
                  t.jointSetpoints[6], t.jointSetpoints[7], t.jointSetpoints[8], vel, acc, smooth);
    std::string line = buffer;
    // A statement that takes its target from a variable would otherwise come back as a move to the
    // all-zero pose written above.
    if (source == "variable") {
        line += "Source=\"variable\" VariableName=\"" + EscapeAttribute(variableName) + "\" ";
    }
    line += "AbortCondition=\"" + EscapeAttribute(abortCondition) + "\" Descr=\"\" />\n";
    *out << line;
    out->flush();
}

void CommandLinear::GetTargetPosition(DataTypes::RobotState* /*start*/, DataTypes::RobotState* target,
                                      float& outVel, float& outVelPercent, float& outAcc, float& outSmooth)
{
    if (source == "variable") {
        *target = StatementSupport::PositionVariableState(*this, variableName);
        // The angles of a variable decide its orientation, so the matrix is rebuilt from them. The
        // numerical target needs no such call because ReadXML has already built its matrix.
        target->UpdateMatrixFromABC();
    } else {
        *target = targetState;
    }
    EliminateNonexistentJoints(target->jointSetpoints);
    StatementSupport::HandOverMotionSettings(*this, outVel, outVelPercent, outAcc, outSmooth);
}

int CommandLinear::InterpolateLogic(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    return StatementSupport::ConditionHolds(*this, abortCondition, state) ? successor : -1;
}

void CommandLinear::ComputeSteps(int cycleMs, float overridePercent, const DataTypes::RobotState& state)
{
    // Rotation from the current to the end orientation, in base coordinates: end · current⁻¹.
    DataTypes::Matrix44 currentInverse = StatementSupport::RotationOf(state.pose);
    // For a pure rotation the transpose is the inverse, which saves a general matrix inversion.
    currentInverse.transpose();
    DataTypes::Matrix44 relative = currentInverse * StatementSupport::RotationOf(endState.pose);
    // The axis then stays fixed, and Interpolate counts remainingAngle down instead of measuring
    // it again in each cycle.
    relative.GetAxisAngle(&rotationAxis, &remainingAngle);

    const double distance = (endState.pose.GetTranslation() - state.pose.GetTranslation()).Length();
    if (!std::isfinite(distance)) {
        // A target from a variable or an offset that far away: no step could ever reach it.
        throw std::runtime_error("CommandLinear: distance to the target out of range");
    }

    // The external joint that needs longest at full speed; ties keep the earlier joint.
    double externalTime = 0.0;
    for (int k = 6; k < 9; ++k) {
        double maximum = std::fabs(jointMaxVelocities[k]);
        // A joint with a maximum speed of 0 is left out of the timing, since dividing by it would
        // give no usable time.
        if (maximum > 0.0) {
            double time = std::fabs(endState.jointSetpoints[k] - state.jointSetpoints[k]) / maximum;
            externalTime = std::max(externalTime, time);
        }
    }
    DataTypes::Vector3 external(endState.jointSetpoints[6] - state.jointSetpoints[6],
                                endState.jointSetpoints[7] - state.jointSetpoints[7],
                                endState.jointSetpoints[8] - state.jointSetpoints[8]);

    // The longest of the three full-speed times sets the number of cycles; every part covers its
    // whole amount in that many cycles, so the leader runs at its own speed and the others slower.
    // The external joints step along their common vector, so their amount is that vector's length:
    // the lead joint's own distance would leave them short of their end when the path arrives.
    const double seconds = std::max({TravelTime(distance, vel), TravelTime(remainingAngle, velRot), externalTime});
    // Example: 100 mm at 50 mm/s takes 2 s and 30 degrees at 60 degrees/s take 0.5 s, so 2 s
    // counts. At 20 ms per cycle that makes 100 cycles, with steps of 1 mm and 0.3 degrees.
    const double cycles = seconds * 1000.0 / static_cast<double>(cycleMs);
    if (cycles > 0.0 && std::isfinite(cycles)) {
        translationStep = static_cast<float>(distance / cycles);
        rotationStep = static_cast<float>(remainingAngle / cycles);
        externalStep = static_cast<float>(external.Length() / cycles);
    } else {
        // Nothing to move, a part without speed, or a cycle time of 0: no step, never NaN.
        translationStep = rotationStep = externalStep = 0.0f;
    }
    // Scaling the three steps by the same factor keeps their ratio, so the parts still arrive
    // together. At an override of 50 a step of 1 mm becomes 0.5 mm; at 0 the motion stands still
    // until the override changes.
    translationStep *= overridePercent / 100.0f;
    rotationStep *= overridePercent / 100.0f;
    externalStep *= overridePercent / 100.0f;
    lastOverride = overridePercent;
}

int CommandLinear::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    bool fresh = firstEntry;
    if (firstEntry) {
        if (source == "variable") {
            DataTypes::RobotState variable = StatementSupport::PositionVariableState(*this, variableName);
            // Starting from the current state keeps whatever the variable does not supply below,
            // such as joints 0 to 5. The variable is read on entry only, so changing it during the
            // motion does not bend the path.
            targetState = *state;
            targetState.pose.SetTranslation(variable.pose.GetTranslation());
            targetState.angleA = variable.angleA;
            targetState.angleB = variable.angleB;
            targetState.angleC = variable.angleC;
            for (int k = 6; k < 9; ++k) {
                targetState.jointSetpoints[k] = variable.jointSetpoints[k];
            }
            targetState.UpdateMatrixFromABC();
        }
        EliminateNonexistentJoints(targetState.jointSetpoints);
        // The offsets go onto a fresh copy, never onto targetState. Otherwise a statement inside a
        // loop would drift: with x 100 and an offset of 5 it ends at 105 on each run, not at 110
        // on the second.
        endState = targetState;
        if (cartesianOffsets != nullptr) {
            endState.pose.SetTranslation(targetState.pose.GetTranslation() +
                                         DataTypes::Vector3(cartesianOffsets[0], cartesianOffsets[1],
                                                            cartesianOffsets[2]));
            endState.angleA += cartesianOffsets[3];
            endState.angleB += cartesianOffsets[4];
            endState.angleC += cartesianOffsets[5];
        }
        // The angle offsets have changed the angles only; ComputeSteps and the arrival branch use
        // the matrix, so it has to follow.
        endState.UpdateMatrixFromABC();
        if (jointOffsets != nullptr) {
            for (int k = 6; k < 9; ++k) {
                endState.jointSetpoints[k] += jointOffsets[k];
            }
        }
    }
    // A changed override in mid-motion starts the calculation again from the current state, so the
    // remaining distances are shared out anew and still end together.
    if (fresh || overridePercent != lastOverride) {
        ComputeSteps(cycleMs, overridePercent, *state);
        // Cleared only after ComputeSteps has returned. If that throws, the next call does the
        // whole set-up again.
        firstEntry = false;
    }

    DataTypes::Vector3 translation = endState.pose.GetTranslation() - state->pose.GetTranslation();
    float dT = translation.Length();
    DataTypes::Vector3 current(state->jointSetpoints[6], state->jointSetpoints[7], state->jointSetpoints[8]);
    DataTypes::Vector3 external =
        DataTypes::Vector3(endState.jointSetpoints[6], endState.jointSetpoints[7], endState.jointSetpoints[8]) -
        current;
    float dE = external.Length();

    // The three parts must all be within tolerance. The state is then set exactly to the end
    // state, so the leftover of up to 0.1 is not passed on to the next motion.
    if (dT <= 0.1f && remainingAngle <= 0.05f && dE <= 0.1f) {
        state->pose = endState.pose;
        // Up to here only the matrix has turned; the three angles of state keep their starting
        // values during the motion and are brought up to date on arrival.
        state->angleA = endState.angleA;
        state->angleB = endState.angleB;
        state->angleC = endState.angleC;
        for (int k = 6; k < 9; ++k) {
            state->jointSetpoints[k] = endState.jointSetpoints[k];
        }
        firstEntry = true;
        return successor;
    }

    translation.Normalize();
    // The step is capped at the distance left, so the end is not overshot. With 1.0 mm to go and
    // steps of 0.4 the moves are 0.4, 0.4 and 0.2; the next call finds distance 0 and can report
    // arrival.
    state->pose.SetTranslation(state->pose.GetTranslation() + translation * std::min(translationStep, dT));
    float turn = std::min(rotationStep, remainingAngle);
    state->pose.RotateAxisAngle(rotationAxis, turn);
    remainingAngle -= turn;
    external.Normalize();
    // The external joints move along one common vector, so they keep their proportions: a way of 3
    // and 4 has length 5, and a step of 0.5 moves them by 0.3 and 0.4.
    DataTypes::Vector3 moved = current + external * std::min(externalStep, dE);
    state->jointSetpoints[6] = moved.x;
    state->jointSetpoints[7] = moved.y;
    state->jointSetpoints[8] = moved.z;
    return -1;
}
