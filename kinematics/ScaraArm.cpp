/*
 * Turns tool poses into joints and back for arms with two horizontal links, using closed-form
 * planar geometry. Init sets defaults, reads the robot file through the kind's ReadKinematic and
 * only then passes the joint limits on. SetJoints runs the kind's ForwardKin and latches the elbow
 * branch; SetPosition later solves on that branch, so the last joint motion decides which of the
 * two elbow solutions is taken. An unreachable point is logged once and thrown.
 */
#include "kinematics/ScaraArm.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/LogSingleton.h"
#include "kinematics/JointTurns.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;

// Law of cosines on the triangle of both links and the distance d. With links 120 and 100 and a
// wrist point 156.2 straight ahead of the first axis, alpha is 39.8 and beta -90, so the negative
// branch gives 39.8 and -90, the other one -39.8 and 90.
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
    // The inner angle at the elbow less 180 is the bend away from a straight arm, hence never
    // positive.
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
    // Takes off one turn at most: 200 becomes -160 and 180 becomes -180.
    return deg >= 180.0 ? deg - 360.0 : deg;
}

ScaraArm::ScaraArm(const char* className, int robotJoints, const char* headline, int elbowJoint,
                   bool keepsReachedPose)
    : headline_(headline), elbowJoint_(elbowJoint), keepsReachedPose_(keepsReachedPose)
{
    kinematicType = className;
    nrRobotJoints = robotJoints;
    const float start[9] = {100, 30, -40, 0, 0, 0, 0, 0, 0};
    SetArmStart(start);
}

void ScaraArm::Init(const std::string& name, const std::string& type, const std::string& robotFilePath, int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("%s %s / %s  - Kinematic Data: ", headline_, robotName.c_str(), robotType.c_str());

    SetArmInitDefaults();

    ReadIniFile(robotFilePath);

    log.add("Nr of joints: ", nrRobotJoints + nrExternalJoints);
    LogJointData(nrRobotJoints, false);
    SetMinMaxValues(jointLimits);
    log.addFormat("Kinematic length: hbase %.1lf, distx1 %.1lf, radius1 %.1lf, radius2 %.1lf, radius3 %.1lf",
                  static_cast<double>(hbase), static_cast<double>(distx1), static_cast<double>(radius1),
                  static_cast<double>(radius2), static_cast<double>(radius3));
    log.add(" ");
    errorLogged = false;
}

void ScaraArm::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    ReadArmFile(reader, path, nrRobotJoints, [&](tinyxml2::XMLElement* kin) { ReadKinematic(reader, kin); });
}

void ScaraArm::SetJoints(const float* user, bool check)
{
    float q[9];
    SetJointsAlongChain(user, check, maxRobotJoints, q, [this](const float* j) {
        Matrix44 flange;
        ForwardKin(j, &flange);
        return flange;
    });
    // The branch is geometric: a bend of 200 degrees is one of -160.
    elbowNegative = JointTurns::WrapHalfTurn(q[elbowJoint_]) < 0.0;
}

// Solves into a local array and assigns pose and joints only at the end, so a throw from the
// inverse leaves the previous state in place.
void ScaraArm::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float result[9] = {};
    // The linear axis share is removed from a copy, because target itself may be stored as the
    // pose below.
    Matrix44 local = target;
    SubtractLinearAxisPositionOffset(callerJoints, local);
    InverseKin(tool.toolFrameInverse * local, result);
    // External joints are taken over from the caller before CheckJoints, and the linear axis
    // offset below reads them from result as well.
    for (int i = maxRobotJoints; i < maxJoints; ++i) {
        result[i] = callerJoints[i];
    }
    CheckJoints(result);
    // Running the solved joints forward again keeps the stored pose consistent with the joints
    // when the arm cannot meet the whole target.
    if (keepsReachedPose_) {
        Matrix44 reached;
        ForwardKin(result, &reached);
        AddLinearAxisPositionOffset(result, reached);
        RefuseNotFinitePose(reached);
        pose = reached;
    } else {
        RefuseNotFinitePose(target);
        pose = target;
    }
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = result[i];
    }
    errorLogged = false;
}

void ScaraArm::FailOutOfReach()
{
    if (!errorLogged) {
        LogSingleton::instance().add("InvKin: OutofReach");
        errorLogged = true;
    }
    throw RobotKinematic::KinOutOfReach;
}

void ScaraArm::SolveLiftedLinks(double wx, double wy, double wz, double tau, float* out)
{
    double j2 = 0.0;
    double j3 = 0.0;
    if (!SolveTwoLinks(wx, wy, distx1, radius1, radius2, elbowNegative, &j2, &j3)) {
        FailOutOfReach();
    }
    float limits[9][2];
    GetInternalLimits(limits);
    // Lift counts from hbase: a wrist height of 250 with hbase 200 gives 50.
    out[0] = static_cast<float>(wz - hbase);
    out[1] = JointTurns::IntoJointRange(j2, limits[1][0], limits[1][1], joints[1]);
    out[2] = JointTurns::IntoJointRange(j3, limits[2][0], limits[2][1], joints[2]);
    if (fourthAxis) {
        // Uses the link angles already fitted into their ranges, since the tool turns on top of
        // both. For tau 180 with links at 30 and -60 the difference is 210, wrapped to -150.
        const double j4 = WrapTool(tau - out[1] - out[2]);
        out[3] = JointTurns::IntoJointRange(j4, limits[3][0], limits[3][1], joints[3]);
    } else {
        out[3] = 0.0f;
    }
}
