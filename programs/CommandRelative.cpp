/*
 * Moves the robot by an offset from where it stands, either joint by joint or in a straight line
 * along base or tool axes, with the external axes moving along. Interpolate is called once per
 * cycle: the first pass fixes the target from the current state, later passes step towards it, and
 * the return value is -1 until arrival. GetTargetPosition works out the same kind of target in one
 * go for a path generator and leaves the statement unchanged. InterpolateLogic looks at the abort
 * condition alone. The fields firstEntry, target and the two step sizes carry a motion from one
 * cycle to the next.
 */
#include "programs/CommandRelative.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "programs/StatementSupport.h"

namespace {

// The rotation block of pose applied to v (the translation left out).
DataTypes::Vector3 Rotate(const DataTypes::Matrix44& pose, const DataTypes::Vector3& v)
{
    return DataTypes::Vector3(pose(0, 0) * v.x + pose(0, 1) * v.y + pose(0, 2) * v.z,
                              pose(1, 0) * v.x + pose(1, 1) * v.y + pose(1, 2) * v.z,
                              pose(2, 0) * v.x + pose(2, 1) * v.y + pose(2, 2) * v.z);
}

} // namespace

CommandRelative::CommandRelative()
{
    className = "CommandRelative";
    commandType = CommandTypeCartesian;
}

void CommandRelative::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        // The number only labels the log line; it is not kept.
        int nr = QueryInt(element, "Nr", 0);
        float readAcc = QueryFloat(element, "acc", 50.0f);
        float readSmooth = QueryFloat(element, "smooth", 20.0f);
        const char* condition = element != nullptr ? element->Attribute("AbortCondition") : nullptr;
        // A null element ends here too, which is why the code below can use element without
        // another test.
        if (condition == nullptr) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        abortCondition = condition;
        acc = readAcc;
        smooth = readSmooth;
        const char* type = element->Attribute("MoType");
        if (type == nullptr) {
            log.addError("Command Relative: Attribute \"MoType\" not found! Cannot read command!");
            readOk = false;
            return;
        }
        std::string kind = ToLowerCase(type);
        float* j = offset.jointSetpoints;
        // Read before the kinds part, because the external axes take part in joint and Cartesian
        // motions alike.
        j[6] = QueryFloat(element, "e1", 0.0f);
        j[7] = QueryFloat(element, "e2", 0.0f);
        j[8] = QueryFloat(element, "e3", 0.0f);
        if (kind == "joint") {
            moType = MotionJoint;
            commandType = CommandTypeJoint;
            static const char* const names[6] = {"a1", "a2", "a3", "a4", "a5", "a6"};
            for (int i = 0; i < 6; ++i) {
                j[i] = QueryFloat(element, names[i], 0.0f);
            }
            velPercent = QueryFloat(element, "velPercent", 0.0f);
            readOk = true;
            if (!quiet) {
                log.add(StatementSupport::Format(
                    "   Nr. %d: Relative Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints %.1lf %.1lf %.1lf  "
                    "with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                    nr, j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], velPercent, acc, smooth,
                    abortCondition.c_str()));
            }
            return;
        }
        // Any type other than "joint" and "cartbase" is taken as a motion in tool axes.
        moType = kind == "cartbase" ? MotionCartBase : MotionCartTool;
        commandType = CommandTypeCartesian;
        offset.pose.SetTranslation(QueryFloat(element, "x", 0.0f), QueryFloat(element, "y", 0.0f),
                                   QueryFloat(element, "z", 0.0f));
        // The Cartesian kinds shift the position only; the orientation at the start is kept.
        offset.angleA = offset.angleB = offset.angleC = 0.0f;
        vel = QueryFloat(element, "vel", 0.0f);
        readOk = true;
        if (!quiet) {
            log.add(StatementSupport::Format(
                "   Nr. %d: Relative %s %.1lf %.1lf %.1lf with %.1lf mm/s, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
                nr, moType == MotionCartBase ? "CartBase" : "CartTool", offset.pose(0, 3), offset.pose(1, 3),
                offset.pose(2, 3), vel, acc, smooth, abortCondition.c_str()));
        }
    } catch (const std::exception&) {
        readOk = false;
        log.addError("Error: could not read Relative command...");
    }
}

// Filters a copy, so this method can stay const and offset keeps its values. The Interpolate
// methods filter offset itself on their first pass.
void CommandRelative::ExistingJointOffsets(float* joints) const
{
    for (int i = 0; i < 9; ++i) {
        joints[i] = offset.jointSetpoints[i];
    }
    EliminateNonexistentJoints(joints);
}

void CommandRelative::GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* outTarget,
                                        float& outVel, float& outVelPercent, float& outAcc, float& outSmooth)
{
    // Worked on a copy, so that the path generator's thread writes nothing of the statement.
    float joints[9];
    ExistingJointOffsets(joints);
    // The result is assembled here and assigned at the end, so start and outTarget may be the same
    // object.
    DataTypes::RobotState copy = *start;
    DataTypes::Vector3 shift = offset.pose.GetTranslation();
    switch (moType) {
    case MotionJoint:
        for (int i = 0; i < 9; ++i) {
            copy.jointSetpoints[i] += joints[i];
        }
        break;
    case MotionCartBase:
        // A base shift is added directly, since pose is already expressed in base axes.
        copy.pose.SetTranslation(copy.pose.GetTranslation() + shift);
        for (int k = 6; k < 9; ++k) {
            copy.jointSetpoints[k] += joints[k];
        }
        break;
    case MotionCartTool: {
        DataTypes::Vector3 p = copy.pose.GetTranslation();
        // With the translation cleared, the product holds just the shift turned into base axes;
        // the saved position p is added back afterwards.
        copy.pose.SetTranslation(0.0f, 0.0f, 0.0f);
        DataTypes::Vector3 v = copy.pose * shift;
        copy.UpdateMatrixFromABC();
        // Set after the matrix update, so the final position does not depend on what the update
        // leaves in the translation.
        copy.pose.SetTranslation(p + v);
        for (int k = 6; k < 9; ++k) {
            copy.jointSetpoints[k] += joints[k];
        }
        break;
    }
    default:
        break;
    }
    *outTarget = copy;
    StatementSupport::HandOverMotionSettings(*this, outVel, outVelPercent, outAcc, outSmooth);
}

int CommandRelative::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    // Both branches share one contract: -1 while moving, successor on arrival.
    return moType == MotionJoint ? InterpolateJoint(cycleMs, overridePercent, state)
                                 : InterpolateLinear(cycleMs, overridePercent, state);
}

int CommandRelative::InterpolateJoint(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    // The target is fixed once. Adding the offset to the current state in every cycle would push
    // the target ahead of the robot for ever.
    if (firstEntry) {
        EliminateNonexistentJoints(offset.jointSetpoints);
        target = *state;
        for (int i = 0; i < 9; ++i) {
            target.jointSetpoints[i] += offset.jointSetpoints[i];
        }
        firstEntry = false;
    }
    // No joint beyond its maximum velocity, whatever the program file says.
    const double fraction = std::min(static_cast<double>(velPercent) / 100.0 * overridePercent / 100.0, 1.0);
    // Time at full joint speed covered in this cycle, in seconds: 50 % velocity, 100 % override
    // and 20 ms give 0.5 * 0.02 = 0.01.
    const float step = static_cast<float>(fraction * cycleMs / 1000.0);

    // Each ratio is the signed time a joint still needs at its maximum velocity, and lead is the
    // longest of them. Joints without a maximum keep the ratio 0 and are not stepped. Starting
    // lead at -1 lets a joint that is already at its target become the leader.
    float ratios[9] = {};
    float lead = -1.0f;
    float threshold = 0.001f;
    for (int i = 0; i < 9; ++i) {
        float maximum = jointMaxVelocities[i];
        if (std::fabs(maximum) > 0.0f) {
            ratios[i] = (target.jointSetpoints[i] - state->jointSetpoints[i]) / maximum;
            if (std::fabs(ratios[i]) > lead) {
                lead = std::fabs(ratios[i]);
                // Turns the distance of 0.1 into a time for the leading joint, to be comparable
                // with lead.
                threshold = 0.1f / std::fabs(maximum);
            }
        }
    }
    // The leader within 0.1 of its target, or no joint with a maximum: snap and arrive. Past this
    // test lead is positive, so the division below is safe; a velocity of 0 gives a zero step.
    if (threshold > lead) {
        for (int i = 0; i < 9; ++i) {
            state->jointSetpoints[i] = target.jointSetpoints[i];
        }
        // Makes the next visit add the offset anew, starting from wherever the robot is then.
        firstEntry = true;
        return successor;
    }
    // Capped at lead to prevent overshoot, and at 0 so that a negative velocity cannot drive away
    // from the target.
    const float s = std::max(0.0f, std::min(step, lead));
    for (int i = 0; i < 9; ++i) {
        // Scaling by ratio / lead lets the joints arrive together. With 30 to go at 60 per second
        // and 10 at 50 per second, the ratios are 0.5 and 0.2; a step of 0.01 moves them by 0.6
        // and 0.2, so both need 50 cycles.
        state->jointSetpoints[i] += ratios[i] / lead * s * jointMaxVelocities[i];
    }
    return -1;
}

int CommandRelative::InterpolateLinear(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    const DataTypes::Vector3 p = state->pose.GetTranslation();
    if (firstEntry) {
        EliminateNonexistentJoints(offset.jointSetpoints);
        target = *state;
        DataTypes::Vector3 shift = offset.pose.GetTranslation();
        if (moType == MotionCartBase) {
            target.pose.SetTranslation(p + shift);
        } else if (moType == MotionCartTool) {
            // The shift is turned by the orientation at the start: with the tool rotated 90
            // degrees about Z, a shift of (10, 0, 0) becomes (0, 10, 0) in base axes.
            target.pose.SetTranslation(p + Rotate(state->pose, shift));
        }
        if (moType == MotionCartBase || moType == MotionCartTool) {
            for (int k = 6; k < 9; ++k) {
                target.jointSetpoints[k] = state->jointSetpoints[k] + offset.jointSetpoints[k];
            }
        }
        firstEntry = false;
    }
    const DataTypes::Vector3 t = target.pose.GetTranslation();
    // The three external axes are treated as one vector, so they run along a straight line just as
    // the position does.
    const DataTypes::Vector3 et(target.jointSetpoints[6], target.jointSetpoints[7], target.jointSetpoints[8]);
    const DataTypes::Vector3 es(state->jointSetpoints[6], state->jointSetpoints[7], state->jointSetpoints[8]);

    // NaN at the start never equals an override, so the first pass always computes.
    if (!(overridePercent == lastOverride)) {
        // Distances are what remains now, not the full offset, so a changed override in mid-motion
        // still lets path and external axes finish together.
        const double d = (t - p).Length();
        // The external axis that needs longest at full speed; none when no axis moves.
        double extTime = 0.0;
        double extDistance = 0.0;
        double extMaximum = 0.0;
        bool hasLead = false;
        for (int k = 6; k < 9; ++k) {
            double maximum = std::fabs(jointMaxVelocities[k]);
            if (maximum > 0.0) {
                double distance = std::fabs(static_cast<double>(et[k - 6]) - es[k - 6]);
                double time = distance / maximum;
                if (time > extTime) {
                    extTime = time;
                    extDistance = distance;
                    extMaximum = maximum;
                    hasLead = true;
                }
            }
        }
        // Path time; no path takes no time, a path without velocity never ends (and divides by nothing).
        const double pathTime = d > 0.0 ? (vel > 0.0f ? d / vel : std::numeric_limits<double>::infinity()) : 0.0;
        double cart = 0.0;
        double ext = 0.0;
        // The slower of the two sets the pace. Here it is the path: 60 mm at 100 mm/s in 20 ms
        // cycles is 2 mm per cycle and 30 cycles, so an external distance of 30 gets 1 per cycle.
        // With a velocity of 0 both steps are 0 and the motion stands still.
        if (pathTime >= extTime || !hasLead) {
            cart = vel > 0.0f ? static_cast<double>(vel) * cycleMs / 1000.0 : 0.0;
            // The external axes cover their distance in the path's number of cycles.
            ext = (d > 0.0 && cart > 0.0) ? extDistance / (d / cart) : 0.0;
        } else {
            // The external axis leads: at 50 per second and 20 ms it moves 1 per cycle, a distance
            // of 40 takes 40 cycles, and a path of 60 mm is slowed to 1.5 mm per cycle.
            ext = static_cast<double>(cycleMs) * extMaximum / 1000.0;
            cart = ext > 0.0 ? d / (extDistance / ext) : 0.0;
        }
        lastOverride = overridePercent;
        // Both steps are scaled by the same override, which preserves their ratio.
        cartStep = static_cast<float>(overridePercent / 100.0 * cart);
        extStep = static_cast<float>(overridePercent / 100.0 * ext);
    }

    DataTypes::Vector3 u = t - p;
    const float dist = u.Length();
    DataTypes::Vector3 w = et - es;
    const float distE = w.Length();
    // Normalized only after the lengths were taken, because the step limits and the arrival test
    // need them.
    u.Normalize();
    w.Normalize();
    // Either part being more than 0.1 away keeps the motion going. The steps are limited to the
    // remaining distance, so a part that finishes early stays at its target.
    if (dist > 0.1f || distE > 0.1f) {
        state->pose.SetTranslation(p + u * std::min(dist, cartStep));
        DataTypes::Vector3 moved = es + w * std::min(distE, extStep);
        state->jointSetpoints[6] = moved.x;
        state->jointSetpoints[7] = moved.y;
        state->jointSetpoints[8] = moved.z;
        return -1;
    }
    // Closes the last gap of up to 0.1 exactly. The first six joint values are not written in this
    // motion.
    state->pose = target.pose;
    for (int k = 6; k < 9; ++k) {
        state->jointSetpoints[k] = target.jointSetpoints[k];
    }
    firstEntry = true;
    return successor;
}

// Moves nothing: it reports successor as soon as the abort condition holds, and -1 to stay until
// then.
int CommandRelative::InterpolateLogic(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    return StatementSupport::ConditionHolds(*this, abortCondition, state) ? successor : -1;
}
