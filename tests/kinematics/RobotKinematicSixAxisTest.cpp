/*
 * Checks the six-axis arm against hand formulas, random round trips, singularities, its robot file
 * reader and the coupling of its wrist motors. The fixture reads a complete default robot file;
 * its Forward helper sets the joints and returns the pose, and it also leaves the wrist point and
 * the configuration (front, elbow, wrist sign) in the arm. SetPosition depends on that: it solves
 * for the configuration and joint turn the arm stands in, so a round trip calls Forward directly
 * before it. Structural file errors end the process and therefore run as death tests, while
 * missing velocity sections only set a reason.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "foundation/LogSingleton.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"
#include "tests/kinematics/RobotFileBuilder.h"

namespace {

using DataTypes::Matrix44;

using ArmTest::RotationDifferenceDeg;
using ArmTest::ThrownCode;
using ArmTest::TranslationDifference;

class SixAxisTest : public ::testing::Test {
protected:
    SixAxisTest()
    {
        // An unmodified RobotFile is complete, so Init succeeds for the tests built on this
        // fixture. Tests that need another file call Init again on the same arm.
        const std::string path = scratch.Write("six.xml", KinTest::RobotFile().Text());
        k.Init("arm", "StandardSixAxisPlus", path, 0);
        k.cycleTimeMS = 10;
    }
    Matrix44 Forward(const float* user)
    {
        // False skips the limit check. The call also refreshes wristPoint, front, elbowUp and
        // wristFlipped, which the tests read right afterwards.
        k.SetJoints(user, false);
        return k.pose;
    }
    KinTest::ScratchRobot scratch;
    RobotKinematicSixAxis k;
};

TEST_F(SixAxisTest, StartJointsAreInternal)
{
    // A separate arm, because the one in the fixture has already been through Init. These are the
    // values it holds before any robot file is read.
    RobotKinematicSixAxis fresh;
    float out[9];
    fresh.GetJoints(out);
    EXPECT_FLOAT_EQ(out[1], 30);
    EXPECT_FLOAT_EQ(out[2], -50);
}

TEST_F(SixAxisTest, AllZeroJointsGiveTheHandComputedPose)
{
    // Joint 3 is offset by 90: the forearm points forward; wrist point at x = lx3, z = 198.45 + lx2 + lz3.
    const float zero[9] = {};
    const Matrix44 p = Forward(zero);
    // The forearm of 400 and the flange distance of 80 both point forward, so x is 480. The height
    // is 122.15 + 76.3 + 350 + 45 = 593.45.
    EXPECT_NEAR(p(0, 3), 400 + 80, 1e-3);
    EXPECT_NEAR(p(1, 3), 0, 1e-3);
    EXPECT_NEAR(p(2, 3), 122.15 + 76.3 + 350 + 45, 1e-3);
    // Flange z axis along base x, flange x axis along base -z.
    EXPECT_NEAR(p(0, 2), 1, 1e-5);
    EXPECT_NEAR(p(2, 0), -1, 1e-5);
    EXPECT_NEAR(p(1, 1), 1, 1e-5);
}

TEST_F(SixAxisTest, PlanarCaseMatchesHandFormula)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(-120, 120);
    for (int n = 0; n < 50; ++n) {
        const double a = angle(rng), b = angle(rng), c = angle(rng);
        const float user[9] = {0, static_cast<float>(a), static_cast<float>(b), 0, static_cast<float>(c), 0, 0, 0, 0};
        const Matrix44 p = Forward(user);
        const double r = M_PI / 180;
        // Angles are measured from the vertical, so lengths go with the sine in x and the cosine
        // in z. With a = 90 and b = c = 0 the forearm angle is 180: x = 350 + 45 = 395 and z =
        // 198.45 - 400 - 80 = -281.55.
        const double fore = (a + b + 90) * r;
        const double x = 350 * std::sin(a * r) - 45 * std::cos(fore) + 400 * std::sin(fore) + 80 * std::sin(fore + c * r);
        const double z = 198.45 + 350 * std::cos(a * r) + 45 * std::sin(fore) + 400 * std::cos(fore) + 80 * std::cos(fore + c * r);
        // Wider than in the zero pose because the formula runs in double while the arm takes float
        // angles and returns float positions of several hundred millimetres.
        EXPECT_NEAR(p(0, 3), x, 5e-3);
        EXPECT_NEAR(p(1, 3), 0, 5e-3);
        EXPECT_NEAR(p(2, 3), z, 5e-3);
    }
}

// Round trip over random joint sets inside the limits, away from the three singularities.
// 0: the default arm; 1: with a tool; 2: shoulder offset from the base axis, so that the wrist point
// can lie between the base axis and the shoulder, and a forearm offset of the other sign.
class SixAxisRoundTripTest : public SixAxisTest, public ::testing::WithParamInterface<int> {};

TEST_P(SixAxisRoundTripTest, InverseGivesBackJointsAndPose)
{
    if (GetParam() == 1) {
        k.tool.toolFrame.ABCToMatrix(10, -20, 30);
        k.tool.toolFrame.SetTranslation(15, -25, 120);
        // Computed last, after both rotation and translation are in the frame; taken earlier it
        // would undo only part of the tool.
        k.tool.toolFrameInverse = Matrix44::inverse(k.tool.toolFrame);
    }
    int behindShoulder = 0;
    if (GetParam() == 2) {
        KinTest::RobotFile file;
        file.kinematicAttributes = "Type=\"StandardSixAxisPlus\" lx1=\"150\" lz3=\"-30\" lx4=\"50\"";
        // Replaces the geometry read by the fixture. This has to happen before the loop, whose
        // filter uses lx1, lx2 and the other lengths of the arm.
        k.Init("arm", "StandardSixAxisPlus", scratch.Write("offset.xml", file.Text()), 0);
    }
    std::mt19937 rng(11 + GetParam());
    // One degree inside the limits of the default file, so rounding on the way back cannot push a
    // joint over its limit.
    std::uniform_real_distribution<float> j1(-169, 169), j2(-179, 99), j3(-179, 179), wristJoint(-179, 179);
    int tested = 0, back = 0, elbowDown = 0, flipped = 0;
    // Many draws are rejected below, so the loop may try 20000 sets to collect 3000. The cap keeps
    // it finite if a change makes the filter reject nearly everything.
    for (int n = 0; n < 20000 && tested < 3000; ++n) {
        const float user[9] = {j1(rng), j2(rng), j3(rng), wristJoint(rng), wristJoint(rng), wristJoint(rng), 0, 0, 0};
        const Matrix44 pose = Forward(user);
        const DataTypes::Vector3 w = k.wristPoint;
        const double dz = w.z - (k.lz0 + k.lz1);
        const double r = std::sqrt(double(w.x) * w.x + double(w.y) * w.y);
        // Signed horizontal distance from the shoulder to the wrist point. With lx1 = 150 and r =
        // 100 it is -50 in the front configuration, meaning the wrist point lies behind the
        // shoulder, and 250 in the back one.
        const double h = k.front ? r - k.lx1 : r + k.lx1;
        const double d = std::sqrt(h * h + dz * dz);
        const double reach = double(k.lx2) + k.lx3 + k.lx4 - k.ellbow;
        // Leaves out what SetPosition refuses, with a margin of 2 against rounding: the column
        // around the base axis, the stretched arm, and joint 5 near 0 or 180, where axes 4 and 6
        // line up. Sets with the wrist point closer than 120 to the shoulder are dropped too.
        if ((std::fabs(w.x) < k.center + 2 && std::fabs(w.y) < k.center + 2) || d > reach - 2 ||
            std::fabs(user[4]) < k.wrist + 2 || std::fabs(user[4]) > 180 - k.wrist - 2 || d < 120) {
            continue;
        }
        ++tested;
        behindShoulder += h <= 0 ? 1 : 0;
        back += k.front ? 0 : 1;
        elbowDown += k.elbowUp ? 0 : 1;
        flipped += k.wristFlipped ? 1 : 0;
        float in[9] = {};
        // No forward call may come between the one above and this one: the inverse would then
        // follow another configuration and could return a different, equally valid joint set.
        ASSERT_NO_THROW(k.SetPosition(pose, in)) << n;
        float out[9];
        k.GetJoints(out);
        for (int i = 0; i < 6; ++i) {
            ASSERT_NEAR(out[i], user[i], 1e-3) << "set " << n << " joint " << i + 1;
        }
        const Matrix44 again = Forward(out);
        ASSERT_LT(TranslationDifference(again, pose), 0.01) << n;
        ASSERT_LT(RotationDifferenceDeg(again, pose), 0.01) << n;
    }
    EXPECT_GT(tested, 1000);
    // The counters make sure that the random sets really visit the rarer configurations; without
    // them a filter that had become too strict could leave a branch untested unnoticed.
    EXPECT_GT(back, 100) << "back configuration covered";
    EXPECT_GT(elbowDown, 100) << "both elbow branches covered";
    EXPECT_GT(flipped, 100) << "both wrist signs covered";
    // Only this arm has its shoulder away from the base axis. With lx1 = 0 the distance h equals r
    // and cannot be negative.
    if (GetParam() == 2) {
        EXPECT_GT(behindShoulder, 20) << "wrist point between base axis and shoulder covered";
    }
}

INSTANTIATE_TEST_SUITE_P(Arms, SixAxisRoundTripTest, ::testing::Values(0, 1, 2));

// Joint 6 spans more than a full turn: the inverse keeps the turn the joint stands at (before, the
// first inside the limits: 161 of 3000 round trips came back a full turn away).
TEST_F(SixAxisTest, JointRangeBeyondAFullTurnKeepsTheCurrentTurn)
{
    KinTest::RobotFile file;
    // Joint 6 covers 390 degrees, so angles from -200 to -170 describe the same pose as 160 to 190
    // and both lie inside the limits. The pose alone cannot decide between them.
    file.limits = "A1Min=\"-170\" A1Max=\"170\" A2Min=\"-180\" A2Max=\"100\" A3Min=\"-180\" A3Max=\"180\" "
                  "A4Min=\"-180\" A4Max=\"180\" A5Min=\"-180\" A5Max=\"180\" A6Min=\"-200\" A6Max=\"190\"";
    k.Init("arm", "StandardSixAxisPlus", scratch.Write("turns.xml", file.Text()), 0);
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> j1(-160, 160), j2(-170, 90), j3(-170, 170), j45(-170, 170), j6(-200, 190);
    int tested = 0;
    int outerTurn = 0;
    for (int n = 0; n < 20000 && tested < 3000; ++n) {
        const float user[9] = {j1(rng), j2(rng), j3(rng), j45(rng), j45(rng), j6(rng), 0, 0, 0};
        const Matrix44 pose = Forward(user);
        const DataTypes::Vector3 w = k.wristPoint;
        const double dz = w.z - (k.lz0 + k.lz1);
        // The plain distance from the base axis is enough here, because this file leaves the
        // shoulder on that axis.
        const double d = std::sqrt(double(w.x) * w.x + double(w.y) * w.y + dz * dz);
        if ((std::fabs(w.x) < k.center + 2 && std::fabs(w.y) < k.center + 2) || d > k.lx2 + k.lx3 - k.ellbow - 2 ||
            std::fabs(user[4]) < k.wrist + 2 || std::fabs(user[4]) > 180 - k.wrist - 2 || d < 120) {
            continue;
        }
        ++tested;
        // The range from -200 to -160 is 40 of 390 degrees, so about 300 of the 3000 sets are
        // expected to fall into it, well above the 100 demanded below.
        outerTurn += user[5] < -160 ? 1 : 0;
        float in[9] = {};
        ASSERT_EQ(ThrownCode([&] { k.SetPosition(pose, in); }), 0) << n;
        float out[9];
        k.GetJoints(out);
        // The decisive check: a solution on the neighbouring turn reaches the same pose but would
        // differ by 360 here.
        ASSERT_NEAR(out[5], user[5], 1e-3) << "set " << n;
    }
    EXPECT_EQ(tested, 3000);
    EXPECT_GT(outerTurn, 100);
}

TEST_F(SixAxisTest, InverseKeepsTheWristSignAndTheBackConfiguration)
{
    const float negative[9] = {20, 10, -20, 30, -30, 40, 0, 0, 0};
    const Matrix44 p = Forward(negative);
    float in[9] = {};
    k.SetPosition(p, in);
    float out[9];
    k.GetJoints(out);
    // The same pose is also reached with joint 5 at +30 and joints 4 and 6 turned by 180, so the
    // sign shows that the inverse kept the current wrist.
    EXPECT_NEAR(out[4], -30, 1e-3);

    // Leaning back by 70 degrees puts the wrist point about 234 behind the base axis, seen in the
    // plane of the arm, so joint 1 points away from it.
    const float behind[9] = {-30, -70, 0, 10, 50, 20, 0, 0, 0};
    const Matrix44 q = Forward(behind);
    ASSERT_FALSE(k.front);
    k.SetPosition(q, in);
    k.GetJoints(out);
    EXPECT_NEAR(out[0], -30, 1e-3) << "wrapped into (-180, 180], not 330";
    const double toWrist = std::atan2(k.wristPoint.y, k.wristPoint.x) * 180 / M_PI;
    // Joint 1 is at -30 while the direction to the wrist point is 150. The difference can come out
    // as 180 or -180, hence the absolute value.
    EXPECT_NEAR(std::fabs(std::remainder(out[0] - toWrist, 360.0)), 180, 1e-2);
}

TEST_F(SixAxisTest, SingularitiesAndReach)
{
    TestSupport::LogCapture log;
    Matrix44 onAxis;
    // No rotation, so the flange points straight up and the wrist point below it lies on the base
    // axis too, with x and y at 0.
    onAxis.SetTranslation(0, 0, 900);
    float in[9] = {};
    EXPECT_EQ(ThrownCode([&] { k.SetPosition(onAxis, in); }), RobotKinematic::KinCenterSingularity);
    // The refusal repeats but the message does not: one line per episode, until a successful
    // SetPosition ends it.
    EXPECT_EQ(ThrownCode([&] { k.SetPosition(onAxis, in); }), RobotKinematic::KinCenterSingularity);
    EXPECT_EQ(log.Count("Kinematic Error: too close to center axis! 0.0 0 100"), 1);

    const float ok[9] = {0, 10, -20, 10, 40, 0, 0, 0, 0};
    const Matrix44 reachable = Forward(ok);
    k.SetPosition(reachable, in);
    EXPECT_EQ(ThrownCode([&] { k.SetPosition(onAxis, in); }), RobotKinematic::KinCenterSingularity);
    EXPECT_EQ(log.Count("Kinematic Error: too close to center axis! 0.0 0 100"), 2) << "logged again after a success";

    k.SetPosition(reachable, in);
    // Wrist point 1 mm beyond lx2 + lx3 + lx4 - ellbow from the shoulder, flange pointing down.
    Matrix44 far;
    far.SetRotationDeg("y", 180);
    // The flange points down, so the wrist point is 80 above it, level with the shoulder at
    // 198.45. That makes x the full shoulder distance: 731 exceeds the limit of 730, while 729
    // below is accepted.
    far.SetTranslation(731, 0, 198.45f - 80);
    EXPECT_EQ(ThrownCode([&] { k.SetPosition(far, in); }), RobotKinematic::KinOutOfReach);
    EXPECT_TRUE(log.Contains("InvKin: OutofReach"));
    far.SetTranslation(729, 0, 198.45f - 80);
    EXPECT_EQ(ThrownCode([&] { k.SetPosition(far, in); }), 0);

    // Joint 5 at 3 degrees is within the wrist singularity. The forward call still works there;
    // only the way back is refused.
    const float bent[9] = {0, 10, -20, 10, 3, 0, 0, 0, 0};
    const Matrix44 nearWrist = Forward(bent);
    EXPECT_EQ(ThrownCode([&] { k.SetPosition(nearWrist, in); }), RobotKinematic::KinWristSingularity);
    EXPECT_TRUE(log.ContainsPart("InvKin: HandSingularity:"));
}

TEST_F(SixAxisTest, InitReadsTheFileAndConvertsTheLimits)
{
    EXPECT_FLOAT_EQ(k.jointLimits[0][0], -170);
    EXPECT_FLOAT_EQ(k.jointLimits[2][0], -90) << "user -180 with offset 90";
    EXPECT_FLOAT_EQ(k.jointLimits[2][1], 270);
    // The file's velocities and accelerations differ from joint to joint, 16 here against 13 for
    // the joint logged as number 2 below, so a shifted index would be noticed.
    EXPECT_FLOAT_EQ(k.maxJointVelocities[5], 16);
    EXPECT_FLOAT_EQ(k.maxJointAccelerations[0], 101);
    EXPECT_DOUBLE_EQ(k.maxVelTrans, 250);
    EXPECT_DOUBLE_EQ(k.maxAccOriInc, 3200);
    EXPECT_NEAR(k.forearmAngle, std::atan(45.0 / 400.0), 1e-7);
    EXPECT_FALSE(k.differentialWrist);

    TestSupport::LogCapture log;
    KinTest::RobotFile file;
    // One length that cannot be used and one that can: the refusal concerns the single attribute,
    // so lx3 is still taken over and Init goes on.
    file.kinematicAttributes = "Type=\"StandardSixAxisPlus\" lx2=\"inf\" lx3=\"410\"";
    RobotKinematicSixAxis other;
    other.Init("arm", "t", scratch.Write("inf.xml", file.Text()), 2);
    EXPECT_FLOAT_EQ(other.lx2, 350) << "a non-finite length is refused";
    EXPECT_FLOAT_EQ(other.lx3, 410);
    EXPECT_TRUE(log.ContainsPart("attribute lx2 of Kinematic is not a finite number"));
    EXPECT_TRUE(log.Contains("RKSixAxis arm / t  - Kinematic Data: "));
    EXPECT_TRUE(log.Contains("   Joint 2: Min -180.0 Max 180.0 MaxVel 13.0 MaxAcc 103.0 JointOffset 90.0 JointDirection 1.0"));
}

TEST(SixAxisWristTest, DifferentialWristConvertsBothWays)
{
    KinTest::ScratchRobot scratch;
    for (const char* text : {"differential", "DIFFERENTIAL", "Differential"}) {
        KinTest::RobotFile file;
        file.kinematicAttributes += std::string(" Wrist=\"") + text + "\"";
        RobotKinematicSixAxis k;
        k.Init("arm", "t", scratch.Write("d.xml", file.Text()), 0);
        ASSERT_TRUE(k.differentialWrist) << text;
        float v[9] = {1, 2, 3, 4, 10, 4, 7, 8, 9};
        k.AdaptJointsToMotors(v);
        // Motor 5 gets the difference and motor 6 the sum of the two joints: 10 - 4 = 6 and 10 + 4
        // = 14. The way back takes (6 + 14) / 2 = 10 and (14 - 6) / 2 = 4; the other axes pass
        // through unchanged.
        EXPECT_FLOAT_EQ(v[4], 6);
        EXPECT_FLOAT_EQ(v[5], 14);
        EXPECT_FLOAT_EQ(v[3], 4);
        k.AdaptMotorsToJoints(v);
        EXPECT_FLOAT_EQ(v[4], 10);
        EXPECT_FLOAT_EQ(v[5], 4) << "the exact inverse, not -j6";
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> any(-180, 180);
        for (int n = 0; n < 100; ++n) {
            float j[9] = {0, 0, 0, 0, any(rng), any(rng), 0, 0, 0};
            float m[9];
            // Converts a copy, since both methods work in place and the original joints are needed
            // for the comparison.
            std::copy(j, j + 9, m);
            k.AdaptJointsToMotors(m);
            k.AdaptMotorsToJoints(m);
            EXPECT_NEAR(m[4], j[4], 1e-4);
            EXPECT_NEAR(m[5], j[5], 1e-4);
        }
    }
    KinTest::RobotFile angular;
    // A wrist that is not differential has to survive the same pair of calls unchanged.
    angular.kinematicAttributes += " Wrist=\"angular\"";
    RobotKinematicSixAxis k;
    k.Init("arm", "t", scratch.Write("a.xml", angular.Text()), 0);
    float v[9] = {0, 0, 0, 0, 10, 4, 0, 0, 0};
    k.AdaptJointsToMotors(v);
    k.AdaptMotorsToJoints(v);
    EXPECT_FLOAT_EQ(v[4], 10);
    EXPECT_FLOAT_EQ(v[5], 4);
}

// Structural failures of the robot file end the process with status 46.
struct Failure {
    // Any value other than the three special words is taken as a section name and removed from a
    // complete file.
    const char* omit;  // section left out; "missing" / "invalid" / "noroot" for the file itself
    const char* text;
};

class SixAxisReaderDeathTest : public ::testing::TestWithParam<Failure> {};

TEST_P(SixAxisReaderDeathTest, EndsTheProcessWithStatus46)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    KinTest::ScratchRobot scratch;
    const std::string omit = GetParam().omit;
    std::string path = scratch.Path("absent.xml");
    if (omit == "invalid") {
        path = scratch.Write("r.xml", "<Robot><Kinematic></Robot>");
    } else if (omit == "noroot") {
        path = scratch.Write("r.xml", "<Other/>");
    } else if (omit != "missing") {
        KinTest::RobotFile file;
        file.omit.insert(omit);
        path = scratch.Write("r.xml", file.Text());
    }
    RobotKinematicSixAxis k;
    // The child process of the death test builds its own scratch folder: match the file name only.
    const std::string expected = std::string("RobotKinematicSixAxis: ") + GetParam().text;
    const std::string file = omit == "missing" ? "/Data/Robots/absent.xml" : "/Data/Robots/r.xml";
    const std::string tail = (omit == "missing" || omit == "invalid") ? file : std::string();
    // Must exist before the death test starts its child. The child ends with status 46 by leaving
    // the process, which runs no destructors of local objects, so it cannot tidy up its own
    // scratch folder; the folder of this test is given as the place for it.
    const TestSupport::ScopedTemporaryFolder childFolders(scratch.root.Path());
    // Checks the exit status and the error output together, so a process that ends with 46 for
    // another section does not pass. For the missing and the unparsable file the message must also
    // contain the file name.
    EXPECT_EXIT(k.Init("arm", "t", path, 0), ::testing::ExitedWithCode(46),
                ::testing::AllOf(::testing::HasSubstr(expected), ::testing::HasSubstr(tail)));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SixAxisReaderDeathTest,
    ::testing::Values(Failure{"missing", "could not find robot ini file: "},
                      Failure{"invalid", "could not read robot ini file correctly: "},
                      Failure{"noroot", "line Robot not found in robot ini file!"},
                      Failure{"Kinematic", "line Kinematic not found in robot ini file!"},
                      Failure{"SoftwareMinMax", "line SoftwareMinMax not found in robot ini file!"},
                      Failure{"ManufacturerJointConfig", "line ManufacturerJointConfig not found in robot ini file!"},
                      Failure{"SINGULARITIES", "line \"SINGULARITIES\" not found in robot ini file!"}));

TEST(SixAxisReaderTest, MissingVelocitiesSetReasonsWithoutEndingTheProcess)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture log;
    KinTest::RobotFile file;
    // Unlike the sections in the death tests, these leave the process running, so the reason, the
    // operation mode and the defaults can be examined after Init returns.
    file.omit = {"JointVelocities", "JointAccelerations", "CartVelocities"};
    RobotKinematicSixAxis k;
    k.Init("arm", "t", scratch.Write("r.xml", file.Text()), 0);
    EXPECT_TRUE(log.Contains("RobotKinematic: line JointVelocities not found in robot ini file!"));
    EXPECT_TRUE(log.Contains("RobotKinematic: line CartVelocities not found in robot ini file!"));
    // One reason is left although three sections are missing, so the log lines above are what
    // identify the individual sections.
    EXPECT_EQ(KinTest::Reason(), "57 Robot Ini not complete");
    EXPECT_EQ(KinTest::OpMode(), 1);
    EXPECT_FLOAT_EQ(k.maxJointVelocities[0], 20) << "the default stays";
}

} // namespace
