// Jog: the jog values and their dead-man time, the speed ramps, and the cycle's joint and Cartesian jog steps.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/JogAccelControlCart.h"
#include "core/JogAccelControlJoint.h"
#include "core/KinematicGuard.h"
#include "foundation/Clock.h"
#include "foundation/RobotState.h"

class RobotKinematic;
struct RobotFileSettings;

// True if any of the 9 jog values has a magnitude above 0.001.
bool IsJogRequested(const float* values);

// Code 13 or 14 when a joint stands beyond its limits (the kinematic lets it move only back), else 0.
int JointsOutsideLimits(const RobotKinematic& kinematic, const float* joints);

// Threads: the values and the ramp-reset requests come from any thread (atomics); the settings
// and limits are set at start-up and by the main loop while the cycle stands; the steps, the
// ramps and the memories of the last jog period are the cycle's alone.
class JogControl {
public:
    static constexpr int jointCount = 9;
    static constexpr int holdPeriods = 30;
    // A jog whose source has not proved alive for this long (a text client's last "ALIVEJOG", the
    // main loop's last hand-over) stops, on the monotonic clock, whatever the main loop's pace.
    static constexpr long long deadManMs = 2700;

    // What one jog step works on, handed over by the cycle each period.
    struct Step {
        DataTypes::RobotState* state;  // the commanded state
        RobotKinematic* kinematic;
        float overridePercent;
        int cycleTimeMS;
        long long period;            // the cycle's period number
        std::int64_t nowUs;          // monotonic, for the dead-man time
        bool velocityLimited;        // the operation mode limits the Cartesian speed
        float manualMaxVelMMPerSec;  // to this
        bool velocityAxis[3];        // external axes in velocity mode
        float externalVelocity[3];   // their velocity registers
        // Out: a jog on a velocity axis took over from the registers, which are to be cleared.
        bool clearExternalVelocities = false;
    };

    // ---- settings ----
    // The jog velocities of the robot file ("Velocities").
    void SetVelocities(float joint, float cart, float ori);
    void SetJointVelocityFactor(float factor) { velocityJoint = factor; }
    float JointVelocityFactor() const { return velocityJoint; }
    float CartVelocity(int i) const { return velocityCart[i]; }
    float OriVelocity(int i) const { return velocityOri[i]; }
    // The ramps of the robot file ("AccelerationJog") at the cycle's period.
    void InitRamps(const RobotFileSettings& settings, int cycleTimeMS);
    const JogAccelControlJoint& JointRamp() const { return rampJoint; }
    // Joint j's maximum velocity and acceleration (0: none), which no jog step exceeds.
    void SetJointLimits(int j, double velocity, double acceleration);
    double JointVelocityLimit(int j) const { return jointVelocityLimits[j]; }
    double JointAccelerationLimit(int j) const { return jointAccelerationLimits[j]; }

    // ---- values (any thread) ----
    // Refuses values that are not all finite (logged once per episode), else takes them clamped
    // to +-100 as alive from aliveAt until deadManMs later.
    void SetValues(const float* values, Clock::MonotonicTime aliveAt, std::int64_t nowUs);
    // The main loop's pass: after the hold periods the values decay towards 0.
    void CheckValues(std::int64_t nowUs);
    // The values of a source that has gone silent become 0 (logged once per episode).
    void Expire(std::int64_t nowUs);
    float Value(int j) const { return values[j].load(); }
    // True if any value has a magnitude above 0.001.
    bool Requested() const;
    void ClearValues();

    // ---- ramps ----
    // Another thread asks; the cycle resets the ramp at its next step.
    void RequestJointRampReset() { rampJointReset.store(true); }
    void RequestCartRampReset() { rampCartReset.store(true); }
    bool JointRampResetPending() const { return rampJointReset.load(); }
    bool CartRampResetPending() const { return rampCartReset.load(); }
    void ApplyRampResets();
    // At once, by whoever holds the commanded state.
    void ResetRamps();

    // ---- refusal (cycle thread) ----
    // While a program or a direct move has the robot, a requested jog shows text once.
    void Refuse(const char* text);
    void AllowAgain() { refused = false; }

    // ---- steps (cycle thread); each first expires the values of a silent source ----
    void JogJoint(Step& step);
    void JogCartesian(Step& step, bool toolFrame);

private:
    // The velocity of joint j's jog step this period within its maximum velocity, and faster than
    // the last jog period's by no more than its maximum acceleration allows (slowing down is free,
    // so a release or a dead-man stop is never drawn out).
    double LimitedJogVelocity(int j, double velocity, const Step& step) const;
    // The share (0..1) of the step from joints from to joints to that keeps every joint within
    // LimitedJogVelocity.
    double JogStepShare(const float* from, const float* to, const Step& step) const;
    // Remembers this period's jog velocities (the step from from to to), for the next period's limit.
    void KeepJogVelocities(const float* from, const float* to, const Step& step);
    // The joint jog's target velocities; velocity axes take the jog as their velocity.
    void JointTargets(Step& step, double* target);
    // Tries the step to next on the kinematic and slows the robot joints' velocities down to the
    // manual mode's Cartesian speed; false when the kinematic refused the trial (it did not move).
    bool LimitManualSpeed(Step& step, const float* next, double* velocity);
    // This period's ramped Cartesian steps, translation and rotation.
    void CartesianSteps(const Step& step, DataTypes::Vector3* linearStep, DataTypes::Vector3* angularStep);
    // The state after the Cartesian step from joints: its error or where it reached, and the
    // velocity axes' velocities.
    void CartesianOutcome(Step& step, const KinematicGuard::Outcome& o, const float* joints, bool toolFrame);

    float velocityJoint = 1.0f;
    float velocityCart[3] = {100.0f, 100.0f, 100.0f};
    float velocityOri[3] = {30.0f, 30.0f, 30.0f};
    double jointVelocityLimits[jointCount] = {};
    double jointAccelerationLimits[jointCount] = {};

    std::atomic<float> values[jointCount] = {};
    // Monotonic time (us) from which the values no longer count; 0 before the first values.
    std::atomic<std::int64_t> aliveUntilUs{0};
    std::atomic<int> holdCounter{0};
    std::atomic<bool> refusedLogged{false};
    std::atomic<bool> expiredLogged{false};

    JogAccelControlJoint rampJoint;
    JogAccelControlCart rampCart;
    std::atomic<bool> rampJointReset{false};
    std::atomic<bool> rampCartReset{false};

    bool refused = false;
    bool speedReductionMessage = true;
    // Cartesian jog: the directions the ramped speeds move along, so a reversal first ramps to zero.
    float linearDirection[3] = {};
    float angularDirection[3] = {};
    // The joint velocities of the last jog period, and that period's number.
    double lastVelocity[jointCount] = {};
    long long lastVelocityPeriod = -2;
};
