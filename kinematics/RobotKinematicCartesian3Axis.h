// Three-axis gantry (type keys "Cartesian3Axis" and "Cartesian"), optionally with a rotary fourth axis about the vertical.
#pragma once

#include <string>

#include "kinematics/RobotKinematicCartesian.h"

// The flange points down; the fourth axis turns it about z. The robot base may ride on dependent
// external linear axes.
class RobotKinematicCartesian3Axis : public RobotKinematicCartesian {
public:
    static const std::string KIN_TYPE_CONSTANT;

    RobotKinematicCartesian3Axis();

    RobotKinematic* clone() const override;
};
