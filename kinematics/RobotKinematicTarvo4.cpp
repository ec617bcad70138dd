#include "kinematics/RobotKinematicTarvo4.h"

#include <cmath>

#include "kinematics/ArmInverseErrors.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/JointTurns.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;
using RT = ArmTransforms;

RobotKinematicTarvo4::RobotKinematicTarvo4() : PlaneArm({"RobotKinematicTarvo4", 4, "RK4Axis", 2, true, true})
{
}

RobotKinematic* RobotKinematicTarvo4::clone() const
{
    return new RobotKinematicTarvo4(*this);
}

void RobotKinematicTarvo4::SetKindDefaults()
{
    joints[3] = 0.0f;
    const float limits[4][2] = {{-150.0f, 150.0f}, {-40.0f, 60.0f}, {-120.0f, 140.0f}, {-150.0f, 150.0f}};
    for (int i = 0; i < 4; ++i) {
        jointLimits[i][0] = limits[i][0];
        jointLimits[i][1] = limits[i][1];
    }
    for (int i = 6; i < maxJoints; ++i) {
        jointLimits[i][0] = -150.0f;
        jointLimits[i][1] = 150.0f;
    }
}

bool RobotKinematicTarvo4::WristInFront(const float* q) const
{
    return RT::InFrontOfBase(wristPoint, q[0]);
}

void RobotKinematicTarvo4::ForwardKinJ1toJ3(const float* q, Matrix44* out)
{
    // [Rz(j1) | lz0] . [Ry(j2) | lz1] . [Ry(j3) | lz2] . Trans(lz3); Matrix44 multiplies right to left.
    *out = RT::Trans(0.0f, 0.0f, lz3) * RT::RotY(q[2], 0.0f, 0.0f, lz2) * RT::RotY(q[1], 0.0f, 0.0f, lz1) *
           RT::RotZ(q[0], 0.0f, 0.0f, lz0);
    wristPoint = out->GetTranslation();
}

void RobotKinematicTarvo4::ForwardKinJ4toJ6(const float* q, Matrix44* out) const
{
    *out = RT::Trans(0.0f, 0.0f, lz4) * RT::RotY(q[3]);
}

void RobotKinematicTarvo4::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    Matrix44 p = target;
    const Vector3 shift = SubtractLinearAxisPositionOffset(callerJoints, p);
    Matrix44 flange = RT::ProjectIntoArmPlane(tool.toolFrameInverse * p);
    float result[9] = {};
    InverseKin(tool.toolFrame * flange, result);
    // The projection builds the flange's y axis from the direction of the flange position; behind
    // the base axis the arm's own y axis points the other way. Turn the stored orientation by 180
    // degrees about the flange axis there, so that it is the orientation the solution reaches
    // (joint 4 depends only on the flange axis, which stays).
    const double a1 = static_cast<double>(result[0]) * RT::degToRad;
    const double ySign = -std::sin(a1) * flange(0, 1) + std::cos(a1) * flange(1, 1);
    if (ySign < 0.0) {
        for (int r = 0; r < 3; ++r) {
            flange(r, 0) = -flange(r, 0);
            flange(r, 1) = -flange(r, 1);
        }
    }
    p = tool.toolFrame * flange;
    p(0, 3) += shift.x;
    p(1, 3) += shift.y;
    p(2, 3) += shift.z;
    // All nine slots, as the inverse gives them.
    AcceptSolution(p, result, callerJoints, maxRobotJoints);
    errorLogged = false;
}

void RobotKinematicTarvo4::InverseKin(Matrix44 target, float* out)
{
    const Matrix44 flange = tool.toolFrameInverse * target;
    float q[9] = {};
    ComputeA1toA3(flange, q);
    q[3] = WristPitch(flange, q);
    JointTurns::FitIntoLimits(*this, q, nrRobotJoints < maxRobotJoints ? nrRobotJoints : maxRobotJoints);
    for (int i = 0; i < nrRobotJoints && i < maxRobotJoints; ++i) {
        out[i] = q[i];
    }
}

void RobotKinematicTarvo4::ComputeA1toA3(Matrix44 f, float* out)
{
    const Vector3 w = WristOf(f);
    const float wx = w.x;
    const float wy = w.y;
    const float wz = w.z;

    if (std::fabs(wx) < center && std::fabs(wy) < center) {
        ArmInverseErrors::CenterAxis(&errorLogged, wx, wy, center);
    }
    const double a1 = std::atan2(static_cast<double>(wy), static_cast<double>(wx));
    double j2 = 0.0;
    double j3 = 0.0;
    SolveShoulderElbow(wx, wy, wz, elbowUp, &j2, &j3);
    JointTurns::StoreBaseShoulderElbow(a1 * radToDeg, j2, j3, front, out);
}
