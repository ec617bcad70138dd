#include "kinematics/RobotKinematicCartesian.h"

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
constexpr double kRadToDeg = static_cast<double>(57.29578f);
}

RobotKinematicCartesian::RobotKinematicCartesian(const Layout& layout) : layout_(layout)
{
    // The kind's literal, not its KIN_TYPE_CONSTANT: an object built during static initialisation
    // must not depend on the order in which translation units are initialised.
    kinematicType = layout.className;
    nrRobotJoints = layout.axes;
    CartesianAxes::SetConstructorDefaults(this);
}

void RobotKinematicCartesian::Init(const std::string& name, const std::string& type,
                                   const std::string& robotFilePath, int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("%s %s / %s  - Kinematic Data: ", layout_.headline, robotName.c_str(), robotType.c_str());

    ReadIniFile(robotFilePath);
    Vector3 third = dirA3;
    if (layout_.axes == 2) {
        third = Vector3(0, 0, 0);
        third[static_cast<unsigned>(layout_.planeNormal)] = 1.0f;
    }
    CartesianAxes::BuildAxisMatrices(dirA1, dirA2, third, &axisMatrix, &axisMatrixInverse, kinematicType);

    CartesianAxes::LogAxis(1, dirA1, lx);
    CartesianAxes::LogAxis(2, dirA2, ly);
    if (layout_.axes == 3) {
        CartesianAxes::LogAxis(3, dirA3, lz);
        log.addFormat("   Offset: %.1lf, %.1lf, %.1lf", static_cast<double>(baseOffset.x),
                      static_cast<double>(baseOffset.y), static_cast<double>(baseOffset.z));
        log.add(fourthAxis ? "Fourth Axis is available" : "Fourth Axis is NOT available");
    }
    CartesianAxes::LogJoints(nrRobotJoints, nrExternalJoints, jointLimits, maxJointVelocities, maxJointAccelerations,
                             brandTrafoJointOffsets, brandTrafoJointDirections);
    SetMinMaxValues(jointLimits);
    log.add(" ");
}

void RobotKinematicCartesian::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    tinyxml2::XMLElement* robot = reader.Open(path);
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* kin = reader.Section("Kinematic", 54)) {
        // The two-axis kinds read the offsets before the lengths: the order shows when several
        // values are refused.
        if (layout_.axes == 3) {
            if (DataTypes::QueryXmlBoolAttribute(kin, "FourthAxis", &fourthAxis) == tinyxml2::XML_SUCCESS) {
                nrRobotJoints = fourthAxis ? 4 : 3;
            }
        } else {
            ReadOffsets(reader, kin);
        }
        reader.ReadFloat(kin, "lx", &lx);
        reader.ReadFloat(kin, "ly", &ly);
        reader.ReadFloat(kin, "lz", &lz);
        if (layout_.axes == 3) {
            ReadOffsets(reader, kin);
        }
        CartesianAxes::ReadDirection(kin, "dirA1", &dirA1, kinematicType);
        CartesianAxes::ReadDirection(kin, "dirA2", &dirA2, kinematicType);
        if (layout_.axes == 3) {
            CartesianAxes::ReadDirection(kin, "dirA3", &dirA3, kinematicType);
        }
    }
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, FileJoints(), jointLimits);
    }
    ReadIniFileVelocities(robot);
}

void RobotKinematicCartesian::ReadOffsets(const RobotIniReader& reader, const tinyxml2::XMLElement* kin)
{
    reader.ReadFloat(kin, "xOffset", &baseOffset.x);
    reader.ReadFloat(kin, "yOffset", &baseOffset.y);
    reader.ReadFloat(kin, "zOffset", &baseOffset.z);
}

Matrix44 RobotKinematicCartesian::Flange(const float* q) const
{
    Matrix44 flange;
    if (fourthAxis) {
        flange = CartesianAxes::FourthAxisRotation(q[3]);
    } else {
        flange(1, 1) = -1.0f;
        if (layout_.flangeDown) {
            flange(2, 2) = -1.0f;
        }
    }
    Vector3 position = (dirA1 * q[0] + baseOffset) + dirA2 * q[1];
    if (layout_.axes == 3) {
        position = position + dirA3 * q[2];
    }
    flange.SetTranslation(position);
    return flange;
}

void RobotKinematicCartesian::SetJoints(const float* user, bool check)
{
    float q[9];
    ToInternal(user, q);
    if (check) {
        CheckJoints(q);
    }
    const Matrix44 flange = Flange(q);
    RefuseNotFinitePose(flange);
    if (check) {
        // The box guards the flange here; it is compared with where the flange was, not with the
        // tool centre point, so that a mounted tool does not falsify the direction of motion.
        CheckVirtualBox(flange.GetTranslation(), Flange(joints).GetTranslation());
    }
    Matrix44 newPose = tool.toolFrame * flange;
    if (layout_.ridesExternalAxes) {
        AddLinearAxisPositionOffset(q, newPose);
    }
    RefuseNotFinitePose(newPose);
    StoreJoints(q);
    pose = newPose;
}

void RobotKinematicCartesian::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float q[9] = {};
    Matrix44 flange = tool.toolFrameInverse * target;
    if (layout_.ridesExternalAxes) {
        SubtractLinearAxisPositionOffset(callerJoints, flange);
    }
    Vector3 v = flange.GetTranslation() - baseOffset;
    if (layout_.axes == 2) {
        // The flange stays in its plane; the fixed normal column takes any offset along it.
        const auto normal = static_cast<unsigned>(layout_.planeNormal);
        v[normal] = 0.0f - baseOffset[normal];
    }
    const Vector3 axes = axisMatrixInverse * v;
    q[0] = axes.x;
    q[1] = axes.y;
    if (layout_.axes == 3) {
        q[2] = axes.z;
    }
    if (fourthAxis) {
        // From the flange, not the target: a tool turned about z must not turn the axis with it.
        const double q4 = std::atan2(static_cast<double>(flange(1, 0)), static_cast<double>(flange(0, 0))) *
                          kRadToDeg;
        float limits[9][2];
        GetInternalLimits(limits);
        q[3] = JointTurns::IntoJointRange(q4, limits[3][0], limits[3][1], joints[3]);
    }
    for (int i = maxRobotJoints; i < maxJoints; ++i) {
        q[i] = callerJoints[i];
    }
    CheckJoints(q);
    // What the gantry really reaches: its orientation is fixed but for the fourth axis, and a
    // two-axis kind stays in its plane.
    Matrix44 reached = tool.toolFrame * Flange(q);
    if (layout_.ridesExternalAxes) {
        AddLinearAxisPositionOffset(q, reached);
    }
    RefuseNotFinitePose(reached);
    pose = reached;
    StoreJoints(q);
}

void RobotKinematicCartesian::UpdateConfigurationFile(tinyxml2::XMLDocument* /*doc*/, tinyxml2::XMLElement* robot)
{
    float limits[9][2];
    GetInternalLimits(limits);
    CartesianAxes::WriteLimits(robot, limits, FileJoints(), kinematicType);
}
