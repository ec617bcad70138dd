// Two-axis gantry moving the flange in a vertical plane through x (type key "Cartesian2AxisLine").
#pragma once

#include <string>

#include "kinematics/RobotKinematicCartesian.h"

// The inverse takes the flange's y as fixed and solves the two axes with the inverse of the matrix
// (d1, d2, y axis). The flange points down; the robot base may ride on external linear axes.
class RobotKinematicCartesian2AxisLine : public RobotKinematicCartesian {
public:
    static const std::string KIN_TYPE_CONSTANT;

    RobotKinematicCartesian2AxisLine();

    RobotKinematic* clone() const override;
    // Names a file it cannot find with the family's short name, then reads as every gantry does.
    void ReadIniFile(const std::string& path) override;
};
