// Three-axis gantry that carries no robot base on external axes (type key "Cartesian1Axis"), optionally with a fourth axis.
#pragma once

#include <string>

#include "kinematics/RobotKinematicCartesian.h"

// The flange points down; the fourth axis turns it about z. Unlike the other gantries, external
// axes never shift its base.
class RobotKinematicCartesian1Axis : public RobotKinematicCartesian {
public:
    static const std::string KIN_TYPE_CONSTANT;

    RobotKinematicCartesian1Axis();

    RobotKinematic* clone() const override;
};
