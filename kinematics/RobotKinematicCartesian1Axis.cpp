/*
 * Sets up the shared gantry code for three linear axes whose pose ignores the external axes.
 */
#include "kinematics/RobotKinematicCartesian1Axis.h"

namespace {
constexpr const char* kClassName = "RobotKinematicCartesian1Axis";
}

const std::string RobotKinematicCartesian1Axis::KIN_TYPE_CONSTANT = kClassName;

// planeNormal is read only for two-axis layouts, so its 0 selects nothing here.
RobotKinematicCartesian1Axis::RobotKinematicCartesian1Axis()
    : RobotKinematicCartesian({kClassName, "RKCartesian", /*axes*/ 3, /*planeNormal*/ 0, /*limitJoints*/ 3,
                               /*flangeDown*/ true, /*ridesExternalAxes*/ false})
{
}

RobotKinematic* RobotKinematicCartesian1Axis::clone() const
{
    return new RobotKinematicCartesian1Axis(*this);
}
