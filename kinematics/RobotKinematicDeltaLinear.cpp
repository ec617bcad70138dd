/*
 * Solves a delta robot with three carriages on straight rails, set 120 degrees apart, in closed
 * form both ways. Going forward, SetJoints places the carriages and the flange is the lower common
 * point of three spheres around them, each shifted by its platform joint. Going back, the tool is
 * taken off the target and a quadratic for each rail gives the travel. The carriage array is
 * shared: both directions write it and ForwardKin reads it. PrepareKinematic must have built the
 * rail vectors from the dimensions before either direction is used.
 */
#include "kinematics/RobotKinematicDeltaLinear.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/LogSingleton.h"
#include "foundation/XmlBoolean.h"
#include "kinematics/CartesianAxes.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

constexpr double kRadToDeg = 57.29578;

// Double-precision point for the sphere intersections: the float centres lie some 600 mm out.
struct P3 {
    double x, y, z;
};

P3 ToP3(const Vector3& v) { return {v.x, v.y, v.z}; }
P3 Sub(const P3& a, const P3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
P3 Add(const P3& a, const P3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
P3 Scale(const P3& a, double f) { return {a.x * f, a.y * f, a.z * f}; }
double Dot(const P3& a, const P3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
P3 Cross(const P3& a, const P3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

} // namespace

RobotKinematicDeltaLinear::RobotKinematicDeltaLinear()
{
    kinematicType = "RobotKinematicDeltaLinear";
    nrRobotJoints = 3;
    // The gantries' limits, velocities and accelerations.
    CartesianAxes::SetConstructorDefaults(this);
    pose = Matrix44();
}

RobotKinematic* RobotKinematicDeltaLinear::clone() const
{
    return new RobotKinematicDeltaLinear(*this);
}

void RobotKinematicDeltaLinear::Init(const std::string& name, const std::string& type,
                                     const std::string& robotFilePath, int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("RKCartesian %s / %s  - Kinematic Data: ", robotName.c_str(), robotType.c_str());

    pose(0, 0) = -1.0f;
    pose(1, 1) = 1.0f;
    pose(2, 2) = -1.0f;
    pose.SetTranslation(0.0f, 0.0f, 300.0f);

    ReadIniFile(robotFilePath);

    log.add(fourthAxis ? "Fourth Axis is available" : "Fourth Axis is NOT available");
    CartesianAxes::LogJoints(nrRobotJoints, nrExternalJoints, jointLimits, maxJointVelocities, maxJointAccelerations,
                             brandTrafoJointOffsets, brandTrafoJointDirections);
    SetMinMaxValues(jointLimits);
    PrepareKinematic();
    log.add(" ");
}

void RobotKinematicDeltaLinear::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    tinyxml2::XMLElement* robot = reader.Open(path);
    if (robot == nullptr) {
        return;
    }
    if (tinyxml2::XMLElement* kin = reader.Section("Kinematic", 54)) {
        // Comes before the limits, because fourthAxis decides how many of them are read. Without a
        // readable attribute both fourthAxis and the joint count stay as they were.
        if (DataTypes::QueryXmlBoolAttribute(kin, "FourthAxis", &fourthAxis) == tinyxml2::XML_SUCCESS) {
            nrRobotJoints = fourthAxis ? 4 : 3;
        }
        reader.ReadFloat(kin, "mountZ", &mountZ);
        reader.ReadFloat(kin, "distZ1", &distZ1);
        reader.ReadFloat(kin, "distZ2", &distZ2);
        reader.ReadFloat(kin, "radius1", &radius1);
        reader.ReadFloat(kin, "radius2", &radius2);
        reader.ReadFloat(kin, "lengthJoint", &lengthJoint);
        reader.ReadFloat(kin, "distJoint", &distJoint);
        reader.ReadFloat(kin, "tcpRadius", &tcpRadius);
        reader.ReadFloat(kin, "tcpHeight", &tcpHeight);
    }
    if (tinyxml2::XMLElement* linkage = reader.Section("Linkage", 55)) {
        reader.ReadFloat(linkage, "MaxAngle", &maxLinkageAngle);
    }
    if (tinyxml2::XMLElement* limits = reader.Section("SoftwareMinMax", 55)) {
        reader.ReadLimits(limits, fourthAxis ? 4 : 3, jointLimits);
    }
    ReadIniFileVelocities(robot);
}

void RobotKinematicDeltaLinear::PrepareKinematic()
{
    // Everything is laid out once in the x-z plane and then turned by 0, 120 and 240 degrees about
    // z. Travel counts from the top end, so a joint value of 0 puts the carriage at railTop.
    const Vector3 top(radius1, 0.0f, mountZ - distZ1);
    const Vector3 bottom(radius2, 0.0f, mountZ - distZ1 - distZ2);
    Vector3 direction = bottom - top;
    direction.Normalize();
    const Vector3 joint(tcpRadius, 0.0f, tcpHeight);
    for (int i = 0; i < 3; ++i) {
        const float angle = 120.0f * static_cast<float>(i) * 3.1415927f / 180.0f;
        railTop[i] = top;
        railBottom[i] = bottom;
        railDirection[i] = direction;
        platformJoint[i] = joint;
        railTop[i].RotateZRad(angle);
        railBottom[i].RotateZRad(angle);
        railDirection[i].RotateZRad(angle);
        platformJoint[i].RotateZRad(angle);
        carriage[i] = railTop[i];
    }
}

// Keeps a controller that repeats a failing call from filling the log. One flag serves both
// directions, so after an inverse error a forward error is not logged either until SetJoints
// succeeds; the callers throw regardless.
void RobotKinematicDeltaLinear::LogOnce(const char* text)
{
    if (!errorLogged) {
        LogSingleton::instance().add(text);
        errorLogged = true;
    }
}

// Example on a vertical rail with a rod of 500 and the platform joint 600 below the top and 300 to
// the side: along is 600, disc is 160000 and q is 600 - 400 = 200. The other root, 1000, would put
// the carriage below the platform.
float RobotKinematicDeltaLinear::ComputeOneJoint(int i, Vector3 flange)
{
    // Carriage C = top + q*u at rod length from the platform joint S: q^2 - 2q(u.D) + |D|^2 - L^2 = 0
    // with D = S - top. Of the two roots the smaller travel is the higher carriage, above the
    // platform as the forward kinematics (lower sphere point) has it; q may lie beyond either rail end.
    const P3 s = Add(ToP3(flange), ToP3(platformJoint[i]));
    const P3 d = Sub(s, ToP3(railTop[i]));
    const P3 u = ToP3(railDirection[i]);
    const double along = Dot(u, d);
    const double length = lengthJoint;
    const double disc = along * along - (Dot(d, d) - length * length);
    // Negative when the rod is shorter than the distance from the joint to the rail line. The
    // negated form also catches a value that is not a number.
    if (!(disc >= 0.0)) {
        LogOnce("InvKin: OutofReach");
        throw KinOutOfReach;
    }
    const double q = along - std::sqrt(disc);
    // Overwrites the shared carriage position; SetJoints sets all three again before ForwardKin
    // reads them.
    carriage[i] = railTop[i] + railDirection[i] * static_cast<float>(q);
    return static_cast<float>(q);
}

void RobotKinematicDeltaLinear::InverseKin(Matrix44 target, float* q)
{
    const Matrix44 flange = tool.toolFrameInverse * target;
    // The translation is enough for the three rails: the platform does not turn, so its joints are
    // constant offsets from this point.
    const Vector3 point = flange.GetTranslation();
    for (int i = 0; i < 3; ++i) {
        q[i] = ComputeOneJoint(i, point);
    }
}

void RobotKinematicDeltaLinear::ForwardKin(const float* q, Matrix44* out)
{
    // A rod asks for |carriage - (p + platformJoint)| = lengthJoint. Moving the joint offset over
    // to the carriage turns this into three spheres that share the one unknown p.
    const Vector3 p = Trilateration(carriage[0] - platformJoint[0], carriage[1] - platformJoint[1],
                                    carriage[2] - platformJoint[2], lengthJoint, lengthJoint, lengthJoint);
    Matrix44 m(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, -1), p);
    if (fourthAxis) {
        // The turn is put on before the tool frame, so SetPosition has to take the tool off before
        // it reads the angle back.
        Matrix44 r;
        r.SetRotationDeg("z", q[3]);
        m = r * m;
    }
    *out = tool.toolFrame * m;
}

// Root of the summed squared rod length errors for a flange point p, measured against the current
// carriages. Errors of 3, 4 and 0 give 5; a point that fits all three rods gives 0.
float RobotKinematicDeltaLinear::Fitness(const float* /*q*/, Vector3 p) const
{
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float e = (carriage[i] - (p + platformJoint[i])).Length() - lengthJoint;
        sum += e * e;
    }
    return std::sqrt(sum);
}

void RobotKinematicDeltaLinear::checkLinkages(const float* /*q*/, Vector3 /*p*/) const
{
    // Nothing to check: the linkage angle limit is read and kept only.
}

// Picks the solver by the heights of the centres. The reordered calls put the two centres of equal
// height first, and each radius must move along with its centre. Swapping the order changes only
// which sphere is subtracted, not the common points.
Vector3 RobotKinematicDeltaLinear::Trilateration(Vector3 p1, Vector3 p2, Vector3 p3, float r1, float r2, float r3)
{
    const float tolerance = 0.001f;
    if (std::fabs(p1.z - p2.z) < tolerance && std::fabs(p1.z - p3.z) < tolerance) {
        return TrilaterationSameZHeight(p1, p2, p3, r1, r2, r3);
    }
    if (std::fabs(p1.z - p3.z) < tolerance) {
        return TrilaterationDifferentZHeight(p3, p1, p2, r3, r1, r2);
    }
    if (std::fabs(p2.z - p3.z) < tolerance) {
        return TrilaterationDifferentZHeight(p2, p3, p1, r2, r3, r1);
    }
    return TrilaterationDifferentZHeight(p1, p2, p3, r1, r2, r3);
}

Vector3 RobotKinematicDeltaLinear::TrilaterationSameZHeight(Vector3 p1, Vector3 p2, Vector3 p3, float r1, float r2,
                                                            float r3)
{
    // The spheres' differences are vertical planes: x and y by Cramer's rule, z from sphere 1.
    const P3 a = ToP3(p1);
    const P3 b = ToP3(p2);
    const P3 c = ToP3(p3);
    const double a11 = 2.0 * (c.x - a.x);
    const double a12 = 2.0 * (c.y - a.y);
    // The z terms are left out because they cancel when the centres are equally high.
    const double k1 = double(r1) * r1 - double(r3) * r3 + c.x * c.x + c.y * c.y - a.x * a.x - a.y * a.y;
    const double a21 = 2.0 * (c.x - b.x);
    const double a22 = 2.0 * (c.y - b.y);
    const double k2 = double(r2) * r2 - double(r3) * r3 + c.x * c.x + c.y * c.y - b.x * b.x - b.y * b.y;
    const double det = a11 * a22 - a12 * a21;
    // Centres on one line in plan: no single solution.
    if (!(std::fabs(det) > 1e-9)) {
        LogOnce("ForwKin: TrilaterationError");
        throw KinTrilateration;
    }
    const double x = (k1 * a22 - a12 * k2) / det;
    const double y = (a11 * k2 - k1 * a21) / det;
    // With x and y known, sphere 1 leaves z*z + bq*z + cq = 0, and the lower root is taken because
    // the platform hangs below. Centres 100 from the axis at height 600 with rods of 500 give x =
    // y = 0, cq = 120000, disc = 960000 and z = 600 - 489.9 = 110.1.
    const double bq = -2.0 * a.z;
    const double cq = (x - a.x) * (x - a.x) + (y - a.y) * (y - a.y) - double(r1) * r1 + a.z * a.z;
    const double disc = bq * bq - 4.0 * cq;
    if (!(disc >= 0.0)) {
        LogOnce("ForwKin: TrilaterationError");
        throw KinTrilateration;
    }
    return Vector3(static_cast<float>(x), static_cast<float>(y), static_cast<float>(a.z - std::sqrt(disc) / 2.0));
}

Vector3 RobotKinematicDeltaLinear::TrilaterationDifferentZHeight(Vector3 p1, Vector3 p2, Vector3 p3, float r1,
                                                                 float r2, float r3)
{
    // Subtracting sphere 3 from spheres 1 and 2 gives two planes n_i.X = k_i. They meet in a line,
    // which is intersected with sphere 1. In vector form no coordinate has to be solved for, so
    // no rail arrangement makes a coefficient vanish.
    const P3 a = ToP3(p1);
    const P3 b = ToP3(p2);
    const P3 c = ToP3(p3);
    const P3 n1 = Scale(Sub(c, a), 2.0);
    const P3 n2 = Scale(Sub(c, b), 2.0);
    const double k1 = double(r1) * r1 - double(r3) * r3 + Dot(c, c) - Dot(a, a);
    const double k2 = double(r2) * r2 - double(r3) * r3 + Dot(c, c) - Dot(b, b);
    const P3 line = Cross(n1, n2);
    const double n11 = Dot(n1, n1);
    const double n22 = Dot(n2, n2);
    const double n12 = Dot(n1, n2);
    // Equals the squared length of line, so passing the test below also keeps qa from being zero.
    // The limit is relative to the normals' lengths and so does not depend on the robot's size;
    // centres in a line or coinciding fail it.
    const double det = n11 * n22 - n12 * n12;
    if (!(det > 1e-9 * n11 * n22)) {
        LogOnce("ForwKin: TrilaterationError");
        throw KinTrilateration;
    }
    // A mix of the two normals that satisfies both plane equations, which makes it the point of
    // the line nearest the origin.
    const P3 base = Add(Scale(n1, (k1 * n22 - k2 * n12) / det), Scale(n2, (k2 * n11 - k1 * n12) / det));
    const P3 rel = Sub(base, a);
    const double qa = Dot(line, line);
    const double qb = 2.0 * Dot(line, rel);
    const double qc = Dot(rel, rel) - double(r1) * r1;
    const double disc = qb * qb - 4.0 * qa * qc;
    if (!(disc >= 0.0)) {
        LogOnce("ForwKin: TrilaterationError");
        throw KinTrilateration;
    }
    const double root = std::sqrt(disc);
    const P3 plus = Add(base, Scale(line, (root - qb) / (2.0 * qa)));
    const P3 minus = Add(base, Scale(line, (-qb - root) / (2.0 * qa)));
    // The line may point up or down depending on the order of the centres, so the heights are
    // compared instead of relying on the sign of the root.
    const P3& lower = plus.z <= minus.z ? plus : minus;
    return Vector3(static_cast<float>(lower.x), static_cast<float>(lower.y), static_cast<float>(lower.z));
}

void RobotKinematicDeltaLinear::SetJoints(const float* user, bool check)
{
    float q[9];
    ToInternal(user, q);
    if (check) {
        CheckJoints(q);
    } else {
        RefuseNotFinite(q, nrRobotJoints);
    }
    // Must come before ForwardKin, which takes the three travels from the carriages and reads only
    // the fourth joint from q.
    for (int i = 0; i < 3; ++i) {
        carriage[i] = railTop[i] + railDirection[i] * q[i];
    }
    Matrix44 m;
    ForwardKin(q, &m);
    AddLinearAxisPositionOffset(q, m);
    RefuseNotFinitePose(m);
    if (check) {
        CheckVirtualBox(m.GetTranslation(), pose.GetTranslation());
    }
    StoreJoints(q);
    pose = m;
    // A position that worked ends the error state, so the next failure is logged again.
    errorLogged = false;
}

void RobotKinematicDeltaLinear::SetPosition(Matrix44 target, float* callerJoints)
{
    // Checked with the linear axis offset still in the target, just as SetJoints checks its pose
    // after adding that offset. The offset is then taken off the copy m, and AcceptSolution gets
    // the target unchanged.
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float q[9] = {};
    Matrix44 m = target;
    SubtractLinearAxisPositionOffset(callerJoints, m);
    InverseKin(m, q);
    if (fourthAxis) {
        // From the flange, not the target: a tool turned about z must not shift the axis. The
        // flange's rotation is diag(1, -1, -1) turned by q4 about z, whose first column is
        // (cos q4, -sin q4, 0).
        const Matrix44 flange = tool.toolFrameInverse * m;
        // A first column of (0, -1, 0) gives atan2(1, 0), which is 90 degrees. The result stays
        // within -180 to 180, so a pose reached with the axis at 270 comes back as -90.
        q[3] = static_cast<float>(std::atan2(-static_cast<double>(flange(1, 0)), static_cast<double>(flange(0, 0))) *
                                  kRadToDeg);
    }
    // Slots 0 to 3 whether or not the fourth axis is there.
    AcceptSolution(target, q, callerJoints, 4);
}
