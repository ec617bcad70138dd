/*
 * Computes the flange pose of an arm with three rotary joints, and the joints from a pose. With no
 * lift the height is a fixed sum, so the inverse tests it first, then solves joints 1 and 2 in the
 * horizontal plane and gives joint 3 the rest of the wanted direction.
 */
#include "kinematics/RobotKinematicSCARARRR.h"

#include <tinyxml2.h>

#include <cmath>

#include "kinematics/ArmTransforms.h"
#include "kinematics/JointTurns.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;

RobotKinematicSCARARRR::RobotKinematicSCARARRR()
    // The arm reaches neither every height nor every orientation: SetPosition keeps what it really reaches.
    : ScaraArm("RobotKinematicSCARARRR", 3, "ScaraRRR", /*elbowJoint*/ 1, /*keepsReachedPose*/ true)
{
}

RobotKinematic* RobotKinematicSCARARRR::clone() const
{
    return new RobotKinematicSCARARRR(*this);
}

void RobotKinematicSCARARRR::ReadKinematic(const RobotIniReader& reader, const tinyxml2::XMLElement* kin)
{
    reader.ReadFloat(kin, "hbase", &hbase);
    reader.ReadFloat(kin, "distx1", &distx1);
    reader.ReadFloat(kin, "h1", &h1);
    reader.ReadFloat(kin, "h2", &h2);
    reader.ReadFloat(kin, "h3", &h3);
    reader.ReadFloat(kin, "radius1", &radius1);
    reader.ReadFloat(kin, "radius2", &radius2);
    reader.ReadFloat(kin, "radius3", &radius3);
}

void RobotKinematicSCARARRR::ForwardKin(const float* q, Matrix44* out) const
{
    const Matrix44 first = ArmTransforms::RotZ(q[0], distx1, 0.0f, hbase);
    const Matrix44 second = ArmTransforms::RotZ(q[1], radius1, 0.0f, h1);
    const Matrix44 third = ArmTransforms::RotZ(q[2], radius2, 0.0f, h2);
    const Matrix44 last = ArmTransforms::RotY(90.0, radius3, 0.0f, h3);
    *out = tool.toolFrame * last * third * second * first;
}

void RobotKinematicSCARARRR::InverseKin(Matrix44 g, float* out)
{
    const double wx = g(0, 3) - static_cast<double>(radius3) * g(0, 2);
    const double wy = g(1, 3) - static_cast<double>(radius3) * g(1, 2);
    const double wz = g(2, 3) - static_cast<double>(radius3) * g(2, 2);
    // The same four heights as in ForwardKin. With hbase 200, h1 10, h2 20 and h3 0 the sum is
    // 230, and a wz of 230.002 is refused because it is off by more than 0.001.
    const double fixedHeight = static_cast<double>(hbase) + h1 + h2 + h3;
    // Written so that a height that is not a number fails as well.
    if (!(std::fabs(wz - fixedHeight) <= heightTolerance)) {
        FailOutOfReach();
    }
    double j1 = 0.0;
    double j2 = 0.0;
    // Only x and y go in, as the height is already settled; elbowNegative picks one of the two
    // elbow positions. The code after both checks counts on FailOutOfReach not coming back.
    if (!SolveTwoLinks(wx, wy, distx1, radius1, radius2, elbowNegative, &j1, &j2)) {
        FailOutOfReach();
    }
    // Direction of the last link from the flange z axis (see the RRLR kind).
    const double tau = std::atan2(static_cast<double>(g(1, 2)), static_cast<double>(g(0, 2))) * radToDegWide;
    float limits[9][2];
    GetInternalLimits(limits);
    out[0] = JointTurns::IntoJointRange(j1, limits[0][0], limits[0][1], joints[0]);
    out[1] = JointTurns::IntoJointRange(j2, limits[1][0], limits[1][1], joints[1]);
    // Needs out[0] and out[1] to be set first: the three angles add up about the vertical, so
    // joint 3 must balance the values really returned, not j1 and j2. With tau 90, out[0] 30 and
    // out[1] 20 it gets 40.
    const double j3 = WrapTool(tau - out[0] - out[1]);
    out[2] = JointTurns::IntoJointRange(j3, limits[2][0], limits[2][1], joints[2]);
}
