// Jog: what the cycle hands the jog each period, and the external-axis velocities.
#include "core/RobotMaster.h"

#include <algorithm>
#include <cmath>

#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"

void RobotMaster::SetJogValues(const float* values)
{
    SetJogValues(values, clock->MonotonicNow());
}

void RobotMaster::SetJogValues(const float* values, Clock::MonotonicTime aliveAt)
{
    jog.SetValues(values, aliveAt, NowUs());
}

void RobotMaster::CheckJogValues()
{
    jog.CheckValues(NowUs());
}

int RobotMaster::OutsideLimitsCode(const float* joints) const
{
    return JointsOutsideLimits(*kinematic, joints);
}

// ---- external-axis velocities ----

void RobotMaster::ResetExternalJointVelocities()
{
    for (auto& v : externalVelocityRegisters) {
        v.store(0.0f);
    }
}

float RobotMaster::GetExternalJointVelocity(int axis) const
{
    return axis >= 0 && axis < 3 ? externalVelocityRegisters[axis].load() : 0.0f;
}

void RobotMaster::SetExternalJointVelocityRegister(int axis, float velocity)
{
    if (axis < 0 || axis >= 3 || !std::isfinite(velocity)) {
        LogSingleton::instance().add("RobotMaster: external-axis velocity refused for axis", axis);
        return;
    }
    externalVelocityRegisters[axis].store(velocity);
}

int RobotMaster::StoreProgramVelocities()
{
    const int state = ipo.GetRunState();
    if (state == IPO::RunStateRunning) {
        WithCommandedState([](DataTypes::RobotState& s) {
            for (int k = 0; k < 3; ++k) {
                s.savedExternalAxisVelocities[k] = s.jointVelocities[6 + k];
            }
        });
    }
    return state;
}

int RobotMaster::RestoreProgramVelocities()
{
    const int state = ipo.GetRunState();
    if (state == IPO::RunStatePaused) {
        WithCommandedState([](DataTypes::RobotState& s) {
            for (int k = 0; k < 3; ++k) {
                s.jointVelocities[6 + k] = s.savedExternalAxisVelocities[k];
                s.savedExternalAxisVelocities[k] = 0.0f;
            }
        });
    }
    return state;
}

void RobotMaster::SetVelocities(float axis1, float axis2, float axis3)
{
    const float requested[3] = {axis1, axis2, axis3};
    for (float v : requested) {
        if (!std::isfinite(v)) {
            LogSingleton::instance().add("RobotMaster: external-axis velocities refused, not a finite number");
            return;
        }
    }
    if (!protocol || !protocol->GetMotorEnabled() || ipo.GetRunState() == IPO::RunStateRunning) {
        return;
    }
    float clamped[3];
    for (int k = 0; k < 3; ++k) {
        const float limit = static_cast<float>(std::fabs(jog.JointVelocityLimit(6 + k)));
        clamped[k] = std::max(-limit, std::min(limit, requested[k]));
    }
    WithCommandedState([&](DataTypes::RobotState& s) {
        for (int k = 0; k < 3; ++k) {
            s.jointVelocities[6 + k] = clamped[k];
        }
    });
}

void RobotMaster::GetVelocities(float& axis1, float& axis2, float& axis3) const
{
    const DataTypes::RobotState s = GetRobotState();
    axis1 = s.jointVelocities[6];
    axis2 = s.jointVelocities[7];
    axis3 = s.jointVelocities[8];
}

// ---- jog in the control cycle ----

JogControl::Step RobotMaster::JogStep()
{
    JogControl::Step step{};
    step.state = &commandedState;
    step.kinematic = kinematic.get();
    step.overridePercent = overridePercent.load();
    step.cycleTimeMS = cycleTimeMS;
    step.period = cycle.PeriodCount();
    step.nowUs = NowUs();
    step.velocityLimited = operationModesActive && operationMode == 1;
    step.manualMaxVelMMPerSec = manualMaxVelMMPerSec;
    for (int k = 0; k < 3; ++k) {
        step.velocityAxis[k] = ExternalAxisInVelocityMode(k);
        step.externalVelocity[k] = GetExternalJointVelocity(k);
    }
    return step;
}

void RobotMaster::JogJoint()
{
    JogControl::Step step = JogStep();
    jog.JogJoint(step);
    if (step.clearExternalVelocities) {
        ResetExternalJointVelocities();
    }
}

void RobotMaster::JogCartesian(bool toolFrame)
{
    JogControl::Step step = JogStep();
    jog.JogCartesian(step, toolFrame);
}
