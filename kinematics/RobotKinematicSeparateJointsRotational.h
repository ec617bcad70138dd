// Robot type of separate rotational joints driven one by one (type key "SeparateJointsRotational").
#pragma once

#include "kinematics/RobotKinematicSeparateJoints.h"

class RobotKinematicSeparateJointsRotational : public RobotKinematicSeparateJoints {
public:
    RobotKinematicSeparateJointsRotational();

    RobotKinematic* clone() const override;
};
