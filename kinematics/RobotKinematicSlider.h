// Robot type of a four-wheel platform whose four joints are set as they are (type key "ZELSlider").
#pragma once

#include "kinematics/RobotKinematic.h"

class RobotKinematicSlider : public RobotKinematic {
public:
    RobotKinematicSlider();

    RobotKinematic* clone() const override;
    // Four robot joints, velocity 100, unlimited; the robot file is not read.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    // Joints 1..4 and the external joints become the values unchanged, never checked; no pose.
    void SetJoints(const float* joints, bool check) override;

    // Platform move to (x, y, -, a) in target[0], [1], [3]; turns the wheel joints. No caller in
    // the controller.
    void SetPosition(float* target);
    using RobotKinematic::SetPosition;
};
