/*
 * Computes both directions of a planar robot whose two carriages slide on straight rails and hold
 * one platform joint on two equal rods. Going forward, the joint travels place the carriages CL
 * and CR, the circles of rod length around them are intersected, and the lower point leads to the
 * flange and the tool pose. Going back, the tool is taken off the target and each rail line is cut
 * with a circle around the platform joint. Both need PrepareKinematic first, which derives rail
 * ends, directions and branches from the dimensions.
 */
#include "kinematics/RobotKinematicDelta2Linear.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/LogSingleton.h"
#include "kinematics/CartesianAxes.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

RobotKinematicDelta2Linear::RobotKinematicDelta2Linear()
{
    kinematicType = "RobotKinematicDelta2Linear";
    nrRobotJoints = 2;
    // The gantries' limits, velocities and accelerations.
    CartesianAxes::SetConstructorDefaults(this);
    pose = Matrix44();
}

RobotKinematic* RobotKinematicDelta2Linear::clone() const
{
    return new RobotKinematicDelta2Linear(*this);
}

void RobotKinematicDelta2Linear::Init(const std::string& name, const std::string& type,
                                      const std::string& robotFilePath, int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("RKDelta2Linear %s / %s  - Kinematic Data: ", robotName.c_str(), robotType.c_str());

    pose(0, 0) = -1.0f;
    pose(1, 1) = 1.0f;
    pose(2, 2) = -1.0f;
    pose.SetTranslation(0.0f, 0.0f, 300.0f);

    ReadIniFile(robotFilePath);

    CartesianAxes::LogJoints(nrRobotJoints, nrExternalJoints, jointLimits, maxJointVelocities, maxJointAccelerations,
                             brandTrafoJointOffsets, brandTrafoJointDirections);
    SetMinMaxValues(jointLimits);
    // Must follow ReadIniFile: the rail vectors are derived from the dimensions once, here, and do
    // not follow a later change to them.
    PrepareKinematic();
    log.add(" ");
}

void RobotKinematicDelta2Linear::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    tinyxml2::XMLElement* robot = reader.Open(path);
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* kin = reader.Section("Kinematic", 54)) {
        reader.ReadFloat(kin, "mountZ", &mountZ);
        reader.ReadFloat(kin, "railLUX", &railLUX);
        reader.ReadFloat(kin, "railLUZ", &railLUZ);
        reader.ReadFloat(kin, "railLDX", &railLDX);
        reader.ReadFloat(kin, "railLDZ", &railLDZ);
        reader.ReadFloat(kin, "railRUX", &railRUX);
        reader.ReadFloat(kin, "railRUZ", &railRUZ);
        reader.ReadFloat(kin, "railRDX", &railRDX);
        reader.ReadFloat(kin, "railRDZ", &railRDZ);
        reader.ReadFloat(kin, "distStab", &distStab);
        reader.ReadFloat(kin, "connDepth", &connDepth);
        reader.ReadFloat(kin, "lengthJoint", &lengthJoint);
        reader.ReadFloat(kin, "tcpLeft", &tcpLeft);
        reader.ReadFloat(kin, "tcpRight", &tcpRight);
        reader.ReadFloat(kin, "tcpHeight", &tcpHeight);
    }
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, 2, jointLimits);
    }
    ReadIniFileVelocities(robot);
}

void RobotKinematicDelta2Linear::PrepareKinematic()
{
    // The x dimensions count outwards on both sides, hence the minus on the left, and the z
    // dimensions count down from mountZ. With the defaults LU is (-100, 0, 560) and LD is (-250,
    // 0, 710), so uL is (-0.707, 0, 0.707) and positive travel runs outwards and up.
    LU = Vector3(-railLUX, 0.0f, mountZ - railLUZ);
    RU = Vector3(railRUX, 0.0f, mountZ - railRUZ);
    LD = Vector3(-railLDX, 0.0f, mountZ - railLDZ);
    RD = Vector3(railRDX, 0.0f, mountZ - railRDZ);
    uL = LD - LU;
    uL.Normalize();
    uR = RD - RU;
    uR.Normalize();
    CL = LU;
    CR = RU;
    Vector3 o1;
    Vector3 o2;
    // Cleared first, so that a repeated call with rods too short to meet does not keep the
    // branches of earlier dimensions.
    branchL = 0;
    branchR = 0;
    if (FindCircleCircleIntersections(LU, lengthJoint, RU, lengthJoint, &o1, &o2) != 0) {
        // The lower point, as ForwardKin takes it. With the defaults it is (0, 0, 172.7), and the
        // share along each rail is about 345, so both branches become +1.
        const Vector3 home = o1.z < o2.z ? o1 : o2;
        branchL = HomeBranch(LU, uL, home, lengthJoint);
        branchR = HomeBranch(RU, uR, home, lengthJoint);
    }
}

int RobotKinematicDelta2Linear::HomeBranch(const Vector3& carriage, const Vector3& direction, const Vector3& joint,
                                           float rod)
{
    // The rod's share along the rail: positive beyond the foot of the perpendicular from the joint.
    const double along = (static_cast<double>(carriage.x) - joint.x) * direction.x +
                         (static_cast<double>(carriage.z) - joint.z) * direction.z;
    // Near the perpendicular the two carriage positions almost coincide and the sign would be
    // rounding noise; for a rod of 400 the band is 0.4 either way. The negated test also turns
    // values that are not numbers into 0.
    if (!(std::fabs(along) > 1e-3 * rod)) {
        return 0;
    }
    return along > 0.0 ? 1 : -1;
}

int RobotKinematicDelta2Linear::FindCircleCircleIntersections(Vector3 c0, float r0, Vector3 c1, float r1,
                                                              Vector3* o1, Vector3* o2) const
{
    *o1 = Vector3();
    *o2 = Vector3();
    const double dx = static_cast<double>(c1.x) - c0.x;
    const double dz = static_cast<double>(c1.z) - c0.z;
    const double d = std::sqrt(dx * dx + dz * dz);
    const double R0 = r0;
    const double R1 = r1;
    // Written as "not within" so that values that are not numbers find no point.
    if (!(d <= R0 + R1)) {
        return 0;
    }
    // One circle inside the other, or the same circle twice. This also keeps d above zero for the
    // divisions below.
    if (d < std::fabs(R0 - R1) || (R0 == R1 && d == 0.0)) {
        return 0;
    }
    // a is the distance from c0 along the centre line to the chord through both points, and h is
    // half that chord. Two rods of 400 with centres 200 apart give a = 100 and h = 387.3.
    const double a = (R0 * R0 - R1 * R1 + d * d) / (2.0 * d);
    const double hh = R0 * R0 - a * a;
    const double h = hh > 0.0 ? std::sqrt(hh) : 0.0;
    const double mx = c0.x + a * dx / d;
    const double mz = c0.z + a * dz / d;
    *o1 = Vector3(static_cast<float>(mx + h * dz / d), 0.0f, static_cast<float>(mz - h * dx / d));
    *o2 = Vector3(static_cast<float>(mx - h * dz / d), 0.0f, static_cast<float>(mz + h * dx / d));
    return d == R0 + R1 ? 1 : 2;
}

int RobotKinematicDelta2Linear::FindLineCircleIntersections(Vector3 c, float r, Vector3 p1, Vector3 p2, Vector3* o1,
                                                            Vector3* o2) const
{
    *o1 = Vector3();
    *o2 = Vector3();
    const double dx = static_cast<double>(p2.x) - p1.x;
    const double dz = static_cast<double>(p2.z) - p1.z;
    const double ex = static_cast<double>(p1.x) - c.x;
    const double ez = static_cast<double>(p1.z) - c.z;
    const double A = dx * dx + dz * dz;
    const double B = 2.0 * (dx * ex + dz * ez);
    const double C = ex * ex + ez * ez - static_cast<double>(r) * r;
    const double D = B * B - 4.0 * A * C;
    if (A <= 1e-7 || !(D >= 0.0)) {
        return 0;
    }
    // t is not held to 0..1, so a point beyond either rail end is returned too and becomes a
    // negative or overlong travel.
    auto at = [&](double t) {
        return Vector3(static_cast<float>(p1.x + t * dx), 0.0f, static_cast<float>(p1.z + t * dz));
    };
    if (D == 0.0) {
        *o1 = at(-B / (2.0 * A));
        return 1;
    }
    const double root = std::sqrt(D);
    *o1 = at((-B + root) / (2.0 * A));
    *o2 = at((-B - root) / (2.0 * A));
    return 2;
}

// Cuts the rail line with the circle of rod length around the platform joint and measures the
// chosen point from the rail's first end. With the default dimensions and a joint at (0, 0,
// 272.7), the left rail gives t = 0.488 on a length of 212.1, a travel of about 103.6.
float RobotKinematicDelta2Linear::RailTravel(const Vector3& joint, const Vector3& first, const Vector3& second,
                                             const Vector3& direction, int branch, int side) const
{
    Vector3 o1;
    Vector3 o2;
    const int found = FindLineCircleIntersections(joint, lengthJoint, first, second, &o1, &o2);
    if (found == 0) {
        throw notReachableText;
    }
    // Both points give the same platform position; the carriage keeps to the branch it has at the
    // first rail ends (o1 lies at the larger rail parameter). Where that is unknown: the higher
    // point, as the rods hang down from the carriages, or on a level rail the one on its own side.
    Vector3 chosen = o1;
    if (found == 2) {
        bool larger = true;
        if (branch != 0) {
            larger = branch > 0;
        } else if (second.z != first.z) {
            larger = second.z > first.z;
        } else {
            larger = (o1.x - o2.x) * static_cast<float>(side) >= 0.0f;
        }
        chosen = larger ? o1 : o2;
    }
    // Signed travel along the direction of positive travel, as the forward kinematics counts it.
    return (chosen.x - first.x) * direction.x + (chosen.z - first.z) * direction.z;
}

void RobotKinematicDelta2Linear::InverseKin(Matrix44 target, float* q)
{
    // Undoes ForwardKin in reverse order, tool first and then the platform offsets, so the two
    // must change together. With the defaults a flange at (10, 0, 152.7) gives the joint (0, 0,
    // 172.7) and both travels are 0.
    const Matrix44 flange = tool.toolFrameInverse * target;
    const Vector3 joint(flange(0, 3) - tcpLeft, flange(1, 3), flange(2, 3) + tcpHeight);
    q[0] = RailTravel(joint, LU, LD, uL, branchL, -1);
    q[1] = RailTravel(joint, RU, RD, uR, branchR, 1);
}

// Works from CL and CR, not from q, so the caller must have placed the carriages beforehand.
void RobotKinematicDelta2Linear::ForwardKin(const float* /*q*/, Matrix44* out)
{
    Vector3 o1;
    Vector3 o2;
    if (FindCircleCircleIntersections(CL, lengthJoint, CR, lengthJoint, &o1, &o2) == 0) {
        throw notReachableText;
    }
    const Vector3 x = o1.z < o2.z ? o1 : o2;
    Matrix44 m(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, -1), x);
    m(0, 3) += tcpLeft;
    m(2, 3) -= tcpHeight;
    m = tool.toolFrame * m;
    // Drops a y offset that the tool brings in. SetPosition accepts only a y of exactly 0, so a
    // pose made here passes that test.
    m(1, 3) = 0.0f;
    *out = m;
}

void RobotKinematicDelta2Linear::SetJoints(const float* user, bool check)
{
    float q[9];
    ToInternal(user, q);
    if (check) {
        CheckJoints(q);
    } else {
        RefuseNotFinite(q, 2);
    }
    CL = LU + uL * q[0];
    CR = RU + uR * q[1];
    Matrix44 m;
    ForwardKin(q, &m);
    RefuseNotFinitePose(m);
    if (check) {
        CheckVirtualBox(m.GetTranslation(), pose.GetTranslation());
    }
    // Joints and pose are stored last, so a throw further up leaves the previous pair in place.
    StoreJoints(q);
    pose = m;
}

void RobotKinematicDelta2Linear::SetPosition(Matrix44 target, float* callerJoints)
{
    // The comparison is exact: even a tiny y left by rounding is refused, and so is a y that is
    // not a number.
    if (target(1, 3) != 0.0f) {
        throw noYMotionText;
    }
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float q[9] = {};
    InverseKin(target, q);
    // Slots 0 to 3, as the linear delta stores them.
    AcceptSolution(target, q, callerJoints, 4);
}
