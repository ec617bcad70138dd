/*
 * Builds and copies joint samples; the copy constructor and the assignment share one routine, so
 * both treat the scratch fields alike.
 */
#include "motion/JointSet.h"

JointSet::JointSet() = default;

JointSet::JointSet(int /*unused*/, const float* jointValues, std::int64_t /*unusedTime1*/,
                   std::int64_t /*unusedTime2*/, int commandIndexValue, int successorIndexValue,
                   const float* accLimitValues)
    : commandIndex(commandIndexValue), successorIndex(successorIndexValue)
{
    // A null array leaves its nine values at 0; velocities, accelerations and both times keep
    // their zero defaults.
    for (int i = 0; i < jointCountDefault; ++i) {
        joints[i] = jointValues != nullptr ? jointValues[i] : 0.0f;
        accLimits[i] = accLimitValues != nullptr ? accLimitValues[i] : 0.0f;
    }
}

JointSet::JointSet(const JointSet& other)
{
    CopyFrom(other);
}

JointSet& JointSet::operator=(const JointSet& other)
{
    // Without this check, assigning a sample to itself would reset its own maxAccValue and
    // maxAccJoint.
    if (this != &other) {
        CopyFrom(other);
    }
    return *this;
}

void JointSet::CopyFrom(const JointSet& other)
{
    // Set from the constant, so a count changed in the source does not carry over.
    jointCount = jointCountDefault;
    for (int i = 0; i < jointCountDefault; ++i) {
        joints[i] = other.joints[i];
        velocities[i] = other.velocities[i];
        accelerations[i] = other.accelerations[i];
        accLimits[i] = other.accLimits[i];
    }
    maxAccValue = 0.0f;
    maxAccJoint = -1;
    time1 = other.time1;
    time2 = other.time2;
    commandIndex = other.commandIndex;
    successorIndex = other.successorIndex;
}
