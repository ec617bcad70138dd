/*
 * Sets up the shared gantry code for three linear axes on a shiftable base.
 */
#include "kinematics/RobotKinematicCartesian3Axis.h"

namespace {
constexpr const char* kClassName = "RobotKinematicCartesian3Axis";
}

const std::string RobotKinematicCartesian3Axis::KIN_TYPE_CONSTANT = kClassName;

// FourthAxis true in the file raises both nrRobotJoints and the limit rows from 3 to 4.
RobotKinematicCartesian3Axis::RobotKinematicCartesian3Axis()
    : RobotKinematicCartesian({kClassName, "RKCartesian", /*axes*/ 3, /*planeNormal*/ 0, /*limitJoints*/ 3,
                               /*flangeDown*/ true, /*ridesExternalAxes*/ true})
{
}

RobotKinematic* RobotKinematicCartesian3Axis::clone() const
{
    return new RobotKinematicCartesian3Axis(*this);
}
