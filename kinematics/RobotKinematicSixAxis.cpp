/*
 * Solves the arm in closed form in both directions, with joint angles in degrees. Going forward,
 * SetJoints composes joints 1 to 3, joints 4 to 6 and the tool frame, then records which of the
 * possible solutions the arm stands on. Going back, SetPosition removes the external shift and the
 * tool, finds joints 1 to 3 from the wrist point and reads joints 4 to 6 from the rotation left
 * over. The recorded flags pick the solution, so they must come from a SetJoints call that matches
 * the arm.
 */
#include "kinematics/RobotKinematicSixAxis.h"

#include <tinyxml2.h>

#include <cmath>

#include "foundation/LogSingleton.h"
#include "kinematics/ArmInverseErrors.h"
#include "kinematics/ArmTransforms.h"
#include "kinematics/JointTurns.h"
#include "kinematics/RobotIniReader.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;
using RT = ArmTransforms;

namespace {

constexpr double kRadToDeg = 57.29578;

// Sine and cosine of an angle in degrees, as the elementary rotations of Matrix44 compute them.
void SinCos(double deg, float* s, float* c)
{
    const double rad = deg * RT::degToRad;
    *s = static_cast<float>(std::sin(rad));
    *c = static_cast<float>(std::cos(rad));
}

// The conventional product a.b of two transforms whose row 3 is (0, 0, 0, 1): a * b in the
// Matrix44 notation is b.a, so this equals b * a, without the products with row 3.
Matrix44 ComposeRigid(const Matrix44& a, const Matrix44& b)
{
    Matrix44 r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            float sum = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j);
            // Row 3 of b is (0, 0, 0, 1), so a's own translation enters column 3 only.
            if (j == 3) {
                sum += a(i, 3);
            }
            r(i, j) = sum;
        }
    }
    return r;
}

} // namespace

RobotKinematicSixAxis::RobotKinematicSixAxis()
{
    kinematicType = "RobotKinematicSixAxis";
    nrRobotJoints = 6;
    const float start[9] = {0, 30, 40, 0, 0, 0, 0, 0, 0};
    SetArmStart(start);
    // Consistent with the default lengths from the start, so that forward and inverse agree even
    // before Init has read the robot file.
    forearmAngle = std::atan(lz3 / (lx3 + lx4));
}

RobotKinematic* RobotKinematicSixAxis::clone() const
{
    return new RobotKinematicSixAxis(*this);
}

void RobotKinematicSixAxis::AdaptJointsToMotors(float* values)
{
    if (!differentialWrist) {
        return;
    }
    // Both joints are read before either slot is overwritten, since each motor needs both. Joints
    // 30 and 10 become motors 20 and 40.
    const float j5 = values[4];
    const float j6 = values[5];
    values[4] = j5 - j6;
    values[5] = j5 + j6;
}

void RobotKinematicSixAxis::AdaptMotorsToJoints(float* values)
{
    if (!differentialWrist) {
        return;
    }
    // Motors 20 and 40 give (20 + 40) / 2 = 30 and (40 - 20) / 2 = 10 back.
    const float m5 = values[4];
    const float m6 = values[5];
    values[4] = (m5 + m6) * 0.5f;
    // The exact inverse of AdaptJointsToMotors: (m5 - m6) / 2 would report -j6.
    values[5] = (m6 - m5) * 0.5f;
}

void RobotKinematicSixAxis::Init(const std::string& name, const std::string& type, const std::string& robotFilePath,
                                 int setting)
{
    RobotKinematic::Init(name, type, robotFilePath, setting);
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.addFormat("RKSixAxis %s / %s  - Kinematic Data: ", robotName.c_str(), robotType.c_str());

    pose = Matrix44();
    pose.SetTranslation(400.0f, 50.0f, 300.0f);
    // These defaults must be in place before ReadIniFile, otherwise they would overwrite what the
    // file supplies.
    for (int i = 0; i < maxRobotJoints; ++i) {
        maxJointVelocities[i] = 20.0f;
        maxJointAccelerations[i] = 500.0f;
        jointLimits[i][0] = -180.0f;
        jointLimits[i][1] = 180.0f;
    }
    jointLimits[0][0] = -120.0f;
    jointLimits[0][1] = 120.0f;
    jointLimits[1][1] = 100.0f;

    ReadIniFile(robotFilePath);

    LogJointData(maxRobotJoints, true);
    SetMinMaxValues(jointLimits);

    log.addFormat("   Joint length: lz0 %.1lf, lx1 %.1lf, lz1 %.1lf, lx2 %.1lf, lx3 %.1lf, lz3 %.1lf, lx4 %.1lf, lx6 %.1lf",
                  static_cast<double>(lz0), static_cast<double>(lx1), static_cast<double>(lz1),
                  static_cast<double>(lx2), static_cast<double>(lx3), static_cast<double>(lz3),
                  static_cast<double>(lx4), static_cast<double>(lx6));
    log.addFormat("   Singularities: Center %.1lf, Ellbow %.1lf Wrist %.1lf", static_cast<double>(center),
                  static_cast<double>(ellbow), static_cast<double>(wrist));
    log.add(" ");

    // Must follow ReadIniFile, which may change the lengths. The default lengths give atan(45 /
    // 400) = 0.112 rad, about 6.42 degrees. With no forearm length, atan2 avoids the division by
    // zero and gives 90 degrees for a positive lz3.
    const float along = lx3 + lx4;
    forearmAngle = along != 0.0f ? std::atan(lz3 / along) : std::atan2(lz3, along);
    errorLogged = false;
}

void RobotKinematicSixAxis::ReadIniFile(const std::string& path)
{
    // A file that cannot be read ends the process.
    RobotIniReader reader(kinematicType, RobotIniReader::OnFailure::EndProcess);
    ReadArmFile(
        reader, path, maxRobotJoints,
        [&](tinyxml2::XMLElement* kin) {
            reader.ReadFloat(kin, "lz0", &lz0);
            reader.ReadFloat(kin, "lx1", &lx1);
            reader.ReadFloat(kin, "lz1", &lz1);
            reader.ReadFloat(kin, "lx2", &lx2);
            reader.ReadFloat(kin, "lx3", &lx3);
            reader.ReadFloat(kin, "lz3", &lz3);
            reader.ReadFloat(kin, "lx4", &lx4);
            reader.ReadFloat(kin, "lx6", &lx6);
            std::string kind;
            // If no word is returned the flag keeps its value; a word other than "differential"
            // switches it off.
            if (RobotIniReader::LowerCaseWord(kin, "Wrist", &kind)) {
                differentialWrist = kind == "differential";
            }
        },
        [&](tinyxml2::XMLElement* singular) {
            reader.ReadFloat(singular, "Wrist", &wrist);
            reader.ReadFloat(singular, "Center", &center);
            reader.ReadFloat(singular, "Ellbow", &ellbow);
        });
}

void RobotKinematicSixAxis::ForwardKinJ1toJ3(const float* q, Matrix44* out)
{
    // Rz(j1) . [Ry(j2) | (lx1, 0, lz0 + lz1)] . [Ry(j3) | (0, 0, lx2)] . Trans(-lz3, 0, lx3 + lx4),
    // multiplied out: the two y rotations combine into one of j2 + j3.
    float s1, c1, s2, c2, s23, c23;
    SinCos(q[0], &s1, &c1);
    SinCos(q[1], &s2, &c2);
    SinCos(static_cast<double>(q[1]) + q[2], &s23, &c23);
    const float along = lx3 + lx4;
    // Joints 0, 0, 90 with the default lengths give x = 400 and z = 122.15 + 76.3 + 350 + 45 =
    // 593.45. The offset lz3, which points backwards when j2 + j3 is 0, then points up.
    const float x = lx1 + lx2 * s2 - lz3 * c23 + along * s23;  // in the arm plane
    const float z = lz0 + lz1 + lx2 * c2 + lz3 * s23 + along * c23;
    Matrix44& m = *out;
    m = Matrix44();
    m(0, 0) = c1 * c23;
    m(0, 1) = -s1;
    m(0, 2) = c1 * s23;
    m(1, 0) = s1 * c23;
    m(1, 1) = c1;
    m(1, 2) = s1 * s23;
    m(2, 0) = -s23;
    m(2, 1) = 0.0f;
    m(2, 2) = c23;
    m(0, 3) = c1 * x;
    m(1, 3) = s1 * x;
    m(2, 3) = z;
    // InverseKin calls this method too, so the wrist point may belong to a solution rather than to
    // the joints last set.
    wristPoint = Vector3(m(0, 3), m(1, 3), m(2, 3));
}

void RobotKinematicSixAxis::ForwardKinJ4toJ6(const float* q, Matrix44* out) const
{
    // Rz(j4) . Ry(j5) . Rz(j6) . Trans(0, 0, lx6), multiplied out.
    float s4, c4, s5, c5, s6, c6;
    SinCos(q[3], &s4, &c4);
    SinCos(q[4], &s5, &c5);
    SinCos(q[5], &s6, &c6);
    Matrix44& m = *out;
    m = Matrix44();
    m(0, 0) = c4 * c5 * c6 - s4 * s6;
    m(0, 1) = -c4 * c5 * s6 - s4 * c6;
    m(0, 2) = c4 * s5;
    m(1, 0) = s4 * c5 * c6 + c4 * s6;
    m(1, 1) = -s4 * c5 * s6 + c4 * c6;
    m(1, 2) = s4 * s5;
    m(2, 0) = -s5 * c6;
    m(2, 1) = s5 * s6;
    m(2, 2) = c5;
    // Joint 6 turns about the flange axis, so the flange position depends on joints 4 and 5 alone.
    m(0, 3) = m(0, 2) * lx6;
    m(1, 3) = m(1, 2) * lx6;
    m(2, 3) = m(2, 2) * lx6;
}

// Reads wristPoint, so the forward chain of the same joints must have run before. With the default
// forearm angle of 6.42 degrees, a joint 3 of 5 is a bend of -1.42, the opposite sign to the joint
// itself.
void RobotKinematicSixAxis::RecordConfiguration(const float* q)
{
    // The branch is the sign of the elbow bend (joint 3 less the forearm offset angle, taken into
    // (-180, 180]); testing joint 3 itself picks the wrong branch near a stretched or folded arm.
    wristFlipped = q[4] <= 0.0f;
    front = RT::InFrontOfBase(wristPoint, q[0]);
    elbowUp = RT::ElbowUp(q[2] - forearmAngle * kRadToDeg, front);
}

void RobotKinematicSixAxis::SetJoints(const float* user, bool check)
{
    float q[9];
    SetJointsAlongChain(user, check, nrRobotJoints, q, [this](const float* j) {
        Matrix44 chain13;
        Matrix44 chain46;
        ForwardKinJ1toJ3(j, &chain13);
        ForwardKinJ4toJ6(j, &chain46);
        return ComposeRigid(ComposeRigid(chain13, chain46), tool.toolFrame);
    });
    RecordConfiguration(q);
}

void RobotKinematicSixAxis::SetPosition(Matrix44 target, float* callerJoints)
{
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    // zOffset does not enter the inverse: the forward kinematics ignore it as well, so a pose and
    // its solution stay a round trip.
    Matrix44 local = target;
    SubtractLinearAxisPositionOffset(callerJoints, local);
    // The solution is built in a local array. If the inverse throws, AcceptSolution is skipped and
    // errorLogged is not reset, so a run of failing targets is logged only once.
    float result[9] = {};
    InverseKin(local, result);
    AcceptSolution(target, result, callerJoints, nrRobotJoints);
    errorLogged = false;
}

void RobotKinematicSixAxis::InverseKin(Matrix44 target, float* out)
{
    // Matrix44 multiplies right to left, so this takes the tool off the end of the target and
    // leaves the flange pose.
    const Matrix44 flange = tool.toolFrameInverse * target;
    ComputeA1toA3(flange, out);
    Matrix44 chain13;
    // Joints 4 to 6 are solved relative to the forearm, so joints 1 to 3 must be in out before
    // this call. It leaves front, elbowUp and wristFlipped untouched.
    ForwardKinJ1toJ3(out, &chain13);
    ComputeA4toA6(flange, chain13, out);

    JointTurns::FitIntoLimits(*this, out, maxRobotJoints);
}

void RobotKinematicSixAxis::ComputeA1toA3(Matrix44 f, float* out)
{
    // Steps back from the flange by lx6 along its axis to the wrist point, which joints 4 to 6
    // cannot move.
    const float wx = f(0, 3) - f(0, 2) * lx6;
    const float wy = f(1, 3) - f(1, 2) * lx6;
    const float wz = f(2, 3) - f(2, 2) * lx6;

    // The forbidden zone is a square, not a circle: with center 100, (90, 90) is refused although
    // it lies 127 away, while (100, 0) passes.
    if (std::fabs(wx) < center && std::fabs(wy) < center) {
        ArmInverseErrors::CenterAxis(&errorLogged, wx, wy, center);
    }
    const double a1 = std::atan2(static_cast<double>(wy), static_cast<double>(wx));
    const double r = std::sqrt(static_cast<double>(wx) * wx + static_cast<double>(wy) * wy);
    // h and v are measured from the shoulder axis, not the base axis. Behind the base the shoulder
    // offset lies on the far side, so it adds to the distance.
    const double h = front ? r - lx1 : r + lx1;
    const double v = static_cast<double>(wz) - (static_cast<double>(lz0) + lz1);
    const double d = std::sqrt(h * h + v * v);
    // The limit counts the forearm as straight, without lz3: 350 + 400 - 20 = 730 with the
    // defaults.
    if (static_cast<double>(lx2) + lx3 + lx4 - ellbow < d) {
        ArmInverseErrors::OutOfReach(&errorLogged);
    }

    // beta is the elevation of the line from shoulder to wrist. The law of cosines then gives
    // alpha, between that line and the upper arm, and gamma, the inner elbow angle; L is the
    // direct distance from elbow to wrist.
    const double beta = ArmTransforms::AsinOfSide(v / d);
    const double along = static_cast<double>(lx3) + lx4;
    const double L = std::sqrt(static_cast<double>(lz3) * lz3 + along * along);
    const double upper = lx2;
    const double alpha = ArmTransforms::AcosOfSide((d * d - L * L + upper * upper) / (2.0 * d * upper));
    const double gamma = ArmTransforms::AcosOfSide((L * L - d * d + upper * upper) / (2.0 * L * upper));
    // Behind the base axis the arm is solved mirrored, where the forearm offset points the other way.
    const double offset = front ? forearmAngle : -forearmAngle;

    double j1 = a1 * kRadToDeg;
    double j2;
    // The arcsine cannot tell the two sides of the shoulder apart, so the sign of h selects the
    // mirrored formula.
    if (h > 0.0) {
        j2 = elbowUp ? 90.0 - (alpha + beta) * kRadToDeg : 90.0 + (alpha - beta) * kRadToDeg;
    } else {
        j2 = elbowUp ? -90.0 + (beta - alpha) * kRadToDeg : -90.0 + (beta + alpha) * kRadToDeg;
    }
    // For the wrist at (400, 0, 593.45), d is 562.16, beta 44.64, alpha 45.36 and gamma 96.42. In
    // front with the elbow up, j2 = 90 - 90 = 0 and j3 = 180 - (96.42 - 6.42) = 90, the joints
    // that lead there.
    double j3 = elbowUp ? 180.0 - (gamma - offset) * kRadToDeg : (gamma + offset) * kRadToDeg - 180.0;
    // Undoes the mirroring: the base turns half a turn away from the wrist, so an azimuth of 30
    // becomes -150, and the arm leans backwards with both pitch joints negated.
    if (!front) {
        j1 = JointTurns::WrapHalfTurn(j1 + 180.0);
        j2 = -j2;
        j3 = -j3;
    }
    out[0] = static_cast<float>(j1);
    out[1] = static_cast<float>(JointTurns::WrapHalfTurn(j2));
    out[2] = static_cast<float>(j3);
}

void RobotKinematicSixAxis::ComputeA4toA6(Matrix44 f, Matrix44 chain13, float* out)
{
    // Takes joints 1 to 3 off the front of the flange pose, leaving the rotation of joints 4 to 6
    // alone.
    const Matrix44 m = f * ArmTransforms::InverseRigid(chain13);
    const double s = std::sqrt(static_cast<double>(m(0, 2)) * m(0, 2) + static_cast<double>(m(1, 2)) * m(1, 2));
    // s is the absolute sine of joint 5. Near zero the axes of joints 4 and 6 coincide and only
    // their sum or difference is determined; 5 degrees gives a threshold of 0.0875.
    if (std::tan(wrist * 0.017453292) > s) {
        if (!errorLogged) {
            LogSingleton::instance().add("InvKin: HandSingularity:", static_cast<float>(s));
            errorLogged = true;
        }
        throw KinWristSingularity;
    }
    const double pi = 3.14159265358979323846;
    // Turning by a4 brings the flange axis to the negative x side, which makes a5 positive.
    // Undoing the tilt by a5 then leaves a pure z rotation, a6.
    const double a4 = std::atan2(static_cast<double>(m(1, 2)), -static_cast<double>(m(0, 2)));
    const Matrix44 n = m * RT::RotZ(a4 * kRadToDeg);
    const double a5 = std::atan2(-static_cast<double>(n(0, 2)), static_cast<double>(n(2, 2)));
    const Matrix44 p = n * RT::RotY(a5 * kRadToDeg);
    const double a6 = std::atan2(static_cast<double>(p(1, 0)), static_cast<double>(p(0, 0)));

    // Both triples reach the same orientation. Joints 30, 40, 10 give a4 = 150, a5 = 40, a6 =
    // -170, hence primary (-150, -40, -170) and flipped (30, 40, 10). The sign tests keep joints 4
    // and 6 within half a turn.
    const double primary[3] = {-a4, -a5, a6};
    const double flipped[3] = {a4 < 0.0 ? -a4 - pi : pi - a4, a5, a6 > 0.0 ? a6 - pi : a6 + pi};
    // Keeps the recorded sign of joint 5: primary carries -a5 and flipped a5. A NaN selects
    // primary in both cases.
    const bool usePrimary = wristFlipped ? (a5 >= 0.0 || std::isnan(a5)) : (a5 <= 0.0 || std::isnan(a5));
    const double* chosen = usePrimary ? primary : flipped;
    out[3] = static_cast<float>(chosen[0] * kRadToDeg);
    out[4] = static_cast<float>(chosen[1] * kRadToDeg);
    out[5] = static_cast<float>(chosen[2] * kRadToDeg);
}
