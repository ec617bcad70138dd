#include "kinematics/RobotKinematicTarvo5.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/LogSingleton.h"
#include "foundation/XmlBoolean.h"
#include "kinematics/ArmInverseErrors.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/JointTurns.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;
using RT = ArmTransforms;

namespace {

constexpr double kRadToDeg = 57.29578;
constexpr double kPi = 3.14159265358979323846;

// The horizontal part of a direction, normalised as Vector3::Normalize does (a part of length
// 0.0001 or less stays as it is). Returns whether it was normalised.
bool Horizontal(double x, double y, double* hx, double* hy)
{
    const double length = std::sqrt(x * x + y * y);
    if (length > 0.0001) {
        *hx = x / length;
        *hy = y / length;
        return true;
    }
    *hx = x;
    *hy = y;
    return false;
}

} // namespace

RobotKinematicTarvo5::RobotKinematicTarvo5()
{
    kinematicType = "RobotKinematicTarvo5";
    nrRobotJoints = 5;
    const float start[9] = {0, 30, 40, 0, 0, 0, 0, 0, 0};
    SetArmStart(start);
    TCPXDirToFront = false;
}

RobotKinematic* RobotKinematicTarvo5::clone() const
{
    return new RobotKinematicTarvo5(*this);
}

void RobotKinematicTarvo5::Init(const std::string& name, const std::string& type, const std::string& robotFilePath,
                                int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("RK5Axis %s / %s  - Kinematic Data: ", robotName.c_str(), robotType.c_str());

    SetArmInitDefaults();
    maxAccLin = 1000.0;
    maxAccLinInc = 2000.0;

    ReadIniFile(robotFilePath);

    LogJointData(nrRobotJoints, false);
    SetMinMaxValues(jointLimits);

    log.addFormat("   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf, lz5 %.1lf, ly0 %.1lf",
                  static_cast<double>(lz0), static_cast<double>(lz1), static_cast<double>(lz2),
                  static_cast<double>(lz3), static_cast<double>(lz4), static_cast<double>(lz5),
                  static_cast<double>(ly0));
    log.addFormat("   Singularities: Center %.1lf, Ellbow %.1lf", static_cast<double>(center),
                  static_cast<double>(ellbow));
    if (TCPXDirToFront) {
        log.add("TCP X-Direction points forwards (not compatible with old programs) - Change in robot ini file, line "
                "\"Kinematic\", tag \"TCPXDirToFront\"");
    } else {
        log.add("TCP X-Direction points backwards (legacy setting) - Change in robot ini file, line \"Kinematic\", "
                "tag \"TCPXDirToFront\"");
    }
    log.add(" ");
    errorLogged = false;
}

void RobotKinematicTarvo5::ReadIniFile(const std::string& path)
{
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::SetReason);
    ReadArmFile(
        reader, path, nrRobotJoints,
        [&](tinyxml2::XMLElement* kin) {
            reader.ReadFloat(kin, "lz0", &lz0);
            reader.ReadFloat(kin, "lz1", &lz1);
            reader.ReadFloat(kin, "lz2", &lz2);
            reader.ReadFloat(kin, "lz3", &lz3);
            reader.ReadFloat(kin, "lz4", &lz4);
            reader.ReadFloat(kin, "lz5", &lz5);
            reader.ReadFloat(kin, "ly0", &ly0);
            DataTypes::QueryXmlBoolAttribute(kin, "TCPXDirToFront", &TCPXDirToFront);
            std::string method;
            wristRedundancyHandling =
                RobotIniReader::LowerCaseWord(kin, "WristRedundancyHandling", &method) && method == "type2" ? 1 : 0;
            LogSingleton::instance().add(wristRedundancyHandling == 1
                                             ? "RobotKinematicTarvo5: Wrist redundancy handling: type2"
                                             : "RobotKinematicTarvo5: Wrist redundancy handling: standard");
        },
        [&](tinyxml2::XMLElement* singular) {
            reader.ReadFloat(singular, "Center", &center);
            reader.ReadFloat(singular, "Ellbow", &ellbow);
        });
}

void RobotKinematicTarvo5::ForwardKinJ1toJ3(const float* q, Matrix44* out)
{
    // [Rz(j1) | lz0] . [Ry(j2) | lz1] . [Ry(j3) | lz2] . Trans(lz3); Matrix44 multiplies right to left.
    *out = RT::Trans(0.0f, 0.0f, lz3) * RT::RotY(q[2], 0.0f, 0.0f, lz2) * RT::RotY(q[1], 0.0f, 0.0f, lz1) *
           RT::RotZ(q[0], 0.0f, 0.0f, lz0);
    wristPoint = out->GetTranslation();
}

void RobotKinematicTarvo5::ForwardKinJ4toJ6(const float* q, Matrix44* out) const
{
    // [Ry(j4) | (0, -ly0, 0)] . Rz(j5') . Trans(lz4 + lz5)
    const double j5 = TCPXDirToFront ? static_cast<double>(q[4]) - 180.0 : static_cast<double>(q[4]);
    *out = RT::Trans(0.0f, 0.0f, lz4 + lz5) * RT::RotZ(j5) * RT::RotY(q[3], 0.0f, -ly0, 0.0f);
}

void RobotKinematicTarvo5::SetJoints(const float* user, bool check)
{
    type2State = type2Free;
    float q[9];
    SetJointsAlongChain(user, check, maxRobotJoints, q, [this](const float* j) {
        Matrix44 chain13;
        Matrix44 chain46;
        ForwardKinJ1toJ3(j, &chain13);
        ForwardKinJ4toJ6(j, &chain46);
        return tool.toolFrame * (chain46 * chain13);
    });
    front = RT::InFrontOfBase(wristPoint, q[0]);
    elbowUp = RT::ElbowUp(q[2], front);
}

void RobotKinematicTarvo5::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float result[9] = {};
    Matrix44 local = target;
    SubtractLinearAxisPositionOffset(callerJoints, local);
    InverseKin(local, result);
    // All nine slots, as the inverse gives them.
    AcceptSolution(target, result, callerJoints, maxRobotJoints);
    errorLogged = false;
}

void RobotKinematicTarvo5::InverseKin(const Matrix44& target, float* out)
{
    const int count = nrRobotJoints < maxRobotJoints ? nrRobotJoints : maxRobotJoints;
    float q[9] = {};
    if (wristRedundancyHandling == 1) {
        SolveFlange(LimitOrientationType2(target), q);
    } else {
        Matrix44 preferred;
        Matrix44 other;
        const bool twoFits = StandardFits(target, &preferred, &other);
        SolveFlange(preferred, q);
        // With a flange axis near the vertical both planes nearly hold it, and the fit that keeps
        // the orientation best may need a joint beyond its limit where the other does not.
        if (twoFits && !WithinLimits(q)) {
            const bool logged = errorLogged;
            const Vector3 wrist = wristPoint;
            errorLogged = true;  // a failure of the other fit is not this request's to log
            float alternative[9] = {};
            bool taken = false;
            try {
                SolveFlange(other, alternative);
                taken = WithinLimits(alternative);
            } catch (int) {
            }
            errorLogged = logged;
            if (taken) {
                std::copy(alternative, alternative + count, q);
            } else {
                wristPoint = wrist;
            }
        }
    }
    std::copy(q, q + count, out);
}

void RobotKinematicTarvo5::SolveFlange(const Matrix44& flange, float* q)
{
    ComputeA1toA3(flange, q);
    Matrix44 chain13;
    ForwardKinJ1toJ3(q, &chain13);
    const Matrix44 m = flange * ArmTransforms::InverseRigid(chain13);
    const double v = std::atan2(-static_cast<double>(m(0, 2)), static_cast<double>(m(2, 2)));
    q[3] = static_cast<float>(-v * kRadToDeg);
    const Matrix44 n = m * RT::RotYRad(v);
    double j5 = std::atan2(static_cast<double>(n(1, 0)), static_cast<double>(n(0, 0))) * kRadToDeg;
    if (TCPXDirToFront) {
        j5 = j5 >= 0.0 ? j5 - 180.0 : j5 + 180.0;
    }
    q[4] = static_cast<float>(j5);
    JointTurns::FitIntoLimits(*this, q, nrRobotJoints < maxRobotJoints ? nrRobotJoints : maxRobotJoints);
}

bool RobotKinematicTarvo5::WithinLimits(const float* q) const
{
    float limits[9][2];
    GetInternalLimits(limits);
    for (int i = 0; i < nrRobotJoints && i < maxRobotJoints; ++i) {
        const float lo = limits[i][0];
        const float hi = limits[i][1];
        const bool unlimited = std::fabs(lo) <= 0.001f && std::fabs(hi) <= 0.001f;
        if (!unlimited && !(q[i] >= lo && q[i] <= hi)) {
            return false;
        }
    }
    return true;
}

void RobotKinematicTarvo5::ComputeA1toA3(const Matrix44& g, float* out)
{
    const float reach = lz4 + lz5;
    float wx = g(0, 3) - reach * g(0, 2);
    float wy = g(1, 3) - reach * g(1, 2);
    const float wz = g(2, 3) - reach * g(2, 2);
    bool wristFront = front;
    if (ly0 != 0.0f) {
        // The flange and the wrist point lie in the plane ly0 across the arm's plane: p . y1 = -ly0
        // with y1 = (-sin j1, cos j1). Of the two such planes through the flange, the one that holds
        // the flange axis gives j1; the wrist point's side of the base axis then follows from it
        // (it need not be the flange's: a wrist nearer the axis than the flange lies across it).
        const double fx = g(0, 3);
        const double fy = g(1, 3);
        const double ax = g(0, 2);
        const double ay = g(1, 2);
        const double rf = std::sqrt(fx * fx + fy * fy);
        if (!(rf > std::fabs(static_cast<double>(ly0)))) {
            ArmInverseErrors::CenterAxis(&errorLogged, wx, wy, center);
        }
        double best = 0.0;
        double bestMisfit = 0.0;
        double bestDistance = 0.0;
        for (int side : {1, -1}) {
            const double j1 = PlaneAzimuth(fx, fy, side);
            const double misfit = std::fabs(-ax * std::sin(j1) + ay * std::cos(j1));
            const double distance = std::fabs(JointTurns::WrapHalfTurn(j1 * kRadToDeg - joints[0]));
            // The plane of the axis; with an upright axis both fit and the nearer turn of joint 1 wins.
            const bool better = side == 1 || misfit < bestMisfit - 1e-6 ||
                                (std::fabs(misfit - bestMisfit) <= 1e-6 && distance < bestDistance);
            if (better) {
                best = j1;
                bestMisfit = misfit;
                bestDistance = distance;
            }
        }
        const double rho = static_cast<double>(wx) * std::cos(best) + static_cast<double>(wy) * std::sin(best);
        wristFront = rho >= 0.0;
        wx = static_cast<float>(rho * std::cos(best));
        wy = static_cast<float>(rho * std::sin(best));
    }

    if (std::fabs(wx) < center && std::fabs(wy) < center) {
        ArmInverseErrors::CenterAxis(&errorLogged, wx, wy, center);
    }
    const double phi = std::atan2(static_cast<double>(wy), static_cast<double>(wx));
    const double r = std::sqrt(static_cast<double>(wx) * wx + static_cast<double>(wy) * wy);
    const double h = static_cast<double>(wz) - (static_cast<double>(lz0) + lz1);
    const double d = std::sqrt(h * h + r * r);
    if (static_cast<double>(lz2) + lz3 - ellbow < d) {
        ArmInverseErrors::OutOfReach(&errorLogged);
    }
    const double upper = lz2;
    const double fore = lz3;
    const float a = static_cast<float>(ArmTransforms::AsinOfSide(h / d));
    const float alpha = static_cast<float>(ArmTransforms::AcosOfSide((d * d + upper * upper - fore * fore) / (2.0 * d * upper)));
    const float beta = static_cast<float>(ArmTransforms::AcosOfSide((upper * upper + fore * fore - d * d) / (2.0 * upper * fore)));
    const double j2 = elbowUp ? 90.0 - (static_cast<double>(alpha) + a) * kRadToDeg
                              : (static_cast<double>(alpha) - a) * kRadToDeg + 90.0;
    const double j3 = elbowUp ? 180.0 - beta * kRadToDeg : beta * kRadToDeg - 180.0;
    JointTurns::StoreBaseShoulderElbow(phi * kRadToDeg, j2, j3, wristFront, out);
}

namespace {

// The flange pose g with its axis laid into the vertical plane of azimuth phi (radians), keeping as
// much of its y axis as that allows.
Matrix44 FitIntoPlane(const Matrix44& g, double phi)
{
    Vector3 a(g(0, 2), g(1, 2), g(2, 2));
    a.RotateZRad(static_cast<float>(-phi));
    a.y = 0.0f;
    a.Normalize();
    Vector3 b = a;
    b.RotateZRad(static_cast<float>(phi));
    const Vector3 c = Vector3::Cross(Vector3(g(0, 1), g(1, 1), g(2, 1)), b);
    const Vector3 d = Vector3::Cross(b, c);
    return Matrix44(c, d, b, g.GetTranslation());
}

// Trace of the rotation from a to b: 3 when they agree, the larger the smaller the change.
double Agreement(const Matrix44& a, const Matrix44& b)
{
    double t = 0.0;
    for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) {
            t += static_cast<double>(a(row, col)) * b(row, col);
        }
    }
    return t;
}

} // namespace

Matrix44 RobotKinematicTarvo5::LimitOrientationStandard(const Matrix44& p) const
{
    Matrix44 preferred;
    Matrix44 other;
    StandardFits(p, &preferred, &other);
    return preferred;
}

bool RobotKinematicTarvo5::StandardFits(const Matrix44& p, Matrix44* preferred, Matrix44* other) const
{
    // Fitted on the flange, not on the tool centre point: the flange axis of every pose the arm
    // reaches lies in the vertical plane through the base axis and the flange, whatever the tool.
    const Matrix44 g = tool.toolFrameInverse * p;
    const double fx = g(0, 3);
    const double fy = g(1, 3);
    const double r = std::sqrt(fx * fx + fy * fy);
    if (ly0 == 0.0f || !(r > std::fabs(static_cast<double>(ly0)))) {
        *preferred = FitIntoPlane(g, std::atan2(fy, fx));
        *other = *preferred;
        return false;
    }
    // With ly0 two planes hold the flange (flange ahead of the base axis or behind it): the fit
    // that changes the requested orientation least is preferred.
    const Matrix44 ahead = FitIntoPlane(g, PlaneAzimuth(fx, fy, 1));
    const Matrix44 behind = FitIntoPlane(g, PlaneAzimuth(fx, fy, -1));
    const bool behindBetter = Agreement(g, behind) > Agreement(g, ahead);
    *preferred = behindBetter ? behind : ahead;
    *other = behindBetter ? ahead : behind;
    return true;
}

Matrix44 RobotKinematicTarvo5::LimitOrientationType2(const Matrix44& p)
{
    const Matrix44 g = tool.toolFrameInverse * p;
    if (g(0, 2) * g(0, 2) + g(1, 2) * g(1, 2) < 0.0001f) {
        type2State = type2Upright;
        return g;
    }
    if (type2State == type2Upright) {
        throw std::runtime_error(type2ChangeError);
    }
    if (type2State == type2Unknown) {
        type2State = type2Free;
    }
    double theta = 0.0;
    double step = 0.17453292f;
    double previous = 999999.9;
    double best = 9999999.9;
    double bestDeg = 99999.9;
    double bestTheta = 0.0;
    for (int n = 0; n < 101; ++n) {
        const double e = GetErrorForAngle(theta, p);
        if (e < previous) {
            if (e < best) {
                best = e;
                bestTheta = theta;
                bestDeg = e * kRadToDeg;
            }
        } else {
            step = -step / 2.0;
        }
        theta += step;
        previous = e;
        if (bestDeg <= 0.005) {
            break;
        }
    }
    return tool.toolFrameInverse * RotateFlangeZ(bestTheta, p);
}

double RobotKinematicTarvo5::GetErrorForAngle(double angle, const Matrix44& p) const
{
    const Matrix44 g = tool.toolFrameInverse * RotateFlangeZ(angle, p);
    double ux, uy, vx, vy;
    const bool axisOk = Horizontal(g(0, 2), g(1, 2), &ux, &uy);
    const bool positionOk = Horizontal(g(0, 3), g(1, 3), &vx, &vy);
    auto misalignment = [&](double turn) {
        double px = vx;
        double py = vy;
        if (turn != 0.0) {
            const double c = std::cos(turn);
            const double s = std::sin(turn);
            px = c * vx - s * vy;
            py = s * vx + c * vy;
        }
        double e;
        if (axisOk && positionOk) {
            // atan2 of sine and cosine rather than acos of the cosine: exact near 0 and pi, where the
            // search has to tell hundredths of a degree apart.
            e = std::atan2(std::fabs(ux * py - uy * px), ux * px + uy * py);
        } else {
            e = std::acos(std::clamp(ux * px + uy * py, -1.0, 1.0));
        }
        if (e > kPi / 2.0) {
            e -= kPi;
        }
        return std::fabs(e);
    };
    // Either plane that holds the flange will do (see PlaneAzimuth).
    const double turn = PlaneTurn(g(0, 3), g(1, 3));
    return turn == 0.0 ? misalignment(0.0) : std::min(misalignment(turn), misalignment(-turn));
}

double RobotKinematicTarvo5::PlaneTurn(double fx, double fy) const
{
    // The flange lies ly0 across the arm's plane: r sin(theta - j1) = -ly0 for the flange at
    // distance r and azimuth theta.
    const double r = std::sqrt(fx * fx + fy * fy);
    if (ly0 == 0.0f || !(r > std::fabs(static_cast<double>(ly0)))) {
        return 0.0;
    }
    return std::asin(static_cast<double>(ly0) / r);
}

double RobotKinematicTarvo5::PlaneAzimuth(double fx, double fy, int side) const
{
    const double theta = std::atan2(fy, fx);
    const double turn = PlaneTurn(fx, fy);
    return side > 0 ? theta + turn : theta - turn + kPi;
}

Matrix44 RobotKinematicTarvo5::RotateFlangeZ(double angle, const Matrix44& p) const
{
    Matrix44 r = p;
    r.SetTranslation(0.0f, 0.0f, 0.0f);
    r.Normalize();
    r = r * RT::RotZRad(angle);
    r.SetTranslation(p.GetTranslation());
    return r;
}
