/*
 * Computes the flange pose of a lifting arm from its joints and the joints from a pose. Both
 * directions describe the same chain of lift, two horizontal links and optional last link, so a
 * change to one needs the matching change in the other. The inverse first takes the last link off
 * the flange point and then leaves lift and link angles to SolveLiftedLinks.
 */
#include "kinematics/RobotKinematicSCARARRLR.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/XmlBoolean.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;

// elbowJoint counts from 0, so 2 means joint 3, the q[2] of the forward chain.
RobotKinematicSCARARRLR::RobotKinematicSCARARRLR()
    : ScaraArm("RobotKinematicSCARARRLR", 4, "ScaraRRLR", /*elbowJoint*/ 2, /*keepsReachedPose*/ false)
{
}

RobotKinematic* RobotKinematicSCARARRLR::clone() const
{
    return new RobotKinematicSCARARRLR(*this);
}

void RobotKinematicSCARARRLR::ReadKinematic(const RobotIniReader& reader, const tinyxml2::XMLElement* kin)
{
    reader.ReadFloat(kin, "hbase", &hbase);
    reader.ReadFloat(kin, "distx1", &distx1);
    reader.ReadFloat(kin, "radius1", &radius1);
    reader.ReadFloat(kin, "radius2", &radius2);
    reader.ReadFloat(kin, "radius3", &radius3);
    DataTypes::QueryXmlBoolAttribute(kin, "FourthAxis", &fourthAxis);
}

void RobotKinematicSCARARRLR::ForwardKin(const float* q, Matrix44* out) const
{
    // The lift simply adds to the base height: hbase 200 and q[0] 50 put the links at 250.
    const Matrix44 first = ArmTransforms::RotZ(q[1], distx1, 0.0f, hbase + q[0]);
    const Matrix44 second = ArmTransforms::RotZ(q[2], radius1, 0.0f, 0.0f);
    Matrix44 rest;
    if (fourthAxis) {
        rest = ArmTransforms::RotY(90.0, radius3, 0.0f, 0.0f) * ArmTransforms::RotZ(q[3], radius2, 0.0f, 0.0f);
    } else {
        // Without the fourth axis the chain ends at radius2, and neither q[3] nor radius3 is read.
        rest = ArmTransforms::RotY(90.0, radius2, 0.0f, 0.0f);
    }
    *out = tool.toolFrame * rest * second * first;
}

void RobotKinematicSCARARRLR::InverseKin(Matrix44 g, float* out)
{
    double wx = g(0, 3);
    double wy = g(1, 3);
    double wz = g(2, 3);
    double tau = 0.0;
    if (fourthAxis) {
        // Steps back from the flange along its z axis to the axis of joint 4. With radius3 100,
        // flange point (500, 200, 300) and z axis (0, 1, 0), this gives (500, 100, 300) and a tau
        // of 90 degrees.
        wx -= static_cast<double>(radius3) * g(0, 2);
        wy -= static_cast<double>(radius3) * g(1, 2);
        wz -= static_cast<double>(radius3) * g(2, 2);
        // The direction of the last link is the flange z axis itself; taken from the axis rather
        // than from flange minus wrist point, it also holds for a last link of length 0.
        tau = std::atan2(static_cast<double>(g(1, 2)), static_cast<double>(g(0, 2))) * radToDegWide;
    }
    SolveLiftedLinks(wx, wy, wz, tau, out);
}
