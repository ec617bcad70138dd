// Two-axis gantry moving the flange in a horizontal plane (type key "Cartesian2AxisPlane").
#pragma once

#include <string>

#include "kinematics/RobotKinematicCartesian.h"

// The inverse takes the flange's z as fixed and solves the two axes with the inverse of the matrix
// (d1, d2, z axis). Its fixed rotation block is diag(1, -1, 1), which reads as A = B = C = 0; the
// robot base may ride on external linear axes. "SoftwareMinMax" is read and written for joint 3
// as well, although this kind moves two.
class RobotKinematicCartesian2AxisPlane : public RobotKinematicCartesian {
public:
    static const std::string KIN_TYPE_CONSTANT;

    RobotKinematicCartesian2AxisPlane();

    RobotKinematic* clone() const override;
};
