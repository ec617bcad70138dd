#include "kinematics/RobotKinematicSCARALRRR.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/XmlBoolean.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;

RobotKinematicSCARALRRR::RobotKinematicSCARALRRR()
    : ScaraArm("RobotKinematicSCARALRRR", 4, "ScaraLRRR", /*elbowJoint*/ 2, /*keepsReachedPose*/ false)
{
}

RobotKinematic* RobotKinematicSCARALRRR::clone() const
{
    return new RobotKinematicSCARALRRR(*this);
}

void RobotKinematicSCARALRRR::ReadKinematic(const RobotIniReader& reader, const tinyxml2::XMLElement* kin)
{
    reader.ReadFloat(kin, "hbase", &hbase);
    reader.ReadFloat(kin, "distx1", &distx1);
    reader.ReadFloat(kin, "radius1", &radius1);
    reader.ReadFloat(kin, "radius2", &radius2);
    reader.ReadFloat(kin, "radius3", &radius3);
    reader.ReadFloat(kin, "distz1", &distz1);
    reader.ReadFloat(kin, "distz2", &distz2);
    reader.ReadFloat(kin, "distz3", &distz3);
    DataTypes::QueryXmlBoolAttribute(kin, "FourthAxis", &fourthAxis);
}

void RobotKinematicSCARALRRR::ForwardKin(const float* q, Matrix44* out) const
{
    const Matrix44 first = ArmTransforms::RotZ(q[1], distx1, 0.0f, hbase + q[0]);
    const Matrix44 second = ArmTransforms::RotZ(q[2], radius1, 0.0f, distz1);
    Matrix44 rest;
    if (fourthAxis) {
        rest = ArmTransforms::RotZ(180.0) * ArmTransforms::RotY(180.0, radius3, 0.0f, distz3) *
               ArmTransforms::RotZ(q[3], radius2, 0.0f, distz2);
    } else {
        rest = ArmTransforms::RotY(-90.0) * ArmTransforms::RotZ(180.0) * ArmTransforms::RotY(90.0, radius2, 0.0f, distz2);
    }
    *out = tool.toolFrame * rest * second * first;
}

void RobotKinematicSCARALRRR::InverseKin(Matrix44 g, float* out)
{
    double wx = g(0, 3);
    double wy = g(1, 3);
    // The forward chain without the tool joint uses neither radius3 nor distz3, so neither enters here.
    double wz = g(2, 3) - static_cast<double>(distz1) - distz2;
    double tau = 0.0;
    if (fourthAxis) {
        // The last link lies along the flange x axis, distz3 above the joint-4 link: the axis of
        // joint 4 is the flange point less that link, and the x axis gives the link's direction.
        tau = std::atan2(static_cast<double>(g(1, 0)), static_cast<double>(g(0, 0)));
        wx -= static_cast<double>(radius3) * std::cos(tau);
        wy -= static_cast<double>(radius3) * std::sin(tau);
        wz -= distz3;
        tau *= radToDegWide;
    }
    SolveLiftedLinks(wx, wy, wz, tau, out);
}
