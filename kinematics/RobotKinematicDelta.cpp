#include "kinematics/RobotKinematicDelta.h"

#include <algorithm>
#include <cmath>

#include "foundation/LogSingleton.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

constexpr float kArmTurn = 2.0943952f;  // 120 deg, applied once per arm step
constexpr double kRadToDeg = 57.29578;
constexpr float kPi = 3.1415927f;

// The point as arm 1, 2 and 3 see it.
void ArmFrames(const Vector3& q, Vector3 out[3])
{
    out[0] = q;
    out[1] = q;
    out[1].RotateZRad(kArmTurn);
    out[2] = out[1];
    out[2].RotateZRad(kArmTurn);
}

bool Finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

RobotKinematicDelta::RobotKinematicDelta()
{
    kinematicType = "RobotKinematicDelta";
    nrRobotJoints = 3;
    for (int i = 0; i < 4; ++i) {
        joints[i] = 0.0f;
    }
}

RobotKinematic* RobotKinematicDelta::clone() const
{
    return new RobotKinematicDelta(*this);
}

void RobotKinematicDelta::Init(const std::string& name, const std::string& type, const std::string& robotFilePath,
                               int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    pose = Matrix44();
    pose.SetTranslation(0.0f, 0.0f, 300.0f);
    for (int i = 0; i < 3; ++i) {
        jointLimits[i][0] = -90.0f;
        jointLimits[i][1] = 120.0f;
    }
    for (int i = 0; i < maxJoints; ++i) {
        maxJointVelocities[i] = 100.0f;
        maxJointAccelerations[i] = 100.0f;
        maxJointAccelerationIncs[i] = 100.0f;
    }
    maxAccLin = 1000.0;
    maxAccLinInc = 2000.0;
    shoulderHeight = 20.0f;
    baseRadius = 50.0f;
    upperArmLength = 140.0f;
    rodLength = 180.0f;
    effectorRadius = 30.0f;
    effectorHeight = 10.0f;
    maxRodTilt = 30.0f;
    reachMargin = 20.0f;
    SetMinMaxValues(jointLimits);
    LogSingleton::instance().add("RKDelta: Init");
}

Vector3 RobotKinematicDelta::ArmVector(float theta) const
{
    Vector3 u(0.0f, 0.0f, upperArmLength);
    u.RotateYRad((90.0f - theta) * kPi / 180.0f);
    return u;
}

float RobotKinematicDelta::ComputeError(float theta, Vector3 q) const
{
    const Vector3 c = q - Vector3(baseRadius, 0.0f, shoulderHeight) + Vector3(effectorRadius, 0.0f, -effectorHeight);
    const Vector3 e = c - ArmVector(theta);
    return rodLength - e.Length();
}

float RobotKinematicDelta::ComputeOneJoint(int /*arm*/, Vector3 q) const
{
    const Vector3 c = q - Vector3(baseRadius, 0.0f, shoulderHeight) + Vector3(effectorRadius, 0.0f, -effectorHeight);
    // Written as "not within" so that a point that is not a number fails here as well.
    if (!(c.Length() + reachMargin <= upperArmLength + rodLength)) {
        throw KinDeltaArmReach;
    }
    const double psi = std::atan2(static_cast<double>(c.x), static_cast<double>(c.z));
    const double d = std::sqrt(static_cast<double>(c.x) * c.x + static_cast<double>(c.z) * c.z);
    const double r = std::sqrt(static_cast<double>(rodLength) * rodLength - static_cast<double>(c.y) * c.y);
    const double a = upperArmLength;
    const double gamma = std::acos((a * a + d * d - r * r) / (2.0 * a * d));
    double theta = 90.0 - (psi + gamma) * kRadToDeg;
    // Inside the inner reach the arm triangle has no solution: an error, never a set-point.
    if (!std::isfinite(theta)) {
        throw KinDeltaArmReach;
    }
    // psi jumps by 360 deg where the rod joint passes straight below the arm's axis; the arm
    // angle must not (a raised arm there would come out as about -245 instead of 115).
    if (theta > 180.0) {
        theta -= 360.0;
    } else if (theta <= -180.0) {
        theta += 360.0;
    }
    return static_cast<float>(theta);
}

void RobotKinematicDelta::InverseKin(Matrix44 target, float* out) const
{
    Vector3 q[3];
    ArmFrames(target.GetTranslation(), q);
    for (int k = 0; k < 3; ++k) {
        out[k] = ComputeOneJoint(k, q[k]);
    }
}

double RobotKinematicDelta::PointError(const float* q, const Point& point) const
{
    // In double precision: the search has to resolve the effector point far below a micrometre.
    double sum = 0.0;
    const double cosTurn = std::cos(static_cast<double>(kArmTurn));
    const double sinTurn = std::sin(static_cast<double>(kArmTurn));
    double x = point.x;
    double y = point.y;
    const double z = point.z;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            const double nx = cosTurn * x - sinTurn * y;
            y = sinTurn * x + cosTurn * y;
            x = nx;
        }
        const double theta = (90.0 - q[k]) * 3.141592653589793 / 180.0;
        const double ex = x - baseRadius + effectorRadius - upperArmLength * std::sin(theta);
        const double ey = y;
        const double ez = z - shoulderHeight - effectorHeight - upperArmLength * std::cos(theta);
        const double e = rodLength - std::sqrt(ex * ex + ey * ey + ez * ez);
        sum += e * e;
    }
    return std::sqrt(sum);
}

double RobotKinematicDelta::Search(const float* q, Point& x, double step) const
{
    double error = PointError(q, x);
    for (int pass = 0; pass < searchMaxPasses && error >= searchErrorTolerance && step >= searchStepTolerance; ++pass) {
        double best = 1e9;
        Point bestPoint = x;
        for (int i = -1; i <= 1; ++i) {
            for (int j = -1; j <= 1; ++j) {
                for (int k = -1; k <= 1; ++k) {
                    const Point candidate{x.x + i * step, x.y + j * step, x.z + k * step};
                    const double e = PointError(q, candidate);
                    if (e < best) {
                        best = e;
                        bestPoint = candidate;
                    }
                }
            }
        }
        // Widen the step while the pattern moves, refine it where the centre is best: the search
        // runs until it has converged instead of stopping after a fixed number of halvings.
        if (best < error) {
            x = bestPoint;
            error = best;
            step = std::min(step * 2.0, searchStartStep);
        } else {
            step *= 0.5;
        }
    }
    return error;
}

bool RobotKinematicDelta::InverseAgrees(const float* q, const Point& point) const
{
    Matrix44 m;
    m.SetTranslation(static_cast<float>(point.x), static_cast<float>(point.y), static_cast<float>(point.z));
    float back[3];
    try {
        InverseKin(m, back);
    } catch (int) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        if (!(std::fabs(back[k] - q[k]) < branchTolerance)) {
            return false;
        }
    }
    return true;
}

void RobotKinematicDelta::SphereCentres(const float* q, Point centres[3]) const
{
    // The rods of arm k end on a sphere of rodLength about (axis + arm - rod joint offset), in
    // the arm's frame; turned back by k steps into the base frame, as PointError turns the point.
    for (int k = 0; k < 3; ++k) {
        const double theta = (90.0 - q[k]) * 3.141592653589793 / 180.0;
        const double cx = baseRadius - effectorRadius + upperArmLength * std::sin(theta);
        const double cz = shoulderHeight + effectorHeight + upperArmLength * std::cos(theta);
        const double turn = -k * static_cast<double>(kArmTurn);
        centres[k] = Point{std::cos(turn) * cx, std::sin(turn) * cx, cz};
    }
}

double RobotKinematicDelta::Polish(const float* q, Point& x) const
{
    // Newton steps on the three sphere equations |x - c_k|^2 = rodLength^2. Where the rods are
    // nearly parallel the error has a long flat valley in which the pattern crawls for thousands
    // of passes; from the pattern's end point Newton is exact in a few steps.
    Point c[3];
    SphereCentres(q, c);
    const double rr = static_cast<double>(rodLength) * rodLength;
    double error = PointError(q, x);
    for (int iteration = 0; iteration < polishMaxSteps && error > 0.0; ++iteration) {
        double j[3][3];
        double f[3];
        for (int k = 0; k < 3; ++k) {
            j[k][0] = 2.0 * (x.x - c[k].x);
            j[k][1] = 2.0 * (x.y - c[k].y);
            j[k][2] = 2.0 * (x.z - c[k].z);
            f[k] = -(0.25 * (j[k][0] * j[k][0] + j[k][1] * j[k][1] + j[k][2] * j[k][2]) - rr);
        }
        const double det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
                           j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
                           j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
        if (!(std::fabs(det) > 1e-12)) {
            break;
        }
        double d[3];
        for (int col = 0; col < 3; ++col) {
            double m[3][3];
            for (int r = 0; r < 3; ++r) {
                for (int cc = 0; cc < 3; ++cc) {
                    m[r][cc] = cc == col ? f[r] : j[r][cc];
                }
            }
            d[col] = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                      m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0])) /
                     det;
        }
        const Point next{x.x + d[0], x.y + d[1], x.z + d[2]};
        const double nextError = PointError(q, next);
        if (!(nextError < error)) {
            break;
        }
        x = next;
        error = nextError;
    }
    return error;
}

bool RobotKinematicDelta::Intersect(const float* q, Point solutions[2], bool* tangent) const
{
    // The effector point lies on all three rod spheres (equal radii): in a frame with c0 at the
    // origin, ex towards c1 and ey in the plane of the centres, it is (d/2, y, +-z).
    Point c[3];
    SphereCentres(q, c);
    const double ax = c[1].x - c[0].x, ay = c[1].y - c[0].y, az = c[1].z - c[0].z;
    const double bx = c[2].x - c[0].x, by = c[2].y - c[0].y, bz = c[2].z - c[0].z;
    const double d = std::sqrt(ax * ax + ay * ay + az * az);
    if (!(d > 1e-6)) {
        return false;
    }
    const double ex[3] = {ax / d, ay / d, az / d};
    const double i = ex[0] * bx + ex[1] * by + ex[2] * bz;
    double ey[3] = {bx - i * ex[0], by - i * ex[1], bz - i * ex[2]};
    const double j = std::sqrt(ey[0] * ey[0] + ey[1] * ey[1] + ey[2] * ey[2]);
    // Centres (nearly) in a line: the spheres meet in a circle, not in two points.
    if (!(j > 1e-6 * (d + std::sqrt(bx * bx + by * by + bz * bz)))) {
        return false;
    }
    for (double& v : ey) {
        v /= j;
    }
    const double ez[3] = {ex[1] * ey[2] - ex[2] * ey[1], ex[2] * ey[0] - ex[0] * ey[2], ex[0] * ey[1] - ex[1] * ey[0]};
    const double x = 0.5 * d;
    const double y = (i * i + j * j) / (2.0 * j) - i * x / j;
    const double zz = static_cast<double>(rodLength) * rodLength - x * x - y * y;
    // Spheres that just miss each other by rounding touch in one point; further apart the error
    // of that point tells the caller there is no position.
    *tangent = !(zz > 0.0);
    const double z = *tangent ? 0.0 : std::sqrt(zz);
    for (int s = 0; s < 2; ++s) {
        const double h = s == 0 ? z : -z;
        solutions[s] = Point{c[0].x + x * ex[0] + y * ey[0] + h * ez[0], c[0].y + x * ex[1] + y * ey[1] + h * ez[1],
                             c[0].z + x * ex[2] + y * ey[2] + h * ez[2]};
    }
    return true;
}

float RobotKinematicDelta::ForwardKin(const float* q, Matrix44& result) const
{
    const Vector3 start = result.GetTranslation();
    Point x{start.x, start.y, start.z};
    if (!Finite(start)) {
        x = Point{0.0, 0.0, 300.0};
    }
    Point solutions[2];
    bool tangent = false;
    double error;
    if (Intersect(q, solutions, &tangent)) {
        // The point on the inverse's branch; where both or neither are, the one nearer the start
        // (a robot keeps to the branch it stands on).
        auto distance = [&](const Point& p) {
            return (p.x - x.x) * (p.x - x.x) + (p.y - x.y) * (p.y - x.y) + (p.z - x.z) * (p.z - x.z);
        };
        const bool agrees[2] = {InverseAgrees(q, solutions[0]), InverseAgrees(q, solutions[1])};
        int pick = distance(solutions[0]) <= distance(solutions[1]) ? 0 : 1;
        if (agrees[0] != agrees[1]) {
            pick = agrees[0] ? 0 : 1;
        }
        x = solutions[pick];
        error = tangent ? PointError(q, x) : Polish(q, x);
    } else {
        // Coincident or aligned sphere centres leave a circle of solutions: search from the start.
        const double startError = PointError(q, x);
        const double firstStep = std::isfinite(startError)
                                     ? std::min(searchStartStep, std::max(2.0 * startError, 1e-3))
                                     : searchStartStep;
        Search(q, x, firstStep);
        error = Polish(q, x);
    }
    result(0, 3) = static_cast<float>(x.x);
    result(1, 3) = static_cast<float>(x.y);
    result(2, 3) = static_cast<float>(x.z);
    return static_cast<float>(error);
}

void RobotKinematicDelta::checkLinkages(const float* q, Vector3 point) const
{
    Vector3 p[3];
    ArmFrames(point, p);
    const Vector3 across(0.0f, 100.0f, 0.0f);
    for (int k = 0; k < 3; ++k) {
        const Vector3 c =
            p[k] - Vector3(baseRadius, 0.0f, shoulderHeight) + Vector3(effectorRadius, 0.0f, -effectorHeight);
        const Vector3 e = c - ArmVector(q[k]);
        const double tilt = 90.0 - std::acos(static_cast<double>(Vector3::Cos(across, e))) * (180.0 / 3.1415927);
        if (maxRodTilt < tilt) {
            throw KinDeltaLinkage;
        }
    }
}

void RobotKinematicDelta::SetJoints(const float* user, bool check)
{
    float q[9];
    ToInternal(user, q);
    if (check) {
        CheckJoints(q);
    } else {
        RefuseNotFinite(q, 3);
    }
    // The search starts at the effector point of the stored pose: without the tool and the
    // external-axis shift that the pose carries.
    float stored[9];
    for (int i = 0; i < maxJoints; ++i) {
        stored[i] = joints[i];
    }
    const Vector3 toolOffset = tool.toolFrame.GetTranslation();
    Matrix44 search;
    search.SetTranslation(SubtractLinearAxisPositionOffset(stored, pose.GetTranslation() - toolOffset));
    if (ForwardKin(q, search) >= searchFailError) {
        throw KinDeltaArmReach;
    }
    const Vector3 effector = search.GetTranslation();

    // The effector never turns: the flange is a translation, so the pose's rotation is the tool's.
    Matrix44 flange;
    flange.SetTranslation(effector);
    AddLinearAxisPositionOffset(q, flange);
    const Matrix44 newPose = tool.toolFrame * flange;
    RefuseNotFinitePose(newPose);
    if (check) {
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());
    }
    checkLinkages(q, effector);
    StoreJoints(q);
    pose = newPose;
}

void RobotKinematicDelta::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float q[9] = {};
    for (int i = 6; i < maxJoints; ++i) {
        q[i] = callerJoints[i];
    }
    RefuseNotFinite(q, 0);
    Matrix44 flange = tool.toolFrameInverse * target;
    SubtractLinearAxisPositionOffset(q, flange);
    const Vector3 effector = flange.GetTranslation();
    Matrix44 point;
    point.SetTranslation(effector);
    InverseKin(point, q);
    checkLinkages(q, effector);

    // Stored as SetJoints would compute it for these joints, so both directions agree.
    Matrix44 reached;
    reached.SetTranslation(effector);
    AddLinearAxisPositionOffset(q, reached);
    const Matrix44 newPose = tool.toolFrame * reached;
    RefuseNotFinitePose(newPose);
    StoreJoints(q);
    pose = newPose;
}
