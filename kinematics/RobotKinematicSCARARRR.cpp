#include "kinematics/RobotKinematicSCARARRR.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/LogSingleton.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/JointTurns.h"
#include "kinematics/RobotIniReader.h"
#include "kinematics/ScaraArm.h"

using DataTypes::Matrix44;

RobotKinematicSCARARRR::RobotKinematicSCARARRR()
{
    kinematicType = "RobotKinematicSCARARRR";
    nrRobotJoints = 3;
    const float start[9] = {100, 30, -40, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = start[i];
        brandTrafoJointOffsets[i] = 0.0f;
        brandTrafoJointDirections[i] = 1.0f;
    }
    brandTrafoJointOffsets[2] = 90.0f;
}

void RobotKinematicSCARARRR::clone(const RobotKinematic* source)
{
    RobotKinematic::clone(source);
    const auto* src = dynamic_cast<const RobotKinematicSCARARRR*>(source);
    if (src == nullptr || src == this) {
        return;
    }
    hbase = src->hbase;
    h1 = src->h1;
    h2 = src->h2;
    h3 = src->h3;
    distx1 = src->distx1;
    radius1 = src->radius1;
    radius2 = src->radius2;
    radius3 = src->radius3;
    elbowNegative = src->elbowNegative;
    errorLogged = src->errorLogged;
}

RobotKinematic* RobotKinematicSCARARRR::clone()
{
    auto* copy = new RobotKinematicSCARARRR();
    copy->clone(this);
    return copy;
}

void RobotKinematicSCARARRR::Init(const std::string& name, const std::string& type, const std::string& robotFilePath,
                                  int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("ScaraRRR %s / %s  - Kinematic Data: ", robotName.c_str(), robotType.c_str());

    ScaraArm::SetInitDefaults(this);

    ReadIniFile(robotFilePath);

    log.add("Nr of joints: ", nrRobotJoints + nrExternalJoints);
    LogJointData(nrRobotJoints, false);
    SetMinMaxValues(jointLimits);
    ScaraArm::LogLengths(hbase, distx1, radius1, radius2, radius3);
    log.add(" ");
    errorLogged = false;
}

void RobotKinematicSCARARRR::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    tinyxml2::XMLElement* robot = reader.Open(path);
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* kin = reader.Section("Kinematic", 54)) {
        reader.ReadFloat(kin, "hbase", &hbase);
        reader.ReadFloat(kin, "distx1", &distx1);
        reader.ReadFloat(kin, "h1", &h1);
        reader.ReadFloat(kin, "h2", &h2);
        reader.ReadFloat(kin, "h3", &h3);
        reader.ReadFloat(kin, "radius1", &radius1);
        reader.ReadFloat(kin, "radius2", &radius2);
        reader.ReadFloat(kin, "radius3", &radius3);
    }
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, nrRobotJoints, jointLimits);
    }
    ReadIniFileVelocities(robot);
    if (tinyxml2::XMLElement* config = reader.Section("ManufacturerJointConfig", 58)) {
        reader.ReadJointConfig(config, nrRobotJoints, &zOffset, brandTrafoJointOffsets, brandTrafoJointDirections);
    }
}

void RobotKinematicSCARARRR::ForwardKin(const float* q, Matrix44* out) const
{
    const Matrix44 first = ArmTransforms::RotZ(q[0], distx1, 0.0f, hbase);
    const Matrix44 second = ArmTransforms::RotZ(q[1], radius1, 0.0f, h1);
    const Matrix44 third = ArmTransforms::RotZ(q[2], radius2, 0.0f, h2);
    const Matrix44 last = ArmTransforms::RotY(90.0, radius3, 0.0f, h3);
    *out = tool.toolFrame * last * third * second * first;
}

void RobotKinematicSCARARRR::SetJoints(const float* user, bool check)
{
    float q[9];
    ToInternal(user, q);
    if (check) {
        CheckJoints(q);
    }
    Matrix44 newPose;
    ForwardKin(q, &newPose);
    AddLinearAxisPositionOffset(q, newPose);
    if (check) {
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());
    }
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = q[i];
    }
    pose = newPose;
    elbowNegative = JointTurns::WrapHalfTurn(q[1]) < 0.0;
}

void RobotKinematicSCARARRR::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float result[9] = {};
    Matrix44 local = target;
    SubtractLinearAxisPositionOffset(callerJoints, local);
    InverseKin(tool.toolFrameInverse * local, result);
    for (int i = 6; i < maxJoints; ++i) {
        result[i] = callerJoints[i];
    }
    CheckJoints(result);
    // The arm reaches neither every height nor every orientation: keep what it really reaches.
    Matrix44 reached;
    ForwardKin(result, &reached);
    AddLinearAxisPositionOffset(result, reached);
    pose = reached;
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = result[i];
    }
    errorLogged = false;
}

void RobotKinematicSCARARRR::InverseKin(Matrix44 g, float* out)
{
    const double wx = g(0, 3) - static_cast<double>(radius3) * g(0, 2);
    const double wy = g(1, 3) - static_cast<double>(radius3) * g(1, 2);
    const double wz = g(2, 3) - static_cast<double>(radius3) * g(2, 2);
    const double fixedHeight = static_cast<double>(hbase) + h1 + h2 + h3;
    // Written so that a height that is not a number fails as well.
    if (!(std::fabs(wz - fixedHeight) <= heightTolerance)) {
        ScaraArm::FailOutOfReach(&errorLogged);
    }
    double j1 = 0.0;
    double j2 = 0.0;
    if (!ScaraArm::SolveTwoLinks(wx, wy, distx1, radius1, radius2, elbowNegative, &j1, &j2)) {
        ScaraArm::FailOutOfReach(&errorLogged);
    }
    // Direction of the last link from the flange z axis (see the RRLR kind).
    const double tau = std::atan2(static_cast<double>(g(1, 2)), static_cast<double>(g(0, 2))) * ScaraArm::radToDegWide;
    float limits[9][2];
    GetInternalLimits(limits);
    out[0] = JointTurns::IntoJointRange(j1, limits[0][0], limits[0][1], joints[0]);
    out[1] = JointTurns::IntoJointRange(j2, limits[1][0], limits[1][1], joints[1]);
    const double j3 = ScaraArm::WrapTool(tau - out[0] - out[1]);
    out[2] = JointTurns::IntoJointRange(j3, limits[2][0], limits[2][1], joints[2]);
}
