#include "kinematics/RobotKinematicCartesian2AxisLine.h"

#include <tinyxml2.h>

#include <cstdio>

#include "foundation/LogSingleton.h"
#include "kinematics/CartesianAxes.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {
constexpr const char* kClassName = "RobotKinematicCartesian2AxisLine";
}

const std::string RobotKinematicCartesian2AxisLine::KIN_TYPE_CONSTANT = kClassName;

RobotKinematicCartesian2AxisLine::RobotKinematicCartesian2AxisLine()
{
    kinematicType = kClassName;
    nrRobotJoints = 2;
    CartesianAxes::SetConstructorDefaults(this);
}

void RobotKinematicCartesian2AxisLine::clone(const RobotKinematic* source)
{
    RobotKinematic::clone(source);
    const auto* src = dynamic_cast<const RobotKinematicCartesian2AxisLine*>(source);
    if (src == nullptr || src == this) {
        return;
    }
    lx = src->lx;
    ly = src->ly;
    lz = src->lz;
    dirA1 = src->dirA1;
    dirA2 = src->dirA2;
    axisMatrix = src->axisMatrix;
    axisMatrixInverse = src->axisMatrixInverse;
    baseOffset = src->baseOffset;
}

RobotKinematic* RobotKinematicCartesian2AxisLine::clone()
{
    auto* copy = new RobotKinematicCartesian2AxisLine();
    copy->clone(this);
    return copy;
}

void RobotKinematicCartesian2AxisLine::Init(const std::string& name, const std::string& type,
                                            const std::string& robotFilePath, int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("RKCartesian %s / %s  - Kinematic Data: ", robotName.c_str(), robotType.c_str());

    ReadIniFile(robotFilePath);
    CartesianAxes::BuildAxisMatrices(dirA1, dirA2, Vector3(0, 1, 0), &axisMatrix, &axisMatrixInverse, kinematicType);

    CartesianAxes::LogAxis(1, dirA1, lx);
    CartesianAxes::LogAxis(2, dirA2, ly);
    CartesianAxes::LogJoints(nrRobotJoints, nrExternalJoints, jointLimits, maxJointVelocities, maxJointAccelerations,
                             brandTrafoJointOffsets, brandTrafoJointDirections);
    SetMinMaxValues(jointLimits);
    log.add(" ");
}

void RobotKinematicCartesian2AxisLine::ReadIniFile(const std::string& path)
{
    // This kind names the file it cannot find with the family's short name.
    if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        LogSingleton::instance().addError("RobotKinematicCartesian: could not find robot ini file: " + path);
        RobotIniReader::SetSeriousFailure("51 Robot Ini not found");
        return;
    }
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    tinyxml2::XMLElement* robot = reader.Open(path);
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* kin = reader.Section("Kinematic", 54)) {
        reader.ReadFloat(kin, "xOffset", &baseOffset.x);
        reader.ReadFloat(kin, "yOffset", &baseOffset.y);
        reader.ReadFloat(kin, "zOffset", &baseOffset.z);
        reader.ReadFloat(kin, "lx", &lx);
        reader.ReadFloat(kin, "ly", &ly);
        reader.ReadFloat(kin, "lz", &lz);
        CartesianAxes::ReadDirection(kin, "dirA1", &dirA1, kinematicType);
        CartesianAxes::ReadDirection(kin, "dirA2", &dirA2, kinematicType);
    }
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, 2, jointLimits);
    }
    ReadIniFileVelocities(robot);
}

Matrix44 RobotKinematicCartesian2AxisLine::Flange(const float* q) const
{
    Matrix44 flange;
    flange(1, 1) = -1.0f;
    flange(2, 2) = -1.0f;
    flange.SetTranslation((dirA1 * q[0] + baseOffset) + dirA2 * q[1]);
    return flange;
}

void RobotKinematicCartesian2AxisLine::SetJoints(const float* user, bool check)
{
    float q[9];
    ToInternal(user, q);
    if (check) {
        CheckJoints(q);
    }
    const Matrix44 flange = Flange(q);
    if (check) {
        // Flange against flange (see the three-axis kind).
        CheckVirtualBox(flange.GetTranslation(), Flange(joints).GetTranslation());
    }
    Matrix44 newPose = tool.toolFrame * flange;
    AddLinearAxisPositionOffset(q, newPose);
    for (int i = 0; i < nrRobotJoints; ++i) {
        joints[i] = q[i];
    }
    for (int i = 6; i < maxJoints; ++i) {
        joints[i] = q[i];
    }
    pose = newPose;
}

void RobotKinematicCartesian2AxisLine::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float q[9] = {};
    Matrix44 flange = tool.toolFrameInverse * target;
    SubtractLinearAxisPositionOffset(callerJoints, flange);
    Vector3 v = flange.GetTranslation() - baseOffset;
    v.y = 0.0f - baseOffset.y;  // the flange stays in its plane; the fixed third column takes any y
    const Vector3 axes = axisMatrixInverse * v;
    q[0] = axes.x;
    q[1] = axes.y;
    for (int i = 6; i < maxJoints; ++i) {
        q[i] = callerJoints[i];
    }
    CheckJoints(q);
    // The pose the gantry really reaches: in its plane, with its fixed orientation.
    Matrix44 reached = tool.toolFrame * Flange(q);
    AddLinearAxisPositionOffset(q, reached);
    pose = reached;
    for (int i = 0; i < nrRobotJoints; ++i) {
        joints[i] = q[i];
    }
    for (int i = 6; i < maxJoints; ++i) {
        joints[i] = q[i];
    }
}

void RobotKinematicCartesian2AxisLine::UpdateConfigurationFile(tinyxml2::XMLDocument* /*doc*/,
                                                               tinyxml2::XMLElement* robot)
{
    float limits[9][2];
    GetInternalLimits(limits);
    CartesianAxes::WriteLimits(robot, limits, 2, kinematicType);
}
