/*
 * Checks the linear delta's forward and inverse kinematics against an oracle that computes the
 * flange point in double precision from the geometry alone. The fixture writes a robot file and
 * initialises a robot from it. Joints then go in through SetJoints, the resulting pose goes back
 * through SetPosition on a clone, and the joints read from the clone must match. Refused inputs
 * are checked by thrown code, by log count and by the state staying as it was. The remaining tests
 * cover reading the robot file, its failure reasons and creation by type key.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "foundation/ExternalAxis.h"
#include "kinematics/RobotKinematicDeltaLinear.h"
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
const double kPi = 3.14159265358979323846;

// The linear delta from its description alone, default geometry: rail i at azimuth 120*i deg
// from (250, 600) to (50, 400) in radius and height, carriage at travel q from the upper end,
// rods 400 to platform joints 30 out and 20 above the flange point; the flange hangs at the lower
// common point of the spheres about (carriage - platform joint offset).
bool OracleFlange(const float* q, Vector3* flange)
{
    // The rail falls 200 while it moves 200 inwards, so it is about 282.8 long and each mm of
    // travel lowers radius and height by 200 / 282.8 = 0.707 mm.
    const double rail = std::sqrt(200.0 * 200.0 + 200.0 * 200.0);
    double c[3][3];
    for (int i = 0; i < 3; ++i) {
        const double azimuth = 120.0 * i * kPi / 180.0;
        // The platform never tilts, so the joint offset (30 out, 20 up) can be taken off the
        // carriage instead of added to the flange; all three spheres then meet in the flange point
        // itself. With q = 120 the centre lies at radius 250 - 84.85 - 30 = 135.15 and height 600
        // - 84.85 - 20 = 495.15.
        const double radius = 250.0 - 200.0 * q[i] / rail - 30.0;
        c[i][0] = radius * std::cos(azimuth);
        c[i][1] = radius * std::sin(azimuth);
        c[i][2] = 600.0 - 200.0 * q[i] / rail - 20.0;
    }
    double lower[3];
    double upper[3];
    if (!DeltaKit::SphereIntersections(c, 400.0, lower, upper)) {
        return false;
    }
    *flange = Vector3(static_cast<float>(lower[0]), static_cast<float>(lower[1]), static_cast<float>(lower[2]));
    return true;
}

// Whether every rod rises from its platform joint along its rail's upward direction by more
// than 20 mm: the configuration that the inverse gives (the other carriage position at rod
// length lies further down the rail line, with the carriages beyond the vertical axis and the
// platform outside), away from rods square to their rails, where a float pose no longer pins
// the travel to 0.001 mm.
bool OnInverseBranch(const float* q)
{
    Vector3 flange;
    if (!OracleFlange(q, &flange)) {
        return false;
    }
    const double rail = std::sqrt(200.0 * 200.0 + 200.0 * 200.0);
    for (int i = 0; i < 3; ++i) {
        const double azimuth = 120.0 * i * kPi / 180.0;
        const double radial = (250.0 - 200.0 * q[i] / rail) - 30.0;  // carriage less platform joint, radially
        const double up = (600.0 - 200.0 * q[i] / rail) - 20.0 - flange.z;
        const double flangeRadial = flange.x * std::cos(azimuth) + flange.y * std::sin(azimuth);
        // Upwards along the rail is (out, up) / sqrt 2.
        if (!(((radial - flangeRadial) + up) / std::sqrt(2.0) > 20.0)) {
            return false;
        }
    }
    return true;
}

// A pose whose flange points straight down (C = 180), turned by a about z.
Matrix44 DownAt(float x, float y, float z, float a = 0.0f)
{
    Matrix44 m;
    m.ABCToMatrix(a, 0.0f, 180.0f);
    m.SetTranslation(x, y, z);
    return m;
}

// Radii and rod length differ from the default geometry (260 for 250, 60 for 50, 410 for 400), so
// a value that was not read shows up instead of passing as a default.
const char* const kFullFile = "Type=\"DeltaLinear\" FourthAxis=\"TRUE\" mountZ=\"710\" distZ1=\"90\" distZ2=\"210\" "
                              "radius1=\"260\" radius2=\"60\" lengthJoint=\"410\" distJoint=\"31\" tcpRadius=\"32\" "
                              "tcpHeight=\"22\"";
// The limits differ from joint to joint, so mixed-up indices would be noticed.
const char* const kFullLimits =
    "A1Min=\"-6\" A1Max=\"450\" A2Min=\"-7\" A2Max=\"451\" A3Min=\"-8\" A3Max=\"299\" A4Min=\"-170\" A4Max=\"171\"";

class DeltaLinearTest : public ::testing::Test {
protected:
    DeltaLinearTest()
    {
        // The file gives no lengths, so the robot keeps the default geometry that the oracle has
        // built in. The wide A1 range matters because RoundTrip sets its joints with the limit
        // check on.
        const std::string path =
            files.Write("delta.xml", DeltaKit::RobotFileText("Type=\"DeltaLinear\"", "A1Min=\"-5\" A1Max=\"500\"",
                                                             "<Linkage MaxAngle=\"30\"/>\n"));
        kin.Init("robot", "DeltaLinear", path, 0);
    }

    // Joints through SetJoints, the pose back through SetPosition on a copy; returns the joints.
    static void RoundTrip(RobotKinematic& forward, const float* q, float* back)
    {
        forward.SetJoints(q, true);
        std::unique_ptr<RobotKinematic> inverse(forward.clone());
        float ext[9] = {};
        for (int i = 6; i < 9; ++i) {
            ext[i] = q[i];
        }
        inverse->SetPosition(PoseOf(forward), ext);
        inverse->GetJoints(back);
        EXPECT_TRUE(PosesNear(PoseOf(*inverse), PoseOf(forward), 0.0f, 0.0f));
    }

    // Declared before kin, so it already exists when kin is built and initialised, and outlives
    // it.
    TestSupport::LogCapture log;
    DeltaKit::ScratchRobotFiles files;
    RobotKinematicDeltaLinear kin;
};

TEST_F(DeltaLinearTest, ZeroJointsPutTheCarriagesAtTheUpperRailEndsAndComeBack)
{
    const float zeros[9] = {};
    kin.SetJoints(zeros, true);
    for (int i = 0; i < 3; ++i) {
        Vector3 top(250, 0, 600);
        top.RotateZRad(static_cast<float>(120.0 * i * kPi / 180.0));
        EXPECT_TRUE(PointsNear(kin.carriage[i], top, 1e-3f));
    }
    float back[9];
    RoundTrip(kin, zeros, back);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(back[i], 0.0f, 0.001f);
    }
    float a = 0, b = 0, c = 0;
    PoseOf(kin).MatrixToABC(&a, &b, &c);
    // C = 180 and C = -180 are the same orientation, so only the magnitude is compared.
    EXPECT_NEAR(std::fabs(c), 180.0f, 1e-3f);
}

TEST_F(DeltaLinearTest, ForwardMatchesAnIndependentThreeSphereIntersection)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> travel(-5.0f, 300.0f);
    const float equal[3] = {120.0f, 120.0f, 120.0f};  // centres at one height
    int compared = 0;
    for (int n = 0; n < 300; ++n) {
        float q[9] = {travel(random), travel(random), travel(random)};
        // Equal travels put the sphere centres in one horizontal plane, where a solution that
        // divides by a height difference would break down. Random travels would practically never
        // hit this case.
        if (n == 0) {
            q[0] = equal[0];
            q[1] = equal[1];
            q[2] = equal[2];
        }
        Vector3 expected;
        if (!OracleFlange(q, &expected)) {
            // Where the oracle finds no common point the robot must refuse too, so both have to
            // agree on reachability as well as on position.
            EXPECT_EQ(ThrownCode([&] { kin.SetJoints(q, false); }), RobotKinematic::KinTrilateration);
            continue;
        }
        ASSERT_EQ(ThrownCode([&] { kin.SetJoints(q, false); }), 0);
        ASSERT_TRUE(PointsNear(PoseOf(kin).GetTranslation(), expected, 0.001f))
            << q[0] << " " << q[1] << " " << q[2];
        // Fitness is tested at the oracle's point, not at the robot's own result, so a shared
        // error cannot hide.
        EXPECT_LT(kin.Fitness(q, expected), 0.01f);
        ++compared;
    }
    // Guards against a loop that passes because nearly every sample was skipped.
    EXPECT_GT(compared, 100);
}

// The inverse covers the whole joint range the forward covers on its branch, beyond both rail
// ends as well (the rails are 283 mm long, the travels reach -5 and 500).
class DeltaLinearRoundTrip : public DeltaLinearTest, public ::testing::WithParamInterface<int> {};

TEST_P(DeltaLinearRoundTrip, JointsComeBackOverTheWholeRange)
{
    // The variants build on each other: 0 is plain, 1 adds a shifted and turned tool, 2 keeps that
    // tool and adds the fourth axis.
    const int variant = GetParam();
    if (variant >= 1) {
        DeltaKit::SetTool(kin, 15.0f, -10.0f, 60.0f, 25.0f, 0.0f, 0.0f);
    }
    if (variant == 2) {
        // The flag and the joint count belong together; reading a file with FourthAxis set changes
        // both in the same way.
        kin.fourthAxis = true;
        kin.nrRobotJoints = 4;
    }
    std::mt19937 random(5);
    std::uniform_real_distribution<float> travel12(-5.0f, 500.0f);
    std::uniform_real_distribution<float> travel3(-5.0f, 300.0f);
    std::uniform_real_distribution<float> turn(-179.0f, 179.0f);
    // Fixed corner cases, including carriages past the lower rail end. For three travels of 300
    // the centres lie at radius 7.87 and height 367.87, the flange at about z = -32, and the
    // projection is about 288, well above the margin of 20.
    const float ends[][3] = {{-5, -5, -5}, {300, 300, 300}, {350, 100, 100}, {-5, 200, 100}};
    int checked = 0;
    for (int n = 0; n < 300; ++n) {
        float q[9] = {travel12(random), travel12(random), travel3(random), turn(random)};
        if (n < 4) {
            q[0] = ends[n][0];
            q[1] = ends[n][1];
            q[2] = ends[n][2];
        }
        if (variant != 2) {
            // The comparison below covers four joints in every variant; without a fourth axis the
            // inverse must return 0 there.
            q[3] = 0.0f;
        }
        if (n < 4) {
            // The fixed cases must lie on the branch. Skipping them like random ones would
            // silently lose the coverage beyond the rail ends.
            ASSERT_TRUE(OnInverseBranch(q)) << n;
        } else if (!OnInverseBranch(q)) {
            continue;  // rods too short for these carriages, or the other branch
        }
        // Works on a clone so that each sample starts from the same state and kin keeps its own.
        std::unique_ptr<RobotKinematic> forward(kin.clone());
        float back[9];
        RoundTrip(*forward, q, back);
        for (int i = 0; i < 4; ++i) {
            ASSERT_NEAR(back[i], q[i], i < 3 ? 0.001f : 0.0005f)
                << "joint " << i << " of " << q[0] << " " << q[1] << " " << q[2] << " " << q[3];
        }
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

INSTANTIATE_TEST_SUITE_P(PlainToolFourthAxis, DeltaLinearRoundTrip, ::testing::Values(0, 1, 2));

TEST_F(DeltaLinearTest, FourthAxisTurnsTheToolAndIsReadFromTheFlange)
{
    kin.fourthAxis = true;
    kin.nrRobotJoints = 4;
    const float q[9] = {50, 60, 70, 30};
    kin.SetJoints(q, true);
    float a = 0, b = 0, c = 0;
    PoseOf(kin).MatrixToABC(&a, &b, &c);
    // The flange points down, so a positive turn of the axis appears as a negative A in the pose.
    EXPECT_NEAR(a, -30.0f, 1e-3f);
    EXPECT_NEAR(b, 0.0f, 1e-3f);
    EXPECT_NEAR(std::fabs(c), 180.0f, 1e-3f);

    float ext[9] = {};
    kin.SetPosition(PoseOf(kin), ext);
    float back[9];
    kin.GetJoints(back);
    EXPECT_NEAR(back[3], 30.0f, 1e-3f);
    const Vector3 at = PoseOf(kin).GetTranslation();
    // Asks for A = 0 while the axis still stands at 30: the result must come from the target, not
    // from the previous joint value.
    kin.SetPosition(DownAt(at.x, at.y, at.z, 0.0f), ext);
    kin.GetJoints(back);
    EXPECT_NEAR(back[3], 0.0f, 1e-3f);

    // A tool turned by 40 deg about z: the pose shows the tool's turn, the axis stays at 30.
    DeltaKit::SetTool(kin, 0.0f, 0.0f, 0.0f, 40.0f, 0.0f, 0.0f);
    kin.SetJoints(q, true);
    PoseOf(kin).MatrixToABC(&a, &b, &c);
    // The tool's turn is reversed by the downward flange as well: -30 - 40 = -70.
    EXPECT_NEAR(a, -70.0f, 1e-3f);
    kin.SetPosition(PoseOf(kin), ext);
    kin.GetJoints(back);
    EXPECT_NEAR(back[3], 30.0f, 1e-3f);
}

TEST_F(DeltaLinearTest, SetPositionKeepsTheTargetOrientation)
{
    const float q[9] = {100, 100, 100};
    kin.SetJoints(q, true);
    const Vector3 at = PoseOf(kin).GetTranslation();
    Matrix44 target;
    // A tilt that this mechanism cannot produce. The target is still accepted and kept unchanged,
    // since its position was taken from a reachable pose.
    target.ABCToMatrix(10.0f, 5.0f, 170.0f);
    target.SetTranslation(at);
    float ext[9] = {};
    kin.SetPosition(target, ext);
    EXPECT_TRUE(PosesNear(PoseOf(kin), target, 0.0f, 0.0f));
}

TEST_F(DeltaLinearTest, OutOfReachIsCodeTwentyTwoLoggedOnceUntilSetJointsSucceeds)
{
    float ext[9] = {};
    float before[9];
    kin.GetJoints(before);
    // Far below: more than a rod length from every rail line.
    const Matrix44 far = DownAt(0, 0, -500);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(ThrownCode([&] { kin.SetPosition(far, ext); }), RobotKinematic::KinOutOfReach);
    }
    EXPECT_EQ(log.Count("InvKin: OutofReach"), 1);
    float after[9];
    kin.GetJoints(after);
    for (int i = 0; i < 9; ++i) {
        // Exact comparison: a refused target must not touch any joint, not even by rounding.
        EXPECT_EQ(after[i], before[i]);
    }
    // A successful SetPosition leaves the flag; a successful SetJoints clears it.
    const float zeros[9] = {};
    kin.SetJoints(zeros, true);
    kin.SetPosition(PoseOf(kin), ext);
    EXPECT_EQ(ThrownCode([&] { kin.SetPosition(far, ext); }), RobotKinematic::KinOutOfReach);
    EXPECT_EQ(log.Count("InvKin: OutofReach"), 2);
    EXPECT_EQ(ThrownCode([&] { kin.SetPosition(far, ext); }), RobotKinematic::KinOutOfReach);
    EXPECT_EQ(log.Count("InvKin: OutofReach"), 2);
    // Not a number is out of reach as well, never a set-point.
    EXPECT_EQ(ThrownCode([&] { kin.SetPosition(DownAt(kNaN, 0, 200), ext); }), RobotKinematic::KinOutOfReach);
}

TEST_F(DeltaLinearTest, SpheresThatDoNotMeetAreCodeTwentyEightLoggedOnce)
{
    // Moves the first carriage so far up and out that its sphere centre is about 1076 from the
    // others, more than two rods of 400 can span.
    const float apart[9] = {-800, 0, 0};
    const Matrix44 pose = PoseOf(kin);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(ThrownCode([&] { kin.SetJoints(apart, false); }), RobotKinematic::KinTrilateration);
    }
    EXPECT_EQ(log.Count("ForwKin: TrilaterationError"), 1);
    EXPECT_TRUE(PosesNear(PoseOf(kin), pose, 0.0f, 0.0f));
    const float zeros[9] = {};
    // A successful SetJoints rearms the message, so the next failure is logged a second time.
    kin.SetJoints(zeros, false);
    EXPECT_EQ(ThrownCode([&] { kin.SetJoints(apart, false); }), RobotKinematic::KinTrilateration);
    EXPECT_EQ(log.Count("ForwKin: TrilaterationError"), 2);
}

TEST_F(DeltaLinearTest, JointsThatAreNotNumbersAreRefused)
{
    const float q[9] = {0, kNaN, 0};
    EXPECT_EQ(ThrownCode([&] { kin.SetJoints(q, false); }), RobotKinematic::KinJointNaN);
    EXPECT_EQ(ThrownCode([&] { kin.SetJoints(q, true); }), RobotKinematic::KinJointNaN);
    // The log counts joints from zero, so the NaN at index 1 is "Joint 1".
    EXPECT_TRUE(log.ContainsPart("NAN in Joint 1"));
}

TEST_F(DeltaLinearTest, DependentLinearAxisRoundTrips)
{
    ExternalAxis axis;
    axis.Kinematic = ExternalAxis::Dependent;
    // At 0 deg the axis runs along +y; 90 deg turns it to -x, so a travel of 150 moves the pose by
    // -150 in x, and lz0 lifts it by 12.
    axis.DirectionAngleToY = 90;
    axis.lz0 = 12.0;
    kin.AddExternalAxis(axis);
    const float q[9] = {40, 80, 120, 0, 0, 0, 150};
    Vector3 flange;
    ASSERT_TRUE(OracleFlange(q, &flange));
    kin.SetJoints(q, true);
    EXPECT_TRUE(PointsNear(PoseOf(kin).GetTranslation(), Vector3(flange.x - 150.0f, flange.y, flange.z + 12.0f), 0.001f));
    float back[9];
    RoundTrip(kin, q, back);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(back[i], q[i], 0.001f);
    }
    EXPECT_FLOAT_EQ(back[6], 150.0f);
}

TEST_F(DeltaLinearTest, ReadsGeometryLinkageLimitsAndFourthAxisFromTheFile)
{
    RobotKinematicDeltaLinear read;
    // Drops what the fixture's own Init logged, so the messages found below come from this robot.
    log.Clear();
    read.Init("r1", "DeltaLinear",
              files.Write("full.xml", DeltaKit::RobotFileText(kFullFile, kFullLimits, "<Linkage MaxAngle=\"25\"/>\n")), 1);
    EXPECT_TRUE(read.fourthAxis);
    EXPECT_EQ(read.nrRobotJoints, 4);
    EXPECT_FLOAT_EQ(read.mountZ, 710.0f);
    EXPECT_FLOAT_EQ(read.distZ1, 90.0f);
    EXPECT_FLOAT_EQ(read.distZ2, 210.0f);
    EXPECT_FLOAT_EQ(read.radius1, 260.0f);
    EXPECT_FLOAT_EQ(read.radius2, 60.0f);
    EXPECT_FLOAT_EQ(read.lengthJoint, 410.0f);
    EXPECT_FLOAT_EQ(read.distJoint, 31.0f);
    EXPECT_FLOAT_EQ(read.tcpRadius, 32.0f);
    EXPECT_FLOAT_EQ(read.tcpHeight, 22.0f);
    EXPECT_FLOAT_EQ(read.maxLinkageAngle, 25.0f);
    EXPECT_FLOAT_EQ(read.jointLimits[3][0], -170.0f);
    EXPECT_FLOAT_EQ(read.jointLimits[3][1], 171.0f);
    EXPECT_FLOAT_EQ(read.maxJointVelocities[0], 11.0f);
    // The rail top follows from the values read: radius1 = 260 and mountZ - distZ1 = 710 - 90 =
    // 620.
    EXPECT_TRUE(PointsNear(read.railTop[0], Vector3(260, 0, 620), 1e-4f));
    EXPECT_TRUE(log.Contains("RKCartesian r1 / DeltaLinear  - Kinematic Data: "));
    EXPECT_TRUE(log.Contains("Fourth Axis is available"));
    // Joint 3, counted from zero, is A4 in the file.
    EXPECT_TRUE(log.Contains("   Joint 3:  Min -170.0  Max 171.0   MaxVel 14.0   MaxAcc 104.0   JointOffset 0.0   "
                             "JointDirection 1.0"));
    EXPECT_EQ(DeltaKit::Reason(), "na");

    std::unique_ptr<RobotKinematic> copy(read.clone());
    auto* c = dynamic_cast<RobotKinematicDeltaLinear*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->fourthAxis);
    EXPECT_FLOAT_EQ(c->maxLinkageAngle, 25.0f);
    // The rail points must be copied along with the settings, as the clone is used without another
    // Init.
    EXPECT_TRUE(PointsNear(c->railBottom[2], read.railBottom[2], 0.0f));
}

using DeltaKit::FileFailure;

class DeltaLinearFileFailure : public DeltaLinearTest, public ::testing::WithParamInterface<FileFailure> {};

TEST_P(DeltaLinearFileFailure, LogsAndSetsTheReason)
{
    DeltaKit::ExpectFileFailure<RobotKinematicDeltaLinear>(files, GetParam(), "DeltaLinear", log);
}

// The files get further step by step: missing, malformed, wrong root, then one required line
// absent at a time. The last two share reason 55, so only the log text tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Reasons, DeltaLinearFileFailure,
    ::testing::Values(
        FileFailure{"none", "", "RobotKinematicDeltaLinear: could not find robot ini file: ", "51 Robot Ini not found"},
        FileFailure{"bad", "<Robot><Kinematic", "RobotKinematicDeltaLinear: could not read robot ini file correctly: ",
                    "52 Robot Ini not correct"},
        FileFailure{"noroot", "<Other/>", "RobotKinematicDeltaLinear: line Robot not found in robot ini file!",
                    "53 Robot Ini not complete"},
        FileFailure{"nokin", DeltaKit::RobotFileText("", "", "<Linkage/>", false, true),
                    "RobotKinematicDeltaLinear: line Kinematic not found in robot ini file!", "54 Robot Ini not complete"},
        FileFailure{"nolinkage", DeltaKit::RobotFileText("lengthJoint=\"400\"", ""),
                    "RobotKinematicDeltaLinear: line Linkage not found in robot ini file!", "55 Robot Ini not complete"},
        FileFailure{"nolimits", DeltaKit::RobotFileText("lengthJoint=\"400\"", "", "<Linkage/>", true, false),
                    "RobotKinematicDeltaLinear: line SoftwareMinMax not found in robot ini file!",
                    "55 Robot Ini not complete"}),
    DeltaKit::FileFailureName);

TEST(DeltaLinearFactory, TypeKeyCreatesTheLinearDelta)
{
    std::unique_ptr<RobotKinematic> kin(RobotKinematic::Create("DeltaLinear"));
    // Also catches an unknown key: the cast of a null pointer is null, and the assertion stops the
    // test before kin is used.
    ASSERT_NE(dynamic_cast<RobotKinematicDeltaLinear*>(kin.get()), nullptr);
    EXPECT_EQ(kin->nrRobotJoints, 3);
    EXPECT_EQ(kin->kinematicType, "RobotKinematicDeltaLinear");
}

} // namespace
