// Jog: what the cycle hands the jog each period.
#include "core/RobotMaster.h"

#include <algorithm>
#include <cmath>

#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"

// Feeds the jog with requested values and with a picture of the robot for each control period.
// Values go in with a monotonic alive time and a microsecond stamp, and CheckJogValues hands over
// the present time to check them. In the cycle, JogStep gathers state, limits and external axis
// data into one Step, which JogJoint or JogCartesian passes on.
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

// ---- jog in the control cycle ----

JogControl::Step RobotMaster::JogStep()
{
    JogControl::Step step{};
    // The step points at the live commanded state and kinematic; values such as the override are
    // copied once for the period.
    step.state = &commandedState;
    step.kinematic = kinematic.get();
    step.overridePercent = overridePercent.load();
    step.cycleTimeMS = cycleTimeMS;
    step.period = cycle.PeriodCount();
    step.nowUs = NowUs();
    step.velocityLimited = operationModesActive && operationMode == 1;
    step.manualMaxVelMMPerSec = manualMaxVelMMPerSec;
    for (int k = 0; k < 3; ++k) {
        step.velocityAxis[k] = operations_.ExternalAxisInVelocityMode(k);
        step.externalVelocity[k] = operations_.GetExternalJointVelocity(k);
    }
    return step;
}

void RobotMaster::JogJoint()
{
    JogControl::Step step = JogStep();
    jog.JogJoint(step);
    // The jog answers through the step, so this flag is meaningful only after the call above.
    if (step.clearExternalVelocities) {
        operations_.ResetExternalJointVelocities();
    }
}

void RobotMaster::JogCartesian(bool toolFrame)
{
    JogControl::Step step = JogStep();
    jog.JogCartesian(step, toolFrame);
}
