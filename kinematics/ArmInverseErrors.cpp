/*
 * Both functions throw on every call and use the caller's flag only to limit logging, so repeated
 * failures give one line until that flag is cleared.
 */
#include "kinematics/ArmInverseErrors.h"

#include "foundation/LogSingleton.h"
#include "kinematics/RobotKinematic.h"

void ArmInverseErrors::CenterAxis(bool* logged, float wx, float wy, float center)
{
    if (!*logged) {
        LogSingleton::instance().addFormat("Kinematic Error: too close to center axis! %.1lf %1.lf %1.lf",
                                           static_cast<double>(wx), static_cast<double>(wy),
                                           static_cast<double>(center));
        *logged = true;
    }
    // Outside the if, so an already logged failure still reaches the caller.
    throw RobotKinematic::KinCenterSingularity;
}

void ArmInverseErrors::OutOfReach(bool* logged)
{
    if (!*logged) {
        LogSingleton::instance().add("InvKin: OutofReach");
        *logged = true;
    }
    throw RobotKinematic::KinOutOfReach;
}
