#include "kinematics/RobotKinematic3AxisPlane.h"

#include <cmath>

#include "kinematics/ArmInverseErrors.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/JointTurns.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;
using RT = ArmTransforms;

RobotKinematic3AxisPlane::RobotKinematic3AxisPlane()
    : PlaneArm({"RobotKinematic3AxisPlane", 3, "RK3AxisPlane", 1, false, false})
{
}

RobotKinematic* RobotKinematic3AxisPlane::clone() const
{
    return new RobotKinematic3AxisPlane(*this);
}

void RobotKinematic3AxisPlane::SetKindDefaults()
{
    for (int i = 0; i < maxJoints; ++i) {
        maxJointAccelerationIncs[i] = 100.0f;
    }
    const float limits[3][2] = {{-150.0f, 150.0f}, {-40.0f, 60.0f}, {-120.0f, 140.0f}};
    for (int i = 0; i < 3; ++i) {
        jointLimits[i][0] = limits[i][0];
        jointLimits[i][1] = limits[i][1];
    }
}

bool RobotKinematic3AxisPlane::WristInFront(const float*) const
{
    return wristPoint.x >= 0.0f;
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
    AcceptSolution(target, result, callerJoints, nrRobotJoints);
    errorLogged = false;
}

void RobotKinematic3AxisPlane::InverseKin(Matrix44 target, float* out)
{
    const Matrix44 flange = tool.toolFrameInverse * target;
    ComputeA1toA3(flange, out);
    out[2] = WristPitch(flange, out);
    JointTurns::FitIntoLimits(*this, out, nrRobotJoints);
}

void RobotKinematic3AxisPlane::ComputeA1toA3(Matrix44 f, float* out)
{
    const Vector3 w = WristOf(f);
    const float wx = w.x;
    const float wy = w.y;
    const float wz = w.z;

    if (std::fabs(wy) > planeTolerance) {
        ArmInverseErrors::OutOfReach(&errorLogged);
    }
    wristPoint = w;
    if (std::fabs(wx) < center && std::fabs(wy) < center) {
        ArmInverseErrors::CenterAxis(&errorLogged, wx, wy, center);
    }
    // The side comes from the target: a wrist point behind the base axis is solved mirrored.
    // Taking it from the last SetJoints would solve such a target as its own mirror image.
    const bool targetFront = wx >= 0.0f;
    // elbowUp is the branch on the side of the last SetJoints. The arm reaches the other side over
    // the top, with its elbow joint keeping its sign, which there is the other branch.
    const bool up = targetFront == front ? elbowUp : !elbowUp;
    double j1 = 0.0;
    double j2 = 0.0;
    SolveShoulderElbow(wx, wy, wz, up, &j1, &j2);
    if (!targetFront) {
        j1 = -j1;
        j2 = -j2;
    }
    out[0] = static_cast<float>(JointTurns::WrapHalfTurn(j1));
    out[1] = static_cast<float>(j2);
}
