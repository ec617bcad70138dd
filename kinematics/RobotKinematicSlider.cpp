/*
 * Keeps four wheel joints that are either set directly or advanced by platform moves. SetPosition
 * turns the change since the stored pose into wheel increments and stores the new pose for the
 * next call, while SetJoints leaves the pose alone.
 */
#include "kinematics/RobotKinematicSlider.h"

#include "foundation/LogSingleton.h"

RobotKinematicSlider::RobotKinematicSlider()
{
    kinematicType = "RobotKinematicSlider";
    for (int i = 0; i < 4; ++i) {
        joints[i] = 0.0f;
    }
}

RobotKinematic* RobotKinematicSlider::clone() const
{
    return new RobotKinematicSlider(*this);
}

void RobotKinematicSlider::Init(const std::string& name, const std::string& type, const std::string& robotFilePath,
                                int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    nrRobotJoints = 4;
    for (int i = 0; i < 4; ++i) {
        maxJointVelocities[i] = 100.0f;
        jointLimits[i][0] = 0.0f;
        jointLimits[i][1] = 0.0f;
    }
    LogSingleton::instance().add("RKSlider: Init");
}

void RobotKinematicSlider::SetJoints(const float* values, bool /*check*/)
{
    for (int i = 0; i < nrRobotJoints && i < maxRobotJoints; ++i) {
        joints[i] = values[i];
    }
    // Slots between the robot joints and index 6 are skipped; values must reach up to maxJoints.
    for (int i = 6; i < maxJoints; ++i) {
        joints[i] = values[i];
    }
}

void RobotKinematicSlider::SetPosition(float* target)
{
    // The differences must be taken before the pose is overwritten below.
    const double dx = static_cast<double>(target[0]) - pose(0, 3);
    const double dy = static_cast<double>(target[1]) - pose(1, 3);
    const double da = static_cast<double>(target[3]) - poseA;
    pose(0, 3) = target[0];
    pose(1, 3) = target[1];
    pose(2, 3) = 160.0f;
    poseA = target[3];
    const float wx = static_cast<float>(dx / 314.72818 * -360.0);
    const float wy = static_cast<float>(dy / 314.72818 * 360.0);
    const float wr = static_cast<float>(da * 1350.63 / 360.0 / 314.7281799316406 * -514.8);
    // A pure y move of 314.72818 gives wy = 360, so the joints change by -360, 360, -360 and 360.
    const float delta[4] = {wx - wy + wr, wx + wy - wr, wx - wy - wr, wx + wy + wr};
    for (int i = 0; i < 4 && i < nrRobotJoints; ++i) {
        joints[i] += delta[i];
    }
}
