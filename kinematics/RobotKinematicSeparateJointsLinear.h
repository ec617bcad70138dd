// Robot type of separate linear joints driven one by one (type keys "SeparateJointsLinear", "SeparateJoints").
#pragma once

#include "kinematics/RobotKinematicSeparateJoints.h"

class RobotKinematicSeparateJointsLinear : public RobotKinematicSeparateJoints {
public:
    RobotKinematicSeparateJointsLinear();

    RobotKinematic* clone() const override;
};
