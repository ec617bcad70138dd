#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "foundation/ExternalAxis.h"
#include "kinematics/RobotKinematicDelta.h"
#include "support/LogCapture.h"
#include "tests/kinematics/DeltaTestKit.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;
using DeltaKit::PointsNear;
using DeltaKit::PoseOf;
using DeltaKit::PosesNear;
using DeltaKit::ThrownCode;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

Matrix44 At(float x, float y, float z)
{
    Matrix44 m;
    m.SetTranslation(x, y, z);
    return m;
}

struct Dbl {
    double x, y, z;
};
Dbl operator-(Dbl a, Dbl b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Dbl operator+(Dbl a, Dbl b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Dbl operator*(Dbl a, double f) { return {a.x * f, a.y * f, a.z * f}; }
double Dot(Dbl a, Dbl b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Dbl Cross(Dbl a, Dbl b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// The delta built from its description alone: arm k in the vertical plane at azimuth
// -(k-1)*120 deg, shoulder at radius 50 and height 20, arm 140 raised by theta, rods 180 down to
// lower joints 30 out and 10 below the effector point. The effector lies on three spheres of
// rod length about (elbow - lower-joint offset). Of their two common points it takes the one with
// every elbow outwards of the line from its shoulder to its lower joint and every lower joint at
// least 20 mm inside the reach of its stretched arm and rod (the inverse's workspace).
// edge: an arm and its rods (in the arm's plane) lie within about 1 deg of one line, where a
// float pose no longer pins the joint to 0.001 deg.
bool OracleEffector(const float* deg, Dbl* out, bool* edge = nullptr)
{
    const double pi = 3.14159265358979323846;
    Dbl centre[3];
    Dbl dir[3];
    for (int k = 0; k < 3; ++k) {
        const double azimuth = -k * 2.0 * pi / 3.0;
        const double theta = deg[k] * pi / 180.0;
        dir[k] = {std::cos(azimuth), std::sin(azimuth), 0.0};
        centre[k] = dir[k] * (50.0 + 140.0 * std::cos(theta) - 30.0) + Dbl{0, 0, 20.0 + 140.0 * std::sin(theta) + 10.0};
    }
    const Dbl ex0 = centre[1] - centre[0];
    const double d = std::sqrt(Dot(ex0, ex0));
    const Dbl ex = ex0 * (1.0 / d);
    const Dbl p3 = centre[2] - centre[0];
    const double i = Dot(ex, p3);
    Dbl ey0 = p3 - ex * i;
    const double j = std::sqrt(Dot(ey0, ey0));
    const Dbl ey = ey0 * (1.0 / j);
    const Dbl ez = Cross(ex, ey);
    const double r = 180.0;
    const double x = d / 2.0;
    const double y = (i * i + j * j) / (2.0 * j) - i * x / j;
    const double zz = r * r - x * x - y * y;
    if (zz < 0.0) {
        return false;
    }
    for (double sign : {1.0, -1.0}) {
        const Dbl p = centre[0] + ex * x + ey * y + ez * (sign * std::sqrt(zz));
        bool inside = true;
        bool nearLine = false;
        for (int k = 0; k < 3; ++k) {
            const double theta = deg[k] * pi / 180.0;
            const Dbl reach = p + dir[k] * 30.0 + Dbl{0, 0, -10.0} - (dir[k] * 50.0 + Dbl{0, 0, 20.0});
            // In the arm's plane: the lower joint relative to the shoulder, the arm, the rods.
            const double jr = Dot(reach, dir[k]);
            const double ar = 140.0 * std::cos(theta);
            const double az = 140.0 * std::sin(theta);
            const double rr = jr - ar;
            const double rz = reach.z - az;
            if (jr * az - reach.z * ar > 1e-6 || std::sqrt(Dot(reach, reach)) + 20.0 > 320.0) {
                inside = false;
            }
            nearLine = nearLine || std::fabs((ar * rz - az * rr) / (140.0 * std::sqrt(rr * rr + rz * rz))) < 0.02;
        }
        if (inside) {
            *out = p;
            if (edge != nullptr) {
                *edge = nearLine;
            }
            return true;
        }
    }
    return false;
}

class DeltaTest : public ::testing::Test {
protected:
    DeltaTest() { delta.Init("robot", "Delta", "/nonexistent/robot.xml", 0); }

    // A fresh robot, as after Init, with the joints set: the forward from the far start pose.
    static Vector3 FreshForward(const float* joints)
    {
        RobotKinematicDelta kin;
        kin.Init("robot", "Delta", "", 0);
        kin.SetJoints(joints, false);
        return PoseOf(kin).GetTranslation();
    }

    TestSupport::LogCapture log;
    RobotKinematicDelta delta;
};

TEST_F(DeltaTest, InitSetsFixedGeometryLimitsAndStartPose)
{
    EXPECT_TRUE(log.Contains("RKDelta: Init"));
    EXPECT_EQ(delta.nrRobotJoints, 3);
    EXPECT_EQ(delta.kinematicType, "RobotKinematicDelta");
    EXPECT_TRUE(PosesNear(PoseOf(delta), At(0, 0, 300), 0.0f, 0.0f));
    float limits[9][2];
    delta.GetMinMaxValues(limits);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(limits[i][0], -90.0f);
        EXPECT_FLOAT_EQ(limits[i][1], 120.0f);
    }
    EXPECT_FLOAT_EQ(delta.maxJointVelocities[8], 100.0f);
    EXPECT_DOUBLE_EQ(delta.maxAccLinInc, 2000.0);
}

TEST_F(DeltaTest, ZeroJointsReachTheirPoseInOneCallFromTheInitPose)
{
    const float zeros[9] = {};
    delta.SetJoints(zeros, true);
    EXPECT_TRUE(PointsNear(PoseOf(delta).GetTranslation(), Vector3(0, 0, 112.46f), 0.01f));
    // Standing still: the same joints give the same pose again.
    const Matrix44 first = PoseOf(delta);
    delta.SetJoints(zeros, true);
    EXPECT_TRUE(PosesNear(PoseOf(delta), first, 1e-4f, 0.0f));
}

TEST_F(DeltaTest, InverseOfTheExamplePointAndForwardFromTenMillimetresAway)
{
    float q[9] = {};
    delta.InverseKin(At(10, -20, 120), q);
    EXPECT_NEAR(q[0], -3.195f, 0.002f);
    EXPECT_NEAR(q[1], -4.895f, 0.002f);
    EXPECT_NEAR(q[2], 19.192f, 0.002f);
    Matrix44 start = At(20, -20, 120);
    delta.ForwardKin(q, start);
    EXPECT_TRUE(PointsNear(start.GetTranslation(), Vector3(10, -20, 120), 0.001f));
}

TEST_F(DeltaTest, ForwardMatchesAnIndependentThreeSphereIntersection)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> angle(-90.0f, 120.0f);
    int compared = 0;
    for (int n = 0; n < 200; ++n) {
        float q[9] = {angle(random), angle(random), angle(random)};
        Dbl expected;
        if (!OracleEffector(q, &expected)) {
            continue;
        }
        Matrix44 found = At(0, 0, 300);
        const float error = delta.ForwardKin(q, found);
        ASSERT_LT(error, RobotKinematicDelta::searchFailError) << q[0] << " " << q[1] << " " << q[2];
        ASSERT_TRUE(PointsNear(found.GetTranslation(),
                               Vector3(static_cast<float>(expected.x), static_cast<float>(expected.y),
                                       static_cast<float>(expected.z)),
                               0.002f))
            << "joints " << q[0] << " " << q[1] << " " << q[2];
        ++compared;
    }
    EXPECT_GT(compared, 100);
}

TEST_F(DeltaTest, FarStartsOnEitherSideStillGiveTheInverseBranch)
{
    // Arms raised to 120: the start pose (0, 0, 300) lies nearer the mirror point (z about 324)
    // than the effector's point (z about -21.7).
    const float raised[9] = {120, 120, 120};
    EXPECT_TRUE(PointsNear(FreshForward(raised), Vector3(0, 0, -21.7f), 0.05f));
    Dbl expected;
    ASSERT_TRUE(OracleEffector(raised, &expected));
    EXPECT_TRUE(PointsNear(FreshForward(raised), Vector3(0, 0, static_cast<float>(expected.z)), 0.002f));
}

TEST_F(DeltaTest, CoincidentSphereCentresStillGiveAPointOnAllThreeRods)
{
    // At about 98.21 deg the rod sphere of an arm is centred on the vertical axis: two such arms
    // share one centre and the spheres meet in a circle, which no closed form singles out.
    const float onAxis = static_cast<float>(90.0 + std::asin(20.0 / 140.0) * 57.29578);
    const float q[9] = {onAxis, onAxis, 40.0f};
    Matrix44 found = At(0, 0, 100);
    EXPECT_LT(delta.ForwardKin(q, found), RobotKinematicDelta::searchFailError);
    EXPECT_TRUE(std::isfinite(found(0, 3)) && std::isfinite(found(1, 3)) && std::isfinite(found(2, 3)));
}

TEST_F(DeltaTest, ReachTestAtTheStretchedArmAndRod)
{
    // Arm 1, point (0, 0, z): C = (-20, 0, z - 30).
    EXPECT_EQ(ThrownCode([&] { delta.ComputeOneJoint(0, Vector3(0, 0, -269)); }), 0);
    EXPECT_EQ(ThrownCode([&] { delta.ComputeOneJoint(0, Vector3(0, 0, -270)); }), RobotKinematic::KinDeltaArmReach);
}

TEST_F(DeltaTest, PointsWithoutAnArmSolutionAreCodeFiveNeverASetPoint)
{
    const float zeros[9] = {};
    delta.SetJoints(zeros, true);
    float before[9];
    delta.GetJoints(before);
    const Matrix44 pose = PoseOf(delta);
    float ext[9] = {};
    log.Clear();
    // Inside the inner reach the arm triangle has no solution; beyond the outer reach the test fails.
    const Matrix44 targets[] = {At(0, 0, 30), At(0, 0, -400), At(kNaN, 0, 100), At(0, 0, kNaN)};
    for (const Matrix44& target : targets) {
        EXPECT_EQ(ThrownCode([&] { delta.SetPosition(target, ext); }), RobotKinematic::KinDeltaArmReach);
    }
    float after[9];
    delta.GetJoints(after);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(after[i], before[i]);
    }
    EXPECT_TRUE(PosesNear(PoseOf(delta), pose, 0.0f, 0.0f));
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(DeltaTest, RodTiltAboveThirtyDegreesIsCodeTwelve)
{
    float q[9] = {};
    delta.InverseKin(At(0, 100, 120), q);
    EXPECT_NEAR(q[0], 25.285f, 0.01f);
    EXPECT_NEAR(q[1], 63.395f, 0.01f);
    EXPECT_NEAR(q[2], -32.413f, 0.01f);
    float ext[9] = {};
    log.Clear();
    EXPECT_EQ(ThrownCode([&] { delta.SetPosition(At(0, 100, 120), ext); }), RobotKinematic::KinDeltaLinkage);
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_EQ(ThrownCode([&] { delta.SetPosition(At(0, 80, 120), ext); }), 0);
    // The same rule holds in the forward direction, also without check.
    EXPECT_EQ(ThrownCode([&] { delta.SetJoints(q, false); }), RobotKinematic::KinDeltaLinkage);
}

TEST_F(DeltaTest, SetPositionLeavesJointLimitsToSetJoints)
{
    float ext[9] = {};
    ASSERT_EQ(ThrownCode([&] { delta.SetPosition(At(0, 0, -200), ext); }), 0);
    float q[9];
    delta.GetJoints(q);
    EXPECT_LT(q[0], -90.0f);
    // SetJoints with check then refuses to move further out.
    q[0] -= 1.0f;
    EXPECT_EQ(ThrownCode([&] { delta.SetJoints(q, true); }), RobotKinematic::KinJointMin);
}

TEST_F(DeltaTest, JointsThatAreNotNumbersAreRefused)
{
    float q[9] = {0, kNaN, 0};
    EXPECT_EQ(ThrownCode([&] { delta.SetJoints(q, true); }), RobotKinematic::KinJointNaN);
    EXPECT_EQ(ThrownCode([&] { delta.SetJoints(q, false); }), RobotKinematic::KinJointNaN);
    EXPECT_TRUE(log.ContainsPart("NAN in Joint 1"));
    const float infinite[9] = {0, 0, std::numeric_limits<float>::infinity()};
    EXPECT_EQ(ThrownCode([&] { delta.SetJoints(infinite, false); }), RobotKinematic::KinJointNaN);
    EXPECT_TRUE(PosesNear(PoseOf(delta), At(0, 0, 300), 0.0f, 0.0f));
}

// For joints inside the limits and the workspace (every elbow outwards, the branch of the
// inverse) the inverse of the forward pose gives the joints back and the forward of those the
// pose, from a fresh object (far start) and from a running one.
class DeltaRoundTrip : public DeltaTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeltaRoundTrip, JointsAndPosesComeBack)
{
    const bool withTool = GetParam();
    if (withTool) {
        DeltaKit::SetTool(delta, 12.0f, -7.0f, 85.0f, 30.0f, 0.0f, 0.0f);
    }
    std::mt19937 random(11);
    std::uniform_real_distribution<float> angle(-90.0f, 120.0f);
    int checked = 0;
    for (int n = 0; n < 400; ++n) {
        const float q[9] = {angle(random), angle(random), angle(random)};
        Dbl expected;
        bool edge = false;
        if (!OracleEffector(q, &expected, &edge) || edge) {
            continue;  // outside the workspace, or an arm in line with its rods
        }
        std::unique_ptr<RobotKinematic> fresh(delta.clone());
        fresh->pose = At(0, 0, 300);
        if (ThrownCode([&] { fresh->SetJoints(q, true); }) != 0) {
            continue;  // rods tilted too far
        }
        const Matrix44 pose = PoseOf(*fresh);
        float ext[9] = {};
        std::unique_ptr<RobotKinematic> inverse(delta.clone());
        ASSERT_EQ(ThrownCode([&] { inverse->SetPosition(pose, ext); }), 0) << q[0] << " " << q[1] << " " << q[2];
        float back[9];
        inverse->GetJoints(back);
        for (int i = 0; i < 3; ++i) {
            ASSERT_NEAR(back[i], q[i], 0.001f) << "joint " << i << " of " << q[0] << " " << q[1] << " " << q[2];
        }
        ASSERT_TRUE(PosesNear(PoseOf(*inverse), pose, 0.01f));
        // The running robot: forward from the previous pose.
        delta.SetJoints(back, false);
        ASSERT_TRUE(PosesNear(PoseOf(delta), pose, 0.01f));
        ++checked;
    }
    EXPECT_GT(checked, 50);
}

INSTANTIATE_TEST_SUITE_P(ToolOrNot, DeltaRoundTrip, ::testing::Values(false, true));

TEST_F(DeltaTest, RotatedToolDoesNotAccumulateFromCallToCall)
{
    DeltaKit::SetTool(delta, 0.0f, 0.0f, 50.0f, 45.0f, 0.0f, 0.0f);
    const float q[9] = {10, 20, 30};
    delta.SetJoints(q, true);
    const Matrix44 first = PoseOf(delta);
    for (int n = 0; n < 5; ++n) {
        delta.SetJoints(q, true);
    }
    EXPECT_TRUE(PosesNear(PoseOf(delta), first, 1e-3f, 1e-6f));
    float a = 0;
    float b = 0;
    float c = 0;
    PoseOf(delta).MatrixToABC(&a, &b, &c);
    EXPECT_NEAR(a, 45.0f, 0.01f);
    EXPECT_NEAR(b, 0.0f, 0.01f);
    EXPECT_NEAR(c, 0.0f, 0.01f);
    // The tool centre point is the effector point plus the tool offset (the effector never turns).
    Dbl effector;
    ASSERT_TRUE(OracleEffector(q, &effector));
    EXPECT_TRUE(PointsNear(PoseOf(delta).GetTranslation(),
                           Vector3(static_cast<float>(effector.x), static_cast<float>(effector.y),
                                   static_cast<float>(effector.z) + 50.0f),
                           0.002f));
}

TEST_F(DeltaTest, DependentLinearAxisShiftsThePoseBothWays)
{
    ExternalAxis axis;
    axis.Kinematic = ExternalAxis::Dependent;
    axis.DirectionAngleToY = 0;
    axis.lz0 = 15.0;
    delta.AddExternalAxis(axis);
    const float q[9] = {5, 10, 15, 0, 0, 0, 200};
    delta.SetJoints(q, true);
    Dbl effector;
    ASSERT_TRUE(OracleEffector(q, &effector));
    EXPECT_TRUE(PointsNear(PoseOf(delta).GetTranslation(),
                           Vector3(static_cast<float>(effector.x), static_cast<float>(effector.y) + 200.0f,
                                   static_cast<float>(effector.z) + 15.0f),
                           0.002f));
    float ext[9] = {0, 0, 0, 0, 0, 0, 200};
    RobotKinematicDelta other;
    other = delta;
    other.SetPosition(PoseOf(delta), ext);
    float back[9];
    other.GetJoints(back);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(back[i], q[i], 0.001f);
    }
    EXPECT_FLOAT_EQ(back[6], 200.0f);
}

TEST_F(DeltaTest, CloneCopiesGeometryAndState)
{
    delta.rodLength = 190.0f;
    const float q[9] = {10, 20, 30};
    delta.SetJoints(q, false);
    std::unique_ptr<RobotKinematic> copy(delta.clone());
    auto* d = dynamic_cast<RobotKinematicDelta*>(copy.get());
    ASSERT_NE(d, nullptr);
    EXPECT_FLOAT_EQ(d->rodLength, 190.0f);
    EXPECT_TRUE(PosesNear(PoseOf(*copy), PoseOf(delta), 0.0f, 0.0f));
    const float r[9] = {-10, 5, 40};
    copy->SetJoints(r, false);
    delta.SetJoints(r, false);
    EXPECT_TRUE(PosesNear(PoseOf(*copy), PoseOf(delta), 1e-4f, 0.0f));
}

TEST(DeltaFactory, TypeKeyCreatesTheDelta)
{
    std::unique_ptr<RobotKinematic> kin(RobotKinematic::Create("Delta"));
    ASSERT_NE(dynamic_cast<RobotKinematicDelta*>(kin.get()), nullptr);
    EXPECT_EQ(kin->nrRobotJoints, 3);
}

} // namespace
