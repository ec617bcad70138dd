#include "kinematics/RobotKinematicSCARARRLR.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/LogSingleton.h"
#include "foundation/XmlBoolean.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/JointTurns.h"
#include "kinematics/RobotIniReader.h"
#include "kinematics/ScaraArm.h"

using DataTypes::Matrix44;

RobotKinematicSCARARRLR::RobotKinematicSCARARRLR()
{
    kinematicType = "RobotKinematicSCARARRLR";
    nrRobotJoints = 4;
    const float start[9] = {100, 30, -40, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = start[i];
        brandTrafoJointOffsets[i] = 0.0f;
        brandTrafoJointDirections[i] = 1.0f;
    }
    brandTrafoJointOffsets[2] = 90.0f;
}

void RobotKinematicSCARARRLR::clone(const RobotKinematic* source)
{
    RobotKinematic::clone(source);
    const auto* src = dynamic_cast<const RobotKinematicSCARARRLR*>(source);
    if (src == nullptr || src == this) {
        return;
    }
    hbase = src->hbase;
    distx1 = src->distx1;
    radius1 = src->radius1;
    radius2 = src->radius2;
    radius3 = src->radius3;
    elbowNegative = src->elbowNegative;
    fourthAxis = src->fourthAxis;
    errorLogged = src->errorLogged;
}

RobotKinematic* RobotKinematicSCARARRLR::clone()
{
    auto* copy = new RobotKinematicSCARARRLR();
    copy->clone(this);
    return copy;
}

void RobotKinematicSCARARRLR::Init(const std::string& name, const std::string& type, const std::string& robotFilePath,
                                   int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("ScaraRRLR %s / %s  - Kinematic Data: ", robotName.c_str(), robotType.c_str());

    ScaraArm::SetInitDefaults(this);

    ReadIniFile(robotFilePath);

    log.add("Nr of joints: ", nrRobotJoints + nrExternalJoints);
    LogJointData(nrRobotJoints, false);
    SetMinMaxValues(jointLimits);
    ScaraArm::LogLengths(hbase, distx1, radius1, radius2, radius3);
    log.add(" ");
    errorLogged = false;
}

void RobotKinematicSCARARRLR::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    tinyxml2::XMLElement* robot = reader.Open(path);
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* kin = reader.Section("Kinematic", 54)) {
        reader.ReadFloat(kin, "hbase", &hbase);
        reader.ReadFloat(kin, "distx1", &distx1);
        reader.ReadFloat(kin, "radius1", &radius1);
        reader.ReadFloat(kin, "radius2", &radius2);
        reader.ReadFloat(kin, "radius3", &radius3);
        DataTypes::QueryXmlBoolAttribute(kin, "FourthAxis", &fourthAxis);
    }
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, nrRobotJoints, jointLimits);
    }
    ReadIniFileVelocities(robot);
    if (tinyxml2::XMLElement* config = reader.Section("ManufacturerJointConfig", 58)) {
        reader.ReadJointConfig(config, nrRobotJoints, &zOffset, brandTrafoJointOffsets, brandTrafoJointDirections);
    }
}

void RobotKinematicSCARARRLR::ForwardKin(const float* q, Matrix44* out) const
{
    const Matrix44 first = ArmTransforms::RotZ(q[1], distx1, 0.0f, hbase + q[0]);
    const Matrix44 second = ArmTransforms::RotZ(q[2], radius1, 0.0f, 0.0f);
    Matrix44 rest;
    if (fourthAxis) {
        rest = ArmTransforms::RotY(90.0, radius3, 0.0f, 0.0f) * ArmTransforms::RotZ(q[3], radius2, 0.0f, 0.0f);
    } else {
        rest = ArmTransforms::RotY(90.0, radius2, 0.0f, 0.0f);
    }
    *out = tool.toolFrame * rest * second * first;
}

void RobotKinematicSCARARRLR::SetJoints(const float* user, bool check)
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
    // The branch is geometric: a bend of 200 degrees is one of -160.
    elbowNegative = JointTurns::WrapHalfTurn(q[2]) < 0.0;
}

void RobotKinematicSCARARRLR::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float result[9] = {};
    Matrix44 local = target;
    SubtractLinearAxisPositionOffset(callerJoints, local);
    InverseKin(local, result);
    for (int i = 6; i < maxJoints; ++i) {
        result[i] = callerJoints[i];
    }
    CheckJoints(result);
    pose = target;
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = result[i];
    }
    errorLogged = false;
}

void RobotKinematicSCARARRLR::InverseKin(Matrix44 target, float* out)
{
    const Matrix44 g = tool.toolFrameInverse * target;
    double wx = g(0, 3);
    double wy = g(1, 3);
    double wz = g(2, 3);
    double tau = 0.0;
    if (fourthAxis) {
        wx -= static_cast<double>(radius3) * g(0, 2);
        wy -= static_cast<double>(radius3) * g(1, 2);
        wz -= static_cast<double>(radius3) * g(2, 2);
        // The direction of the last link is the flange z axis itself; taken from the axis rather
        // than from flange minus wrist point, it also holds for a last link of length 0.
        tau = std::atan2(static_cast<double>(g(1, 2)), static_cast<double>(g(0, 2))) * ScaraArm::radToDegWide;
    }
    double j2 = 0.0;
    double j3 = 0.0;
    if (!ScaraArm::SolveTwoLinks(wx, wy, distx1, radius1, radius2, elbowNegative, &j2, &j3)) {
        ScaraArm::FailOutOfReach(&errorLogged);
    }
    float limits[9][2];
    GetInternalLimits(limits);
    out[0] = static_cast<float>(wz - hbase);
    out[1] = JointTurns::IntoJointRange(j2, limits[1][0], limits[1][1], joints[1]);
    out[2] = JointTurns::IntoJointRange(j3, limits[2][0], limits[2][1], joints[2]);
    if (fourthAxis) {
        const double j4 = ScaraArm::WrapTool(tau - out[1] - out[2]);
        out[3] = JointTurns::IntoJointRange(j4, limits[3][0], limits[3][1], joints[3]);
    } else {
        out[3] = 0.0f;
    }
}
