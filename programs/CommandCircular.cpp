/*
 * Drives the tool along a circular arc in one of two ways, depending on the kind of program. In a
 * motion program GetTargetPosition plans the circle and hands over target and speeds, and
 * InterpolateLogic then only watches the abort condition. In a logic program Interpolate plans on
 * its first cycle and afterwards moves the given state itself, one step per call, until the arc's
 * end. Both paths fetch their points through TakeEndPoints and plan through
 * CalculateCircleParameters, which leaves its result in circle. The flag firstEntry tells
 * Interpolate whether a new arc has to be planned.
 */
#include "programs/CommandCircular.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "foundation/Matrix44.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementSupport.h"

CommandCircular::CommandCircular()
{
    className = "CommandCircular";
    commandType = CommandTypeCartesian;
}

// Everything is read into locals and copied to the fields only after the last read, so an
// exception on the way leaves the earlier values intact and only clears readOk. With quiet set the
// line about a successful read is dropped, but an error is logged all the same.
void CommandCircular::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        if (element == nullptr) {
            throw XMLAttribNotFoundException("AbortCondition");
        }
        std::string readCondition = ReadString(element, "AbortCondition");
        // The number only labels the log line; it is not kept.
        int nr = ReadInt(element, "Nr");
        float readVel = ReadFloat(element, "vel");
        float readAcc = ReadFloat(element, "acc");
        float readSmooth = ReadFloat(element, "smooth");
        bool readUseAngle = ReadBool(element, "useAngle");
        float readAngle = ReadFloat(element, "angle");
        // Only the word "variable", in any letter case, selects position variables; any other text
        // means written coordinates. Just the attributes of the chosen source are read, so those
        // of the other source may be absent.
        bool readVariables = ToLowerCase(ReadString(element, "Source")) == "variable";
        DataTypes::Vector3 helper, end, orientation, external;
        std::string helperName, endName;
        if (readVariables) {
            helperName = ReadString(element, "VariableHelperName");
            endName = ReadString(element, "VariableEndName");
        } else {
            helper = DataTypes::Vector3(ReadFloat(element, "p1x"), ReadFloat(element, "p1y"), ReadFloat(element, "p1z"));
            end = DataTypes::Vector3(ReadFloat(element, "p2x"), ReadFloat(element, "p2y"), ReadFloat(element, "p2z"));
            orientation = DataTypes::Vector3(ReadFloat(element, "a"), ReadFloat(element, "b"), ReadFloat(element, "c"));
            external = DataTypes::Vector3(ReadFloat(element, "e1"), ReadFloat(element, "e2"), ReadFloat(element, "e3"));
        }

        abortCondition = readCondition;
        vel = readVel;
        acc = readAcc;
        smooth = readSmooth;
        useAngle = readUseAngle;
        angle = readAngle;
        useVariables = readVariables;
        if (useVariables) {
            helperVariableName = helperName;
            endVariableName = endName;
        } else {
            helperPoint = helper;
            endPoint = end;
            endOrientation = orientation;
            endExternal = external;
        }
        readOk = true;
        if (quiet) {
            return;
        }
        if (useVariables && useAngle) {
            log.add(StatementSupport::Format(
                "   Nr. %d: Circular var helper=\"%s\", var target=\"%s\", angle %.1lf   with %.1lf mm/s acc "
                "%.1lf%%, smooth %.1lf%%, abortcond %s",
                nr, helperVariableName.c_str(), endVariableName.c_str(), angle, vel, acc, smooth,
                abortCondition.c_str()));
        } else if (useVariables) {
            log.add(StatementSupport::Format(
                "   Nr. %d: Circular var helper=\"%s\", var target=\"%s\"   with %.1lf mm/s acc %.1lf%%, smooth "
                "%.1lf%%, abortcond %s",
                nr, helperVariableName.c_str(), endVariableName.c_str(), vel, acc, smooth, abortCondition.c_str()));
        } else if (useAngle) {
            log.add(StatementSupport::Format(
                "   Nr. %d: Circular %.1lf %.1lf %.1lf, %.1lf %.1lf %.1lf, Ori %.1lf %.1lf %.1lf Ext %.1lf %.1lf "
                "%.1lf, angle %.1lf   with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                nr, helperPoint.x, helperPoint.y, helperPoint.z, endPoint.x, endPoint.y, endPoint.z,
                endOrientation.x, endOrientation.y, endOrientation.z, endExternal.x, endExternal.y, endExternal.z,
                angle, vel, acc, smooth, abortCondition.c_str()));
        } else {
            log.add(StatementSupport::Format(
                "   Nr. %d: Circular %.1lf %.1lf %.1lf, %.1lf %.1lf %.1lf, Ori %.1lf %.1lf %.1lf Ext %.1lf %.1lf "
                "%.1lf   with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                nr, helperPoint.x, helperPoint.y, helperPoint.z, endPoint.x, endPoint.y, endPoint.z,
                endOrientation.x, endOrientation.y, endOrientation.z, endExternal.x, endExternal.y, endExternal.z,
                vel, acc, smooth, abortCondition.c_str()));
        }
    } catch (const std::exception& e) {
        readOk = false;
        log.addError(StatementSupport::Format("Error: Could not read CommandCircular: %s", e.what()));
    }
}

// Each call creates a new constant object instead of changing the old one, so whoever still holds
// the previous shared pointer keeps an unchanged circle while the next arc is planned.
void CommandCircular::CalculateCircleParameters(const DataTypes::Vector3& start, const DataTypes::Vector3& helper,
                                                const DataTypes::Vector3& end)
{
    if (useAngle) {
        circle = std::make_shared<const CircleParameters>(start, helper, end, angle);
    } else {
        circle = std::make_shared<const CircleParameters>(start, helper, end);
    }
}

// Variables are looked up at the moment of the call, so a program may change them between two runs
// of the statement. The outputs are written only after both lookups succeeded; an exception leaves
// them untouched.
void CommandCircular::TakeEndPoints(DataTypes::Vector3* helper, DataTypes::Vector3* end,
                                    DataTypes::Vector3* orientation, DataTypes::Vector3* external) const
{
    if (!useVariables) {
        *helper = helperPoint;
        *end = endPoint;
        *orientation = endOrientation;
        *external = endExternal;
        return;
    }
    // Both names are checked before either is used. Without a program memory this check is skipped
    // and the lookup is left to PositionVariableState.
    if (programMemory != nullptr &&
        (!programMemory->HasVariable(helperVariableName) || !programMemory->HasVariable(endVariableName))) {
        throw std::runtime_error("CommandCircular: Variable is not defined");
    }
    // The helper variable contributes its position only. Orientation and external joints come from
    // the end variable, since the helper merely shapes the arc.
    DataTypes::RobotState helperState = StatementSupport::PositionVariableState(*this, helperVariableName);
    DataTypes::RobotState endState = StatementSupport::PositionVariableState(*this, endVariableName);
    *helper = helperState.pose.GetTranslation();
    *end = endState.pose.GetTranslation();
    *orientation = DataTypes::Vector3(endState.angleA, endState.angleB, endState.angleC);
    *external = DataTypes::Vector3(endState.jointSetpoints[6], endState.jointSetpoints[7], endState.jointSetpoints[8]);
}

// Of the target's joints only indices 6 to 8 are filled from the statement; the arm's own target
// is given as a pose.
void CommandCircular::GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target,
                                        float& outVel, float& outVelPercent, float& outAcc, float& outSmooth)
{
    DataTypes::Vector3 helper, end, orientation, external;
    TakeEndPoints(&helper, &end, &orientation, &external);
    CalculateCircleParameters(start->pose.GetTranslation(), helper, end);

    target->pose.ABCToMatrix(orientation.x, orientation.y, orientation.z);
    target->angleA = orientation.x;
    target->angleB = orientation.y;
    target->angleC = orientation.z;
    // The position is taken from the circle at its full arc angle and not from the end point,
    // because with useAngle the arc may stop before that point or run past it.
    target->pose.SetTranslation(circle->CalculatePosition(circle->arcAngle));
    // Keeps the pose a valid homogeneous matrix whatever the caller's target held in this element.
    target->pose(3, 3) = 1.0f;
    target->jointSetpoints[6] = external.x;
    target->jointSetpoints[7] = external.y;
    target->jointSetpoints[8] = external.z;
    EliminateNonexistentJoints(target->jointSetpoints);
    StatementSupport::HandOverMotionSettings(*this, outVel, outVelPercent, outAcc, outSmooth);
}

// The value -1 keeps the interpreter on this statement. The movement itself is not made here, so
// neither cycle time nor override is needed.
int CommandCircular::InterpolateLogic(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    return StatementSupport::ConditionHolds(*this, abortCondition, state) ? successor : -1;
}

// The step sizes are worked out once, on the first cycle, and then applied unchanged in each later
// one. The state must be carried over from call to call, because rotation and external joints are
// advanced relative to what it holds.
int CommandCircular::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    if (firstEntry) {
        travelledAngle = 0.0;
        startExternal = DataTypes::Vector3(state->jointSetpoints[6], state->jointSetpoints[7], state->jointSetpoints[8]);
        DataTypes::Vector3 helper, end;
        TakeEndPoints(&helper, &end, &arcEndOrientation, &arcEndExternal);
        CalculateCircleParameters(state->pose.GetTranslation(), helper, end);

        // Along the arc the tool moves at half of vel scaled by the override.
        arcStep = static_cast<double>(cycleMs) * vel * overridePercent / (circle->radius * 200000.0);
        // For example, 10 ms, 100 mm/s, an override of 100 and a radius of 100 mm give 10 * 100 *
        // 100 / (100 * 200000) = 0.005 radians, which is 0.5 mm per cycle. A negative speed or a
        // zero radius fails this test as well.
        if (!(arcStep > 0.0) || !std::isfinite(arcStep)) {
            arcStep = 0.0;  // no speed: no step, never a division by it
        }

        DataTypes::Matrix44 endRotation;
        endRotation.ABCToMatrix(arcEndOrientation.x, arcEndOrientation.y, arcEndOrientation.z);
        DataTypes::Matrix44 currentInverse = StatementSupport::RotationOf(state->pose);
        // For a pure rotation the transpose is the inverse, so the product below is the turn that
        // leads from the current orientation to the end orientation.
        currentInverse.transpose();
        float turn = 0.0f;
        (currentInverse * endRotation).GetAxisAngle(&rotationAxis, &turn);
        DataTypes::Vector3 change = arcEndExternal - startExternal;

        // Cycles of the arc, and of orientation and external joints at their own speeds; the
        // slowest sets the pace so that all three arrive together.
        const double scale = static_cast<double>(cycleMs) / 1000.0 * overridePercent / 100.0;
        // Not rounded to whole cycles: a quarter circle of 1.5708 radians at 0.005 gives about
        // 314.2. The absolute value is needed because the arc angle carries the sense of travel in
        // its sign.
        double cycles = arcStep > 0.0 ? std::fabs(circle->arcAngle / arcStep) : 0.0;
        if (cycles > 0.0) {
            // With a scale of 0.01, a turn of 90 degrees at a velRot of 45 needs 90 / 0.45 = 200
            // cycles. That is fewer than the 314.2 of the arc, so the arc would keep setting the
            // pace.
            if (velRot > 0.0f && scale > 0.0) {
                cycles = std::max(cycles, turn / (velRot * scale));
            }
            for (int k = 0; k < 3; ++k) {
                // A joint with a maximum of zero has no say in the pace, which also avoids a
                // division by zero.
                double maximum = std::fabs(jointMaxVelocities[6 + k]);
                if (maximum > 0.0 && scale > 0.0) {
                    cycles = std::max(cycles, std::fabs(change[k]) / (maximum * scale));
                }
            }
            // The step is stretched to the slowest part. If a joint needs 400 cycles for the same
            // quarter circle, it shrinks from 0.005 to about 0.0039 radians.
            arcStep = std::fabs(circle->arcAngle) / cycles;
            rotationStep = turn / cycles;
            externalSteps = change / static_cast<float>(cycles);
        } else {
            rotationStep = 0.0;
            externalSteps = DataTypes::Vector3();
        }
        firstEntry = false;
    }

    // arcStep is never negative, so the sense of travel is put back here. Multiplying both sides
    // by it lets one comparison catch overshoot either way: at an end of -1.5708, a value of
    // -1.572 is cut back because 1.572 is the larger.
    double direction = circle->arcAngle < 0.0 ? -1.0 : 1.0;
    travelledAngle += direction * arcStep;
    if (direction * travelledAngle > direction * circle->arcAngle) {
        travelledAngle = circle->arcAngle;
    }
    // The tolerance spares a tiny extra step. The quarter circle above arrives in cycle 314 at
    // 1.57, as the remaining 0.0008 radians are below it.
    bool arrived = std::fabs(travelledAngle - circle->arcAngle) < 0.001;
    if (arrived) {
        travelledAngle = circle->arcAngle;
    }
    state->pose.SetTranslation(circle->CalculatePosition(travelledAngle));
    if (arrived) {
        // The last step lands on the end orientation and values instead of a fraction past them.
        state->pose.ABCToMatrix(arcEndOrientation.x, arcEndOrientation.y, arcEndOrientation.z);
        state->angleA = arcEndOrientation.x;
        state->angleB = arcEndOrientation.y;
        state->angleC = arcEndOrientation.z;
        state->jointSetpoints[6] = arcEndExternal.x;
        state->jointSetpoints[7] = arcEndExternal.y;
        state->jointSetpoints[8] = arcEndExternal.z;
        // Makes the next visit, for instance in a loop, plan a fresh arc from wherever the tool
        // then stands.
        firstEntry = true;
        return successor;
    }
    // Turns the pose a little further from its present orientation. Rounding errors that add up
    // over the cycles vanish on arrival, where the exact end values are set.
    state->pose.RotateAxisAngle(rotationAxis, static_cast<float>(rotationStep));
    state->jointSetpoints[6] += externalSteps.x;
    state->jointSetpoints[7] += externalSteps.y;
    state->jointSetpoints[8] += externalSteps.z;
    return -1;
}
