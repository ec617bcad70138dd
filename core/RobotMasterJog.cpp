// Jog: the jog values, joint and Cartesian jog in the control cycle, and the external-axis velocities.
#include "core/RobotMaster.h"

#include <algorithm>
#include <cmath>

#include "core/KinematicGuard.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"

namespace {

constexpr double directionEpsilon = 1e-5;

} // namespace

void RobotMaster::SetJogValues(const float* values)
{
    SetJogValues(values, clock->MonotonicNow());
}

void RobotMaster::SetJogValues(const float* values, Clock::MonotonicTime aliveAt)
{
    for (int j = 0; j < jointCount; ++j) {
        if (!std::isfinite(values[j])) {
            // Refused whole, so a broken source cannot keep a jog alive; logged once per episode.
            if (!jogValuesRefusedLogged.exchange(true)) {
                LogSingleton::instance().add("RobotMaster: jog values refused, not a finite number");
            }
            return;
        }
    }
    jogValuesRefusedLogged.store(false);
    // The time before the values: a cycle that reads the old time zeroes at worst the new values
    // for one pass, never keeps old ones alive.
    const std::int64_t aliveUs =
        std::chrono::duration_cast<std::chrono::microseconds>(aliveAt.time_since_epoch()).count();
    jogAliveUntilUs.store(aliveUs + jogDeadManMs * 1000);
    for (int j = 0; j < jointCount; ++j) {
        jogValues[j].store(std::max(-100.0f, std::min(100.0f, values[j])));
    }
    if (NowUs() < jogAliveUntilUs.load()) {
        jogExpiredLogged.store(false);
    }
    jogHoldCounter.store(jogHoldPeriods);
}

void RobotMaster::ExpireJog()
{
    if (NowUs() < jogAliveUntilUs.load()) {
        return;
    }
    bool any = false;
    for (auto& value : jogValues) {
        if (value.exchange(0.0f) != 0.0f) {
            any = true;
        }
    }
    if (any && !jogExpiredLogged.exchange(true)) {
        LogSingleton::instance().add("RobotMaster: jog stopped, its source has gone silent");
    }
}

double RobotMaster::LimitedJogVelocity(int j, double velocity) const
{
    const double most = std::fabs(jointVelocityLimits[j]);
    if (most > 0.0) {
        velocity = std::clamp(velocity, -most, most);
    }
    const double acceleration = std::fabs(jointAccelerationLimits[j]);
    if (acceleration > 0.0) {
        const bool continued = jogVelocityPeriod == cycle.PeriodCount() - 1;
        const double last = continued ? jogVelocity[j] : 0.0;
        // Against the last direction the joint first has to stop: it starts again from 0.
        const double from = last * velocity > 0.0 ? std::fabs(last) : 0.0;
        const double fastest = from + acceleration * cycleTimeMS / 1000.0;
        if (std::fabs(velocity) > fastest) {
            velocity = std::copysign(fastest, velocity);
        }
    }
    return velocity;
}

double RobotMaster::JogStepShare(const float* from, const float* to) const
{
    const double period = cycleTimeMS / 1000.0;
    double share = 1.0;
    for (int j = 0; j < jointCount; ++j) {
        const double velocity = (static_cast<double>(to[j]) - from[j]) / period;
        if (velocity == 0.0 || !std::isfinite(velocity)) {
            continue;
        }
        const double allowed = std::fabs(LimitedJogVelocity(j, velocity));
        share = std::min(share, allowed / std::fabs(velocity));
    }
    return share;
}

void RobotMaster::KeepJogVelocities(const float* from, const float* to)
{
    const double period = cycleTimeMS / 1000.0;
    for (int j = 0; j < jointCount; ++j) {
        jogVelocity[j] = (static_cast<double>(to[j]) - from[j]) / period;
    }
    jogVelocityPeriod = cycle.PeriodCount();
}

int RobotMaster::OutsideLimitsCode(const float* joints) const
{
    float limits[9][2];
    kinematic->GetMinMaxValues(limits);
    for (int j = 0; j < jointCount; ++j) {
        const float lo = limits[j][0];
        const float hi = limits[j][1];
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
        const float limit = static_cast<float>(std::fabs(jointVelocityLimits[6 + k]));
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

void RobotMaster::JogJoint()
{
    LogSingleton& log = LogSingleton::instance();
    DataTypes::RobotState& s = commandedState;
    ExpireJog();
    const double override = overridePercent.load();
    double target[jointCount];
    double velocity[jointCount];
    for (int j = 0; j < jointCount; ++j) {
        const double v = jogValues[j].load();
        const int axis = j - 6;
        if (axis >= 0 && ExternalAxisInVelocityMode(axis)) {
            s.jointVelocities[j] = GetExternalJointVelocity(axis);
            if (std::fabs(v) > 0.0001) {
                bool anySet = false;
                for (int k = 0; k < 3; ++k) {
                    anySet = anySet || GetExternalJointVelocity(k) != 0.0f;
                }
                if (anySet) {
                    ResetExternalJointVelocities();
                }
                // Velocity axes follow the jog without the override, no faster than the axis
                // goes: the commanded value is what clients read back as its velocity.
                const double most = std::fabs(jointVelocityLimits[j]);
                s.jointVelocities[j] =
                    static_cast<float>(std::clamp(v / 100.0 * jogVelocityJoint * jointVelocityLimits[j], -most, most));
            }
            target[j] = 0.0;
            continue;
        }
        s.jointVelocities[j] = 0.0f;
        target[j] = v / 100.0 * jogVelocityJoint * override / 100.0 * jointVelocityLimits[j];
    }
    jogRampJoint.SetTargetVel(target, velocity);
    // Whatever the factors, the override and the ramp's rates: no faster than the joint goes, and
    // the ramp goes on from what was commanded.
    for (int j = 0; j < jointCount; ++j) {
        velocity[j] = LimitedJogVelocity(j, velocity[j]);
        if (jogRampJoint.active) {
            jogRampJoint.currentVelocity[j] = velocity[j];
        }
    }

    const double period = cycleTimeMS / 1000.0;
    float next[jointCount];
    auto step = [&] {
        for (int j = 0; j < jointCount; ++j) {
            next[j] = s.jointSetpoints[j] + static_cast<float>(velocity[j] * period);
        }
    };
    step();

    bool trialMoved = false;
    if (operationModesActive && operationMode == 1) {
        DataTypes::RobotState before;
        kinematic->GetPosition(&before);
        const KinematicGuard::Outcome trial = KinematicGuard::Run([&] { kinematic->SetJoints(next, true); });
        if (trial.ok()) {
            trialMoved = true;
            DataTypes::RobotState after;
            kinematic->GetPosition(&after);
            const double speed = (after.pose.GetTranslation() - before.pose.GetTranslation()).Length() / period;
            const double limit = manualMaxVelMMPerSec;
            if (limit >= speed) {
                flagSpeedReductionMessage = true;
            } else {
                for (int j = 0; j < 6; ++j) {
                    velocity[j] *= limit / speed;
                }
                if (flagSpeedReductionMessage) {
                    log.addFormat("Safety speed reduction getting active: %.2lf mm/s maximum!", limit);
                    flagSpeedReductionMessage = false;
                }
                step();
            }
        }
    }

    const KinematicGuard::Outcome o = KinematicGuard::Run([&] { kinematic->SetJoints(next, true); });
    if (o.ok()) {
        KeepJogVelocities(s.jointSetpoints, next);
        // A joint beyond its limits moves only back; until it is inside they show as its error.
        s.kinematicState = OutsideLimitsCode(next);
        return;
    }
    KeepJogVelocities(s.jointSetpoints, s.jointSetpoints);
    if (trialMoved) {
        // The trial moved the kinematic: back to where the robot is.
        kinematic->ResetLastJoints(s.jointSetpoints);
        KinematicGuard::Run([&] { kinematic->SetJoints(s.jointSetpoints, false); });
    }
    if (o.kind == KinematicGuard::Outcome::Code) {
        s.kinematicState = o.code;
    } else {
        log.addFormat("Error during joint motion: %s", o.text.c_str());
        s.kinematicState = -1;
    }
}

namespace {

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
    if (current > 0.0 && along < 0.0) {
        return 0.0;
    }
    direction[0] = unit.x;
    direction[1] = unit.y;
    direction[2] = unit.z;
    return speed;
}

} // namespace

void RobotMaster::JogCartesian(bool toolFrame)
{
    DataTypes::RobotState& s = commandedState;
    ExpireJog();
    DataTypes::RobotState current;
    kinematic->GetPosition(&current);
    const DataTypes::Matrix44 p = current.pose;
    float joints[jointCount];
    kinematic->GetJoints(joints);

    const float override = overridePercent.load();
    DataTypes::Vector3 linear;
    DataTypes::Vector3 angular;
    for (int i = 0; i < 3; ++i) {
        linear[i] = jogValues[i].load() / 100.0f * jogVelocityCart[i] * override / 100.0f;
        angular[i] = jogValues[3 + i].load() / 100.0f * jogVelocityOri[i] * override / 100.0f;
    }
    double linearSpeed = linear.Length();
    if (operationModesActive && operationMode == 1) {
        linearSpeed = std::min(linearSpeed, static_cast<double>(manualMaxVelMMPerSec));
    }
    const double angularSpeed = angular.Length();
    const double linearTarget = RampTarget(linear, linearSpeed, jogRampCart.currentLinear, jogLinearDirection);
    const double angularTarget =
        RampTarget(angular, angularSpeed, jogRampCart.currentRotational, jogAngularDirection);
    double linearOut = 0.0;
    double angularOut = 0.0;
    jogRampCart.SetTargetVel(linearTarget, angularTarget, &linearOut, &angularOut);

    const float period = static_cast<float>(cycleTimeMS / 1000.0);
    DataTypes::Vector3 linearStep;
    if (linear.Length() > directionEpsilon) {
        linearStep = DataTypes::Vector3(jogLinearDirection[0], jogLinearDirection[1], jogLinearDirection[2]) *
                     static_cast<float>(linearOut) * period;
    }
    DataTypes::Vector3 angularStep;
    if (angular.Length() > directionEpsilon) {
        angularStep = DataTypes::Vector3(jogAngularDirection[0], jogAngularDirection[1], jogAngularDirection[2]) *
                      static_cast<float>(angularOut) * period;
    }
    // a * b is b·a: p * r turns about the base axes, r * p about the tool's own.
    auto stepTo = [&](double share) {
        const DataTypes::Vector3 lin = linearStep * static_cast<float>(share);
        const DataTypes::Vector3 ang = angularStep * static_cast<float>(share);
        DataTypes::Matrix44 r;
        r.SetRotationABCDeg(ang.x, ang.y, ang.z);
        DataTypes::Matrix44 next;
        if (toolFrame) {
            next = r * p;
            next.SetTranslation(p * lin);
        } else {
            next = p * r;
            next.SetTranslation(p.GetTranslation() + lin);
        }
        return KinematicGuard::Run([&, next] { kinematic->SetPosition(next, joints); });
    };
    KinematicGuard::Outcome o = stepTo(1.0);
    // A joint that would go faster than it may (near a singularity, or with fast jog speeds)
    // shortens the whole step; the inverse is not linear, so the shorter step is checked again.
    double share = 1.0;
    for (int tries = 0; o.ok(); ++tries) {
        float reached[jointCount];
        kinematic->GetJoints(reached);
        const double more = JogStepShare(joints, reached);
        if (more >= 1.0 - 1e-6) {
            break;
        }
        kinematic->ResetLastJoints(joints);
        KinematicGuard::Run([&] { kinematic->SetJoints(joints, false); });
        if (tries == 4) {
            share = 0.0;  // no step found that keeps to the limits: this period stands
            break;
        }
        share *= more * 0.999;
        o = stepTo(share);
    }
    if (share < 1.0) {
        jogRampCart.currentLinear *= share;
        jogRampCart.currentRotational *= share;
    }
    if (o.kind == KinematicGuard::Outcome::Code) {
        s.kinematicState = o.code;
        KeepJogVelocities(joints, joints);
    } else if (o.kind == KinematicGuard::Outcome::Exception) {
        LogSingleton::instance().addFormat(toolFrame ? "Error during cart-tool motion: %s" : "Error during cart-base motion: %s",
                                            o.text.c_str());
        s.kinematicState = -1;
        KeepJogVelocities(joints, joints);
    } else {
        float reached[jointCount];
        kinematic->GetJoints(reached);
        KeepJogVelocities(joints, reached);
        s.kinematicState = OutsideLimitsCode(reached);
    }
    for (int k = 0; k < 3; ++k) {
        if (ExternalAxisInVelocityMode(k)) {
            s.jointVelocities[6 + k] = GetExternalJointVelocity(k);
        }
    }
}
