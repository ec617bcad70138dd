/*
 * Supplies the shared base with the linear kind's two names and copies objects of this kind.
 */
#include "kinematics/RobotKinematicSeparateJointsLinear.h"

RobotKinematicSeparateJointsLinear::RobotKinematicSeparateJointsLinear()
    : RobotKinematicSeparateJoints("RobotKinematicSeparateJointsLinear", "RKSeperateJointsLinear")
{
}

RobotKinematic* RobotKinematicSeparateJointsLinear::clone() const
{
    return new RobotKinematicSeparateJointsLinear(*this);
}
