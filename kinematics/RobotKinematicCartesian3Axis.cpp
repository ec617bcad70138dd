#include "kinematics/RobotKinematicCartesian3Axis.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/LogSingleton.h"
#include "foundation/XmlBoolean.h"
#include "kinematics/CartesianAxes.h"
#include "kinematics/JointTurns.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {
constexpr const char* kClassName = "RobotKinematicCartesian3Axis";
constexpr double kRadToDeg = static_cast<double>(57.29578f);
}

const std::string RobotKinematicCartesian3Axis::KIN_TYPE_CONSTANT = kClassName;

RobotKinematicCartesian3Axis::RobotKinematicCartesian3Axis()
{
    // The literal, not KIN_TYPE_CONSTANT: an object built during static initialisation must not
    // depend on the order in which translation units are initialised.
    kinematicType = kClassName;
    nrRobotJoints = 3;
    CartesianAxes::SetConstructorDefaults(this);
}

void RobotKinematicCartesian3Axis::clone(const RobotKinematic* source)
{
    RobotKinematic::clone(source);
    const auto* src = dynamic_cast<const RobotKinematicCartesian3Axis*>(source);
    if (src == nullptr || src == this) {
        return;
    }
    lx = src->lx;
    ly = src->ly;
    lz = src->lz;
    dirA1 = src->dirA1;
    dirA2 = src->dirA2;
    dirA3 = src->dirA3;
    axisMatrix = src->axisMatrix;
    axisMatrixInverse = src->axisMatrixInverse;
    baseOffset = src->baseOffset;
    fourthAxis = src->fourthAxis;
}

RobotKinematic* RobotKinematicCartesian3Axis::clone()
{
    auto* copy = new RobotKinematicCartesian3Axis();
    copy->clone(this);
    return copy;
}

void RobotKinematicCartesian3Axis::Init(const std::string& name, const std::string& type,
                                        const std::string& robotFilePath, int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("RKCartesian %s / %s  - Kinematic Data: ", robotName.c_str(), robotType.c_str());

    ReadIniFile(robotFilePath);
    CartesianAxes::BuildAxisMatrices(dirA1, dirA2, dirA3, &axisMatrix, &axisMatrixInverse, kinematicType);

    CartesianAxes::LogAxis(1, dirA1, lx);
    CartesianAxes::LogAxis(2, dirA2, ly);
    CartesianAxes::LogAxis(3, dirA3, lz);
    log.addFormat("   Offset: %.1lf, %.1lf, %.1lf", static_cast<double>(baseOffset.x),
                  static_cast<double>(baseOffset.y), static_cast<double>(baseOffset.z));
    log.add(fourthAxis ? "Fourth Axis is available" : "Fourth Axis is NOT available");
    CartesianAxes::LogJoints(nrRobotJoints, nrExternalJoints, jointLimits, maxJointVelocities, maxJointAccelerations,
                             brandTrafoJointOffsets, brandTrafoJointDirections);
    SetMinMaxValues(jointLimits);
    log.add(" ");
}

void RobotKinematicCartesian3Axis::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    tinyxml2::XMLElement* robot = reader.Open(path);
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* kin = reader.Section("Kinematic", 54)) {
        if (DataTypes::QueryXmlBoolAttribute(kin, "FourthAxis", &fourthAxis) == tinyxml2::XML_SUCCESS) {
            nrRobotJoints = fourthAxis ? 4 : 3;
        }
        reader.ReadFloat(kin, "lx", &lx);
        reader.ReadFloat(kin, "ly", &ly);
        reader.ReadFloat(kin, "lz", &lz);
        reader.ReadFloat(kin, "xOffset", &baseOffset.x);
        reader.ReadFloat(kin, "yOffset", &baseOffset.y);
        reader.ReadFloat(kin, "zOffset", &baseOffset.z);
        CartesianAxes::ReadDirection(kin, "dirA1", &dirA1, kinematicType);
        CartesianAxes::ReadDirection(kin, "dirA2", &dirA2, kinematicType);
        CartesianAxes::ReadDirection(kin, "dirA3", &dirA3, kinematicType);
    }
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, fourthAxis ? 4 : 3, jointLimits);
    }
    ReadIniFileVelocities(robot);
}

Matrix44 RobotKinematicCartesian3Axis::Flange(const float* q) const
{
    Matrix44 flange;
    if (fourthAxis) {
        flange = CartesianAxes::FourthAxisRotation(q[3]);
    } else {
        flange(1, 1) = -1.0f;
        flange(2, 2) = -1.0f;
    }
    flange.SetTranslation(((dirA1 * q[0] + baseOffset) + dirA2 * q[1]) + dirA3 * q[2]);
    return flange;
}

void RobotKinematicCartesian3Axis::SetJoints(const float* user, bool check)
{
    float q[9];
    ToInternal(user, q);
    if (check) {
        CheckJoints(q);
    }
    const Matrix44 flange = Flange(q);
    if (check) {
        // The box guards the flange here; it is compared with where the flange was, not with the
        // tool centre point, so that a mounted tool does not falsify the direction of motion.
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

void RobotKinematicCartesian3Axis::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float q[9] = {};
    Matrix44 flange = tool.toolFrameInverse * target;
    SubtractLinearAxisPositionOffset(callerJoints, flange);
    const Vector3 v = flange.GetTranslation() - baseOffset;
    const Vector3 axes = axisMatrixInverse * v;
    q[0] = axes.x;
    q[1] = axes.y;
    q[2] = axes.z;
    if (fourthAxis) {
        // From the flange, not the target: a tool turned about z must not turn the axis with it.
        const double q4 = std::atan2(static_cast<double>(flange(1, 0)), static_cast<double>(flange(0, 0))) *
                          kRadToDeg;
        float limits[9][2];
        GetInternalLimits(limits);
        q[3] = JointTurns::IntoJointRange(q4, limits[3][0], limits[3][1], joints[3]);
    }
    for (int i = 6; i < maxJoints; ++i) {
        q[i] = callerJoints[i];
    }
    CheckJoints(q);
    // What the gantry really reaches: its orientation is fixed but for the fourth axis.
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

void RobotKinematicCartesian3Axis::UpdateConfigurationFile(tinyxml2::XMLDocument* /*doc*/,
                                                           tinyxml2::XMLElement* robot)
{
    float limits[9][2];
    GetInternalLimits(limits);
    CartesianAxes::WriteLimits(robot, limits, fourthAxis ? 4 : 3, kinematicType);
}
