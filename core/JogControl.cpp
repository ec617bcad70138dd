// Jog: the jog values, their dead-man time and decay, and the joint and Cartesian jog steps.
#include "core/JogControl.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/RobotFileSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/DisplayMessages.h"
#include "kinematics/RobotKinematic.h"

namespace {

// A request no longer than this counts as having no direction, which also keeps RampTarget from
// dividing by a length near zero.
constexpr double directionEpsilon = 1e-5;

// Requested speed of one Cartesian part and the direction the ramp moves along. A request against
// the direction still moving ramps down to zero first and turns only then.
double RampTarget(const DataTypes::Vector3& request, double speed, double current, float* direction)
{
    const double length = request.Length();
    if (length <= directionEpsilon) {
        return speed;
    }
    const DataTypes::Vector3 unit = request / static_cast<float>(length);
    const DataTypes::Vector3 last(direction[0], direction[1], direction[2]);
    const double along = unit.x * last.x + unit.y * last.y + unit.z * last.z;
    // With the ramp at 20 along +x and a request along -x, the dot product is -1: the target
    // becomes 0 and the stored direction stays +x. Once the ramp reads 0 the new direction is
    // taken over. A turn of up to 90 degrees does not get here and changes direction at once.
    if (current > 0.0 && along < 0.0) {
        return 0.0;
    }
    direction[0] = unit.x;
    direction[1] = unit.y;
    direction[2] = unit.z;
    return speed;
}

} // namespace

bool IsJogRequested(const float* values)
{
    for (int i = 0; i < JogControl::jointCount; ++i) {
        if (std::fabs(values[i]) > 0.001f) {
            return true;
        }
    }
    return false;
}

// Reports the first offending joint in index order, so with several outside their limits the
// lowest index decides between the minimum and maximum code.
int JointsOutsideLimits(const RobotKinematic& kinematic, const float* joints)
{
    float limits[9][2];
    kinematic.GetMinMaxValues(limits);
    for (int j = 0; j < JogControl::jointCount; ++j) {
        const float lo = limits[j][0];
        const float hi = limits[j][1];
        // Both limits must be about zero to mean unlimited; a range such as 0 to 90 is still
        // checked.
        if (std::fabs(lo) <= 0.001f && std::fabs(hi) <= 0.001f) {
            continue;  // no limits
        }
        if (joints[j] < lo) {
            return RobotKinematic::KinJointMin;
        }
        if (joints[j] > hi) {
            return RobotKinematic::KinJointMax;
        }
    }
    return RobotKinematic::KinOk;
}

// ---- settings ----

void JogControl::SetVelocities(float joint, float cart, float ori)
{
    for (int i = 0; i < 3; ++i) {
        velocityCart[i] = cart;
        velocityOri[i] = ori;
    }
    velocityJoint = joint;
}

void JogControl::InitRamps(const RobotFileSettings& settings, int cycleTimeMS)
{
    rampJoint.Init(settings.jogAccelerationActive, cycleTimeMS, settings.jogAccelerationPerJoint,
                   settings.jogFastDecelerationPerJoint);
    rampCart.Init(settings.jogAccelerationActive, cycleTimeMS, settings.accelJogCartMM, settings.fastDecelJogCartMM,
                  settings.accelJogCartDeg, settings.fastDecelJogCartDeg);
}

// j must lie in 0 to jointCount - 1; it is not checked. A limit of 0 means uncapped in
// LimitedJogVelocity, but the velocity also scales the joint's targets in JointTargets, so a joint
// with velocity 0 gets no jog motion.
void JogControl::SetJointLimits(int j, double velocity, double acceleration)
{
    jointVelocityLimits[j] = velocity;
    jointAccelerationLimits[j] = acceleration;
}

// ---- values ----

void JogControl::SetValues(const float* requested, Clock::MonotonicTime aliveAt, std::int64_t nowUs)
{
    // All values are checked before the first is stored. A refused set therefore changes neither
    // the old values nor their dead-man time, and the old ones run out as if nothing had arrived.
    for (int j = 0; j < jointCount; ++j) {
        if (!std::isfinite(requested[j])) {
            // Refused whole, so a broken source cannot keep a jog alive; logged once per episode.
            if (!refusedLogged.exchange(true)) {
                LogSingleton::instance().add("RobotMaster: jog values refused, not a finite number");
            }
            return;
        }
    }
    refusedLogged.store(false);
    // The time before the values: a cycle that reads the old time zeroes at worst the new values
    // for one pass, never keeps old ones alive.
    const std::int64_t aliveUs =
        std::chrono::duration_cast<std::chrono::microseconds>(aliveAt.time_since_epoch()).count();
    // Counted from aliveAt and not from nowUs, so values that were passed on late expire
    // correspondingly sooner.
    aliveUntilUs.store(aliveUs + deadManMs * 1000);
    for (int j = 0; j < jointCount; ++j) {
        values[j].store(std::max(-100.0f, std::min(100.0f, requested[j])));
    }
    // The expiry message is armed again only by values that are still alive on arrival. Values
    // arriving already expired would otherwise log it again and again.
    if (nowUs < aliveUntilUs.load()) {
        expiredLogged.store(false);
    }
    // CheckValues leaves the values alone for this many calls before they start to decay.
    holdCounter.store(holdPeriods);
}

// Expiry comes first, so the hold count cannot keep values past their dead-man time. After the
// hold each call takes 0.05 off every value's magnitude, which brings 100 to zero in about 2000
// calls.
void JogControl::CheckValues(std::int64_t nowUs)
{
    Expire(nowUs);
    if (holdCounter.load() > 0) {
        holdCounter.fetch_sub(1);
        return;
    }
    for (auto& value : values) {
        float v = value.load();
        if (v > 0.05f) {
            v -= 0.05f;
        } else if (v < -0.05f) {
            v += 0.05f;
        }
        // Snaps the remainder to exactly zero: 0.12 goes to 0.07, then to 0.02, which is stored as
        // 0. Without this a small rest would stay for good, as the branches above skip it.
        if (std::fabs(v) < 0.05f) {
            v = 0.0f;
        }
        value.store(v);
    }
}

// Both jog steps call this as well as CheckValues, so a step does not start from values already
// expired at its nowUs. A time equal to the limit counts as expired. The message needs a value
// that was really nonzero, so a silent source without a jog logs nothing.
void JogControl::Expire(std::int64_t nowUs)
{
    if (nowUs < aliveUntilUs.load()) {
        return;
    }
    bool any = false;
    for (auto& value : values) {
        if (value.exchange(0.0f) != 0.0f) {
            any = true;
        }
    }
    if (any && !expiredLogged.exchange(true)) {
        LogSingleton::instance().add("RobotMaster: jog stopped, its source has gone silent");
    }
}

bool JogControl::Requested() const
{
    float current[jointCount];
    for (int j = 0; j < jointCount; ++j) {
        current[j] = values[j].load();
    }
    return IsJogRequested(current);
}

void JogControl::ClearValues()
{
    for (auto& value : values) {
        value.store(0.0f);
    }
}

// ---- ramps and refusal ----

void JogControl::ApplyRampResets()
{
    // The exchange takes and clears the request in one operation, so a request raised right after
    // it stays set for the next call.
    if (rampJointReset.exchange(false)) {
        rampJoint.Reset();
    }
    if (rampCartReset.exchange(false)) {
        rampCart.Reset();
    }
}

// Acts at once on the ramps' plain doubles, so it must not run at the same time as a jog step.
void JogControl::ResetRamps()
{
    rampJoint.Reset();
    rampCart.Reset();
}

// Shows the text only when somebody is actually asking for a jog. The flag set here keeps repeated
// calls from showing it every period.
void JogControl::Refuse(const char* text)
{
    if (Requested() && !refused) {
        refused = true;
        DisplayMessages::instance().DisplayAndServerSetMessage(text);
    }
}

// ---- velocity limits of a step ----

double JogControl::LimitedJogVelocity(int j, double velocity, const Step& step) const
{
    // The magnitude is used because std::clamp needs its lower bound below its upper one, which a
    // negative limit would reverse. Zero means no cap.
    const double most = std::fabs(jointVelocityLimits[j]);
    if (most > 0.0) {
        velocity = std::clamp(velocity, -most, most);
    }
    const double acceleration = std::fabs(jointAccelerationLimits[j]);
    if (acceleration > 0.0) {
        // The stored velocity counts only if KeepJogVelocities ran in the period directly before.
        // After a gap the joint is taken as standing, so it starts from 0.
        const bool continued = lastVelocityPeriod == step.period - 1;
        const double last = continued ? lastVelocity[j] : 0.0;
        // Against the last direction the joint first has to stop: it starts again from 0.
        const double from = last * velocity > 0.0 ? std::fabs(last) : 0.0;
        // With a last velocity of 10, an acceleration of 100 and a 10 ms cycle, fastest is 11: a
        // request of 20 becomes 11. A request of -20 starts from 0 and becomes -1. A request of 2
        // passes unchanged, because slowing down is not limited here.
        const double fastest = from + acceleration * step.cycleTimeMS / 1000.0;
        if (std::fabs(velocity) > fastest) {
            velocity = std::copysign(fastest, velocity);
        }
    }
    return velocity;
}

// Returns the fraction of the step that the most restricted joint allows, or 1 when all joints
// keep to their limits. If one joint needs 50 but may do 40 and another is allowed 0.9 of its
// speed, the result is 0.8. One factor for the whole step keeps the joints in proportion.
double JogControl::JogStepShare(const float* from, const float* to, const Step& step) const
{
    const double period = step.cycleTimeMS / 1000.0;
    double share = 1.0;
    for (int j = 0; j < jointCount; ++j) {
        const double velocity = (static_cast<double>(to[j]) - from[j]) / period;
        // A joint that stands still sets no restriction and would divide by zero below.
        if (velocity == 0.0 || !std::isfinite(velocity)) {
            continue;
        }
        const double allowed = std::fabs(LimitedJogVelocity(j, velocity, step));
        share = std::min(share, allowed / std::fabs(velocity));
    }
    return share;
}

// Records what this period commanded for the acceleration limit of the next one. Passing the same
// joints as from and to records a standstill.
void JogControl::KeepJogVelocities(const float* from, const float* to, const Step& step)
{
    const double period = step.cycleTimeMS / 1000.0;
    for (int j = 0; j < jointCount; ++j) {
        lastVelocity[j] = (static_cast<double>(to[j]) - from[j]) / period;
    }
    lastVelocityPeriod = step.period;
}

// ---- joint jog ----

void JogControl::JointTargets(Step& step, double* target)
{
    DataTypes::RobotState& s = *step.state;
    const double override = step.overridePercent;
    for (int j = 0; j < jointCount; ++j) {
        const double v = values[j].load();
        // Joints 6 to 8 are the external axes 0 to 2; for joints 0 to 5 the index is negative and
        // they are handled as position joints.
        const int axis = j - 6;
        if (axis >= 0 && step.velocityAxis[axis]) {
            s.jointVelocities[j] = step.externalVelocity[axis];
            if (std::fabs(v) > 0.0001) {
                bool anySet = false;
                for (int k = 0; k < 3; ++k) {
                    anySet = anySet || step.externalVelocity[k] != 0.0f;
                }
                // A jog on a velocity axis takes over from the externally set velocities: all
                // three are dropped, and the flag tells the caller to clear its own copy.
                if (anySet) {
                    std::fill(step.externalVelocity, step.externalVelocity + 3, 0.0f);
                    step.clearExternalVelocities = true;
                }
                // Velocity axes follow the jog without the override, no faster than the axis
                // goes: the commanded value is what clients read back as its velocity.
                const double most = std::fabs(jointVelocityLimits[j]);
                s.jointVelocities[j] =
                    static_cast<float>(std::clamp(v / 100.0 * velocityJoint * jointVelocityLimits[j], -most, most));
            }
            // A velocity axis is commanded through jointVelocities, so its position target is zero
            // and the ramp does not move its set point.
            target[j] = 0.0;
            continue;
        }
        s.jointVelocities[j] = 0.0f;
        // A value of 50 with velocityJoint 1, an override of 40 and a joint limit of 90 gives 0.5
        // * 1 * 0.4 * 90 = 18.
        target[j] = v / 100.0 * velocityJoint * override / 100.0 * jointVelocityLimits[j];
    }
}

// Measures the tool's speed by trying the step: the distance between the positions before and
// after SetJoints, divided by the period. Returns true when the trial succeeded and the kinematic
// now stands at next, even if no reduction was needed. Only translation counts, so a pure turn is
// not slowed.
bool JogControl::LimitManualSpeed(Step& step, const float* next, double* velocity)
{
    RobotKinematic& kinematic = *step.kinematic;
    const double period = step.cycleTimeMS / 1000.0;
    DataTypes::RobotState before;
    kinematic.GetPosition(&before);
    const KinematicGuard::Outcome trial = KinematicGuard::Run([&] { kinematic.SetJoints(next, true); });
    if (!trial.ok()) {
        return false;
    }
    DataTypes::RobotState after;
    kinematic.GetPosition(&after);
    const double speed = (after.pose.GetTranslation() - before.pose.GetTranslation()).Length() / period;
    const double limit = step.manualMaxVelMMPerSec;
    if (limit >= speed) {
        // Arms the log message again, so each stretch of reduced speed is logged once and not
        // every cycle.
        speedReductionMessage = true;
        return true;
    }
    // At a measured 500 mm/s and a limit of 250 the velocities are halved. Joints 6 to 8 keep
    // theirs.
    for (int j = 0; j < 6; ++j) {
        velocity[j] *= limit / speed;
    }
    if (speedReductionMessage) {
        LogSingleton::instance().addFormat("Safety speed reduction getting active: %.2lf mm/s maximum!", limit);
        speedReductionMessage = false;
    }
    return true;
}

// Turns the jog values into one period's joint step: targets, ramp, joint limits, then the manual
// speed limit. The result is left in the kinematic; the joint set points in the state are only
// read.
void JogControl::JogJoint(Step& step)
{
    Expire(step.nowUs);
    DataTypes::RobotState& s = *step.state;
    RobotKinematic& kinematic = *step.kinematic;
    double target[jointCount];
    double velocity[jointCount];
    JointTargets(step, target);
    rampJoint.SetTargetVel(target, velocity);
    // Whatever the factors, the override and the ramp's rates: no faster than the joint goes, and
    // the ramp goes on from what was commanded.
    for (int j = 0; j < jointCount; ++j) {
        velocity[j] = LimitedJogVelocity(j, velocity[j], step);
        if (rampJoint.active) {
            rampJoint.currentVelocity[j] = velocity[j];
        }
    }

    const double period = step.cycleTimeMS / 1000.0;
    float next[jointCount];
    // Starts from the set points each time, so the second call replaces the trial step instead of
    // adding to it.
    auto advance = [&] {
        for (int j = 0; j < jointCount; ++j) {
            next[j] = s.jointSetpoints[j] + static_cast<float>(velocity[j] * period);
        }
    };
    advance();
    // The trial moves the kinematic; a refused step below puts it back.
    const bool trialMoved = step.velocityLimited && LimitManualSpeed(step, next, velocity);
    // LimitManualSpeed may have scaled the velocities, so next has to be computed again from them.
    if (trialMoved) {
        advance();
    }

    const KinematicGuard::Outcome o = KinematicGuard::Run([&] { kinematic.SetJoints(next, true); });
    if (o.ok()) {
        KeepJogVelocities(s.jointSetpoints, next, step);
        // A joint beyond its limits moves only back; until it is inside they show as its error.
        s.kinematicState = JointsOutsideLimits(kinematic, next);
        return;
    }
    // Nothing moves in this period, so the next one has to accelerate from standstill.
    KeepJogVelocities(s.jointSetpoints, s.jointSetpoints, step);
    if (trialMoved) {
        // The trial left the kinematic at its own target, so it is set back to the set points that
        // still hold. Without a successful trial there is nothing to undo.
        kinematic.ResetLastJoints(s.jointSetpoints);
        KinematicGuard::Run([&] { kinematic.SetJoints(s.jointSetpoints, false); });
    }
    if (o.kind == KinematicGuard::Outcome::Code) {
        s.kinematicState = o.code;
    } else {
        LogSingleton::instance().addFormat("Error during joint motion: %s", o.text.c_str());
        s.kinematicState = -1;
    }
}

// ---- Cartesian jog ----

void JogControl::CartesianSteps(const Step& step, DataTypes::Vector3* linearStep, DataTypes::Vector3* angularStep)
{
    const float override = step.overridePercent;
    DataTypes::Vector3 linear;
    DataTypes::Vector3 angular;
    for (int i = 0; i < 3; ++i) {
        // A value of 50 with a velocity of 200 and an override of 50 gives 0.5 * 200 * 0.5 = 50.
        // Values 0 to 2 drive the translation and 3 to 5 the rotation.
        linear[i] = values[i].load() / 100.0f * velocityCart[i] * override / 100.0f;
        angular[i] = values[3 + i].load() / 100.0f * velocityOri[i] * override / 100.0f;
    }
    double linearSpeed = linear.Length();
    // Caps the length and not the single components, so the direction is kept. The rotational
    // speed is not capped here.
    if (step.velocityLimited) {
        linearSpeed = std::min(linearSpeed, static_cast<double>(step.manualMaxVelMMPerSec));
    }
    const double angularSpeed = angular.Length();
    // RampTarget also updates the stored direction and compares it with the speed of the last
    // cycle, so it has to run before the ramp moves on.
    const double linearTarget = RampTarget(linear, linearSpeed, rampCart.currentLinear, linearDirection);
    const double angularTarget = RampTarget(angular, angularSpeed, rampCart.currentRotational, angularDirection);
    double linearOut = 0.0;
    double angularOut = 0.0;
    rampCart.SetTargetVel(linearTarget, angularTarget, &linearOut, &angularOut);

    const float period = static_cast<float>(step.cycleTimeMS / 1000.0);
    *linearStep = DataTypes::Vector3();
    // The step follows the stored direction, not the request: while the ramp slows down for a
    // reversal, the motion still goes the old way. At 50 mm/s and 10 ms the step is 0.5 mm.
    if (linear.Length() > directionEpsilon) {
        *linearStep = DataTypes::Vector3(linearDirection[0], linearDirection[1], linearDirection[2]) *
                      static_cast<float>(linearOut) * period;
    }
    *angularStep = DataTypes::Vector3();
    if (angular.Length() > directionEpsilon) {
        *angularStep = DataTypes::Vector3(angularDirection[0], angularDirection[1], angularDirection[2]) *
                       static_cast<float>(angularOut) * period;
    }
}

void JogControl::JogCartesian(Step& step, bool toolFrame)
{
    Expire(step.nowUs);
    RobotKinematic& kinematic = *step.kinematic;
    DataTypes::RobotState current;
    kinematic.GetPosition(&current);
    // This pose and the joints read below are the fixed start of every try, so a shortened step is
    // not added to a longer one.
    const DataTypes::Matrix44 p = current.pose;
    float joints[jointCount];
    kinematic.GetJoints(joints);
    DataTypes::Vector3 linearStep;
    DataTypes::Vector3 angularStep;
    CartesianSteps(step, &linearStep, &angularStep);

    // a * b is b·a: p * r turns about the base axes, r * p about the tool's own.
    auto stepTo = [&](double share) {
        const DataTypes::Vector3 lin = linearStep * static_cast<float>(share);
        const DataTypes::Vector3 ang = angularStep * static_cast<float>(share);
        DataTypes::Matrix44 r;
        r.SetRotationABCDeg(ang.x, ang.y, ang.z);
        DataTypes::Matrix44 next;
        // In the tool frame the offset is taken through the current pose, so it follows the tool's
        // axes; in the base frame it is added directly to the position.
        if (toolFrame) {
            next = r * p;
            next.SetTranslation(p * lin);
        } else {
            next = p * r;
            next.SetTranslation(p.GetTranslation() + lin);
        }
        return KinematicGuard::Run([&, next] { kinematic.SetPosition(next, joints); });
    };
    KinematicGuard::Outcome o = stepTo(1.0);
    // A joint that would go faster than it may (near a singularity, or with fast jog speeds)
    // shortens the whole step; the inverse is not linear, so the shorter step is checked again.
    double share = 1.0;
    // Tries the full step and at most four shorter ones. A step the kinematic refuses ends the
    // loop with that outcome, which CartesianOutcome reports.
    for (int tries = 0; o.ok(); ++tries) {
        float reached[jointCount];
        kinematic.GetJoints(reached);
        const double more = JogStepShare(joints, reached, step);
        // The small tolerance accepts a step that misses its limit only by rounding.
        if (more >= 1.0 - 1e-6) {
            break;
        }
        // Puts the kinematic back to the starting joints, so the next try, or the standstill after
        // the last one, begins from there.
        kinematic.ResetLastJoints(joints);
        KinematicGuard::Run([&] { kinematic.SetJoints(joints, false); });
        if (tries == 4) {
            share = 0.0;  // no step found that keeps to the limits: this period stands
            break;
        }
        // The shares multiply, because each check measures the already shortened step: 0.8 gives
        // 0.7992, and a further 0.95 gives about 0.7585. The factor 0.999 leaves a margin so the
        // next check does not fail by a hair.
        share *= more * 0.999;
        o = stepTo(share);
    }
    // The ramps go on from the speed really commanded. Otherwise they would keep building up while
    // the joints hold the motion back.
    if (share < 1.0) {
        rampCart.currentLinear *= share;
        rampCart.currentRotational *= share;
    }
    CartesianOutcome(step, o, joints, toolFrame);
}

// Stores the result of the step in the state and the joint velocities for the next period. A code
// or an exception is recorded as standstill. After a step shortened to nothing the outcome is
// still ok, but the kinematic is back at its starting joints, so the velocities come out as zero
// too.
void JogControl::CartesianOutcome(Step& step, const KinematicGuard::Outcome& o, const float* joints, bool toolFrame)
{
    DataTypes::RobotState& s = *step.state;
    RobotKinematic& kinematic = *step.kinematic;
    if (o.kind == KinematicGuard::Outcome::Code) {
        s.kinematicState = o.code;
        KeepJogVelocities(joints, joints, step);
    } else if (o.kind == KinematicGuard::Outcome::Exception) {
        LogSingleton::instance().addFormat(toolFrame ? "Error during cart-tool motion: %s"
                                                     : "Error during cart-base motion: %s",
                                           o.text.c_str());
        s.kinematicState = -1;
        KeepJogVelocities(joints, joints, step);
    } else {
        float reached[jointCount];
        kinematic.GetJoints(reached);
        KeepJogVelocities(joints, reached, step);
        s.kinematicState = JointsOutsideLimits(kinematic, reached);
    }
    // Cartesian jog does not drive the velocity axes, so they get their external velocity whether
    // the step succeeded or not.
    for (int k = 0; k < 3; ++k) {
        if (step.velocityAxis[k]) {
            s.jointVelocities[6 + k] = step.externalVelocity[k];
        }
    }
}
