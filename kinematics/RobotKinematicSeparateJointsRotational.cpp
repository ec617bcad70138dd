#include "kinematics/RobotKinematicSeparateJointsRotational.h"

RobotKinematicSeparateJointsRotational::RobotKinematicSeparateJointsRotational()
    : RobotKinematicSeparateJoints("RobotKinematicSeparateJointsRotational", "RKSeperateJointsRotational")
{
}

RobotKinematic* RobotKinematicSeparateJointsRotational::clone()
{
    RobotKinematicSeparateJointsRotational* copy = new RobotKinematicSeparateJointsRotational();
    copy->clone(this);
    return copy;
}
