/*
 * Sets up the shared gantry code for two axes with z as the plane normal.
 */
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"

namespace {
constexpr const char* kClassName = "RobotKinematicCartesian2AxisPlane";
}

const std::string RobotKinematicCartesian2AxisPlane::KIN_TYPE_CONSTANT = kClassName;

RobotKinematicCartesian2AxisPlane::RobotKinematicCartesian2AxisPlane()
    : RobotKinematicCartesian({kClassName, "RKCartesianFlat", /*axes*/ 2, /*planeNormal*/ 2, /*limitJoints*/ 3,
                               /*flangeDown*/ false, /*ridesExternalAxes*/ true})
{
    // Flange z is baseOffset.z plus any z share of the axis directions, so by default it stays 0.
    baseOffset = DataTypes::Vector3(0, 0, 0);
}

RobotKinematic* RobotKinematicCartesian2AxisPlane::clone() const
{
    return new RobotKinematicCartesian2AxisPlane(*this);
}
