#include "kinematics/ScaraArm.h"

#include <cmath>

#include "foundation/LogSingleton.h"
#include "kinematics/RobotKinematic.h"

bool ScaraArm::SolveTwoLinks(double wx, double wy, double distx1, double radius1, double radius2,
                             bool elbowNegative, double* first, double* elbow)
{
    const double dx = wx - distx1;
    const double d = std::sqrt(dx * dx + wy * wy);
    if (radius1 + radius2 - reachMargin < d) {
        return false;
    }
    const double alpha = std::acos((d * d + radius1 * radius1 - radius2 * radius2) / (2.0 * d * radius1)) * radToDegWide;
    const double phi = std::atan2(wy, dx) * radToDegWide;
    const double beta =
        std::acos((radius1 * radius1 + radius2 * radius2 - d * d) / (2.0 * radius1 * radius2)) * radToDegWide - 180.0;
    // acos beyond [-1, 1] (closer to the axis than |radius1 - radius2|), d = 0 and NaN input all end here.
    if (!std::isfinite(alpha) || !std::isfinite(phi) || !std::isfinite(beta)) {
        return false;
    }
    if (elbowNegative) {
        *first = phi + alpha;
        *elbow = beta;
    } else {
        *first = phi - alpha;
        *elbow = -beta;
    }
    return true;
}

double ScaraArm::WrapTool(double deg)
{
    return deg >= 180.0 ? deg - 360.0 : deg;
}

void ScaraArm::SetInitDefaults(RobotKinematic* k)
{
    k->pose = DataTypes::Matrix44();
    k->pose.SetTranslation(400.0f, 50.0f, 300.0f);
    for (int i = 0; i < RobotKinematic::maxJoints; ++i) {
        k->maxJointVelocities[i] = 20.0f;
        k->maxJointAccelerations[i] = 100.0f;
        k->jointLimits[i][0] = -150.0f;
        k->jointLimits[i][1] = 150.0f;
    }
}

void ScaraArm::LogLengths(float hbase, float distx1, float radius1, float radius2, float radius3)
{
    LogSingleton::instance().addFormat(
        "Kinematic length: hbase %.1lf, distx1 %.1lf, radius1 %.1lf, radius2 %.1lf, radius3 %.1lf",
        static_cast<double>(hbase), static_cast<double>(distx1), static_cast<double>(radius1),
        static_cast<double>(radius2), static_cast<double>(radius3));
}

void ScaraArm::FailOutOfReach(bool* errorLogged)
{
    if (!*errorLogged) {
        LogSingleton::instance().add("InvKin: OutofReach");
        *errorLogged = true;
    }
    throw RobotKinematic::KinOutOfReach;
}
