#include "kinematics/RobotKinematicSeparateJointsLinear.h"

RobotKinematicSeparateJointsLinear::RobotKinematicSeparateJointsLinear()
    : RobotKinematicSeparateJoints("RobotKinematicSeparateJointsLinear", "RKSeperateJointsLinear")
{
}

RobotKinematic* RobotKinematicSeparateJointsLinear::clone()
{
    RobotKinematicSeparateJointsLinear* copy = new RobotKinematicSeparateJointsLinear();
    copy->clone(this);
    return copy;
}
