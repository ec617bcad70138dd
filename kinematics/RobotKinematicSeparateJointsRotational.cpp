/*
 * Supplies the shared base with the rotational kind's two names; a clone keeps this kind and
 * belongs to the caller.
 */
#include "kinematics/RobotKinematicSeparateJointsRotational.h"

RobotKinematicSeparateJointsRotational::RobotKinematicSeparateJointsRotational()
    : RobotKinematicSeparateJoints("RobotKinematicSeparateJointsRotational", "RKSeperateJointsRotational")
{
}

RobotKinematic* RobotKinematicSeparateJointsRotational::clone() const
{
    return new RobotKinematicSeparateJointsRotational(*this);
}
