#include "kinematics/RobotKinematic3AxisPlane.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/LogSingleton.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/JointTurns.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;
using RT = ArmTransforms;

namespace {
constexpr double kRadToDeg = 57.29578;
} // namespace

RobotKinematic3AxisPlane::RobotKinematic3AxisPlane()
{
    kinematicType = "RobotKinematic3AxisPlane";
    nrRobotJoints = 3;
    const float start[9] = {10, 10, 10, 10, 0, 0, 0, 0, 0};
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = start[i];
    }
    planeTolerance = 0.01f;
    wristPoint = Vector3();
}

void RobotKinematic3AxisPlane::clone(const RobotKinematic* source)
{
    RobotKinematic::clone(source);
    const RobotKinematic3AxisPlane* arm = dynamic_cast<const RobotKinematic3AxisPlane*>(source);
    if (arm == nullptr || arm == this) {
        return;
    }
    lz0 = arm->lz0;
    lz1 = arm->lz1;
    lz2 = arm->lz2;
    lz3 = arm->lz3;
    lz4 = arm->lz4;
    center = arm->center;
    ellbow = arm->ellbow;
    wristPoint = arm->wristPoint;
    elbowUp = arm->elbowUp;
    front = arm->front;
    errorLogged = arm->errorLogged;
}

RobotKinematic* RobotKinematic3AxisPlane::clone()
{
    RobotKinematic3AxisPlane* copy = new RobotKinematic3AxisPlane();
    copy->clone(this);
    return copy;
}

void RobotKinematic3AxisPlane::Init(const std::string& name, const std::string& type,
                                    const std::string& robotFilePath, int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("RK3AxisPlane %s / %s  - Kinematic Data: ", robotName.c_str(), robotType.c_str());

    pose = Matrix44();
    pose.SetTranslation(0.0f, 0.0f, 300.0f);
    joints[0] = 0.0f;
    joints[1] = -20.0f;
    joints[2] = 110.0f;
    for (int i = 0; i < maxJoints; ++i) {
        maxJointVelocities[i] = 100.0f;
        maxJointAccelerations[i] = 100.0f;
        maxJointAccelerationIncs[i] = 100.0f;
    }
    maxAccLin = 1000.0;
    maxAccLinInc = 2000.0;
    const float limits[3][2] = {{-150.0f, 150.0f}, {-40.0f, 60.0f}, {-120.0f, 140.0f}};
    for (int i = 0; i < 3; ++i) {
        jointLimits[i][0] = limits[i][0];
        jointLimits[i][1] = limits[i][1];
    }
    lz0 = 158.0f;
    lz1 = 60.0f;
    lz2 = 190.0f;
    lz3 = 220.0f;
    lz4 = 46.0f;
    center = 5.0f;
    ellbow = 30.0f;
    elbowUp = true;
    front = true;
    errorLogged = false;

    ReadIniFile(robotFilePath);

    LogJointData(nrRobotJoints, false);
    SetMinMaxValues(jointLimits);

    log.addFormat("   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf", static_cast<double>(lz0),
                  static_cast<double>(lz1), static_cast<double>(lz2), static_cast<double>(lz3),
                  static_cast<double>(lz4));
    log.add(" ");
    errorLogged = false;
}

void RobotKinematic3AxisPlane::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason, "52 Robot Ini not valid");
    tinyxml2::XMLElement* robot = reader.Open(path);
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* kin = reader.Section("Kinematic", 54)) {
        reader.ReadFloat(kin, "lz0", &lz0);
        reader.ReadFloat(kin, "lz1", &lz1);
        reader.ReadFloat(kin, "lz2", &lz2);
        reader.ReadFloat(kin, "lz3", &lz3);
        reader.ReadFloat(kin, "lz4", &lz4);
    }
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, nrRobotJoints, jointLimits);
    }
    ReadIniFileVelocities(robot);
    if (tinyxml2::XMLElement* config = reader.Section("ManufacturerJointConfig", 58)) {
        // zOffset is read for the file's sake; this arm does not use it.
        reader.ReadJointConfig(config, nrRobotJoints, &zOffset, brandTrafoJointOffsets, brandTrafoJointDirections);
    }
    if (tinyxml2::XMLElement* singular = reader.Singularities()) {
        reader.ReadFloat(singular, "Center", &center);
        reader.ReadFloat(singular, "Ellbow", &ellbow);
    }
}

void RobotKinematic3AxisPlane::ForwardKinJ1toJ3(const float* q, Matrix44* out)
{
    // Trans(lz0) . [Ry(j1) | lz1] . [Ry(j2) | lz2] . Trans(lz3); Matrix44 multiplies right to left.
    *out = RT::Trans(0.0f, 0.0f, lz3) * RT::RotY(q[1], 0.0f, 0.0f, lz2) * RT::RotY(q[0], 0.0f, 0.0f, lz1) *
           RT::Trans(0.0f, 0.0f, lz0);
    wristPoint = out->GetTranslation();
}

void RobotKinematic3AxisPlane::ForwardKinJ4toJ6(const float* q, Matrix44* out) const
{
    *out = RT::Trans(0.0f, 0.0f, lz4) * RT::RotY(q[2]);
}

void RobotKinematic3AxisPlane::SetJoints(const float* user, bool check)
{
    float q[9];
    ToInternal(user, q);
    if (check) {
        CheckJoints(q);
    }
    Matrix44 chain13;
    Matrix44 chain46;
    ForwardKinJ1toJ3(q, &chain13);
    ForwardKinJ4toJ6(q, &chain46);
    Matrix44 newPose = tool.toolFrame * (chain46 * chain13);
    AddLinearAxisPositionOffset(q, newPose);
    if (check) {
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());
    }
    StoreJoints(q);
    pose = newPose;
    // The bend of the elbow, whichever turn of it the joint value counts.
    elbowUp = JointTurns::WrapHalfTurn(q[1]) >= 0.0;
    if (wristPoint.x >= 0.0f) {
        front = true;
    } else {
        front = false;
        elbowUp = !elbowUp;
    }
}

void RobotKinematic3AxisPlane::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    Matrix44 f = target;
    SubtractLinearAxisPositionOffset(callerJoints, f);
    f = tool.toolFrameInverse * f;
    f = RT::ProjectIntoArmPlane(f);
    f = tool.toolFrame * f;
    float result[9] = {};
    InverseKin(f, result);
    for (int i = 6; i < maxJoints; ++i) {
        result[i] = callerJoints[i];
    }
    CheckJoints(result);
    pose = target;
    StoreJoints(result);
    errorLogged = false;
}

void RobotKinematic3AxisPlane::InverseKin(Matrix44 target, float* out)
{
    const Matrix44 flange = tool.toolFrameInverse * target;
    ComputeA1toA3(flange, out);
    Matrix44 chain13;
    ForwardKinJ1toJ3(out, &chain13);
    const Matrix44 m = flange * Matrix44::inverse(chain13);
    out[2] = static_cast<float>(-std::atan2(-static_cast<double>(m(0, 2)), static_cast<double>(m(2, 2))) * kRadToDeg);
    JointTurns::FitIntoLimits(*this, out, nrRobotJoints);
}

void RobotKinematic3AxisPlane::ComputeA1toA3(Matrix44 f, float* out)
{
    LogSingleton& log = LogSingleton::instance();
    const float wx = f(0, 3) - lz4 * f(0, 2);
    const float wy = f(1, 3) - lz4 * f(1, 2);
    const float wz = f(2, 3) - lz4 * f(2, 2);

    if (std::fabs(wy) > planeTolerance) {
        if (!errorLogged) {
            log.add("InvKin: OutofReach");
            errorLogged = true;
        }
        throw KinOutOfReach;
    }
    wristPoint = Vector3(wx, wy, wz);
    if (std::fabs(wx) < center && std::fabs(wy) < center) {
        if (!errorLogged) {
            log.addFormat("Kinematic Error: too close to center axis! %.1lf %1.lf %1.lf", static_cast<double>(wx),
                          static_cast<double>(wy), static_cast<double>(center));
            errorLogged = true;
        }
        throw KinCenterSingularity;
    }
    const double r = std::sqrt(static_cast<double>(wx) * wx + static_cast<double>(wy) * wy);
    const double v = static_cast<double>(wz) - (static_cast<double>(lz0) + lz1);
    const double d = std::sqrt(r * r + v * v);
    if (static_cast<double>(lz2) + lz3 - ellbow < d) {
        if (!errorLogged) {
            log.add("InvKin: OutofReach");
            errorLogged = true;
        }
        throw KinOutOfReach;
    }
    const double upper = lz2;
    const double fore = lz3;
    const double beta = std::asin(v / d);
    const double alpha = std::acos((d * d - fore * fore + upper * upper) / (2.0 * d * upper));
    const double gamma = std::acos((fore * fore - d * d + upper * upper) / (2.0 * fore * upper));
    // The side comes from the target: a wrist point behind the base axis is solved mirrored.
    // Taking it from the last SetJoints would solve such a target as its own mirror image.
    const bool targetFront = wx >= 0.0f;
    // elbowUp is the branch on the side of the last SetJoints. The arm reaches the other side over
    // the top, with its elbow joint keeping its sign, which there is the other branch.
    const bool up = targetFront == front ? elbowUp : !elbowUp;
    double j1 = up ? 90.0 - (alpha + beta) * kRadToDeg : 90.0 + (alpha - beta) * kRadToDeg;
    double j2 = up ? 180.0 - gamma * kRadToDeg : gamma * kRadToDeg - 180.0;
    if (!targetFront) {
        j1 = -j1;
        j2 = -j2;
    }
    out[0] = static_cast<float>(JointTurns::WrapHalfTurn(j1));
    out[1] = static_cast<float>(j2);
}
