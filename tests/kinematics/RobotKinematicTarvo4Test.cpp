/*
 * Moves a four-joint arm forward to a pose and solves that pose back into joints, checking
 * hand-worked poses, random round trips, refused targets, a tilted tool, an external axis and an
 * object that was never initialised. Load writes a robot file and initialises k from it; tests
 * then place k with SetJoints or ArmTest::Forward and solve with SetPosition. The inverse depends
 * on the posture k already has, so the joints set beforehand matter to the result. Where the
 * target must not disturb k, a second object computes it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "foundation/ExternalAxis.h"
#include "kinematics/RobotKinematicTarvo4.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

// Flange pointing straight down with its wrist point at w (46 mm above the flange).
Matrix44 DownWithWristAt(float x, float y, float z)
{
    // The 46 is the lz4 that Load writes, so the two must change together. Turning both x and z
    // over keeps the axes right-handed.
    return Matrix44(Vector3(-1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, -1), Vector3(x, y, z - 46));
}

class FourAxisArmTest : public ::testing::Test {
protected:
    void SetUp() override { Load("zOffset=\"0\""); }

    // May run again on the same k, as the round trips do after SetUp has loaded the plain arm. A
    // fatal failure during SetUp makes gtest skip the test body.
    void Load(const std::string& jointConfig)
    {
        ArmTest::ArmFile file;
        file.type = "ZELTarvo4";
        file.kinematic = "lz0=\"158\" lz1=\"60\" lz2=\"190\" lz3=\"220\" lz4=\"46\"";
        file.limits = "A1Min=\"-150\" A1Max=\"150\" A2Min=\"-40\" A2Max=\"60\" A3Min=\"-120\" A3Max=\"140\" "
                      "A4Min=\"-150\" A4Max=\"150\"";
        file.jointConfig = jointConfig;
        // SetPosition refuses a wrist within 5 mm of the base axis in both x and y, or one farther
        // than 190 + 220 - 30 = 380 mm from the shoulder.
        file.singularities = "Center=\"5\" Ellbow=\"30\"";
        k.Init("arm", "ZELTarvo4", scratch.Write("tarvo4.xml", file.Text()), 0);
        ASSERT_EQ(ArmTest::Reason(), "na");
    }

    ArmTest::Scratch scratch;
    TestSupport::LogCapture log;
    RobotKinematicTarvo4 k;
    float ext[9] = {};
};

TEST_F(FourAxisArmTest, ForwardKinematicsMatchHandDerivedPoses)
{
    struct Case {
        float j[4];
        Vector3 flange;
        Vector3 x, z;
    };
    // With joints 2 and 3 at 30 and 60 the forearm is level: 190 sin 30 + 220 = 315 mm to the
    // wrist, and 46 more to the flange makes 361. Joint 4 at 90 turns those 46 mm downwards
    // instead.
    const float r = 315.0f / std::sqrt(2.0f);  // wrist 315 mm out at -45 degrees
    const float f = 361.0f / std::sqrt(2.0f);
    const float h = 218.0f + 164.5448f;        // shoulder + 190 cos 30
    // The third row sets joint 2 to 90, past its A2Max of 60, so it needs forward kinematics that
    // does not enforce limits.
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0, 674}, {1, 0, 0}, {0, 0, 1}},
        {{90, 0, 90, 0}, {0, 266, 408}, {0, 0, -1}, {0, 1, 0}},
        {{0, 90, 0, -90}, {410, 0, 264}, {1, 0, 0}, {0, 0, 1}},
        {{-45, 30, 60, 0}, {f, -f, h}, {0, 0, -1}, {0.70710678f, -0.70710678f, 0}},
        {{-45, 30, 60, 90}, {r, -r, h - 46}, {-0.70710678f, 0.70710678f, 0}, {0, 0, -1}},
    };
    for (const Case& c : cases) {
        const float user[9] = {c.j[0], c.j[1], c.j[2], c.j[3]};
        const Matrix44 p = ArmTest::Forward(k, user);
        const std::string what = ArmTest::JointText(c.j, 4);
        ArmTest::ExpectNear(p.GetTranslation(), c.flange, 0.01f, what);
        ArmTest::ExpectNear(ArmTest::Column(p, 0), c.x, 1e-5f, what);
        ArmTest::ExpectNear(ArmTest::Column(p, 2), c.z, 1e-5f, what);
    }
}

struct RoundTripCase {
    const char* name;
    const char* jointConfig;
    bool tool;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the struct;
// otherwise the raw bytes are printed.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class FourAxisRoundTripTest : public FourAxisArmTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(FourAxisRoundTripTest, InverseOfForwardPoseGivesBackJointsAndPose)
{
    Load(GetParam().jointConfig);
    if (GetParam().tool) {
        k.tool.toolFrame.ABCToMatrix(10, 20, 30);
        k.tool.toolFrame.SetTranslation(15, -10, 120);
        // The inverse is stored separately and has to be recomputed after toolFrame changes.
        k.tool.toolFrameInverse = Matrix44::inverse(k.tool.toolFrame);
    }
    float limits[9][2];
    k.GetMinMaxValues(limits);
    std::mt19937 random(4711);
    int solved = 0;
    int behind = 0;
    for (int n = 0; n < 400; ++n) {
        float q[9] = {};
        for (int i = 0; i < 4; ++i) {
            q[i] = std::uniform_real_distribution<float>(limits[i][0], limits[i][1])(random);
        }
        // Running on k itself leaves k standing at q, with wristPoint and front matching it.
        // SetPosition starts from that posture; from another one, the opposite elbow bend or an
        // arm reaching over backwards could give the same pose with different joints.
        const Matrix44 target = ArmTest::Forward(k, q);
        Vector3 w = k.wristPoint;
        // One millimetre wider than the Center of 5, so rounding cannot tip an accepted draw into
        // a refusal; the 379 below keeps the same distance from 380.
        if (std::fabs(w.x) < 6.0f && std::fabs(w.y) < 6.0f) {
            continue;  // centre square
        }
        if (std::hypot(std::hypot(w.x, w.y), w.z - 218.0f) > 379.0f) {
            continue;  // beyond the reach margin
        }
        behind += k.front ? 0 : 1;
        ASSERT_NO_THROW(k.SetPosition(target, ext)) << ArmTest::JointText(q, 4);
        float back[9];
        k.GetJoints(back);
        for (int i = 0; i < 4; ++i) {
            ASSERT_NEAR(back[i], q[i], 0.01f) << ArmTest::JointText(q, 4) << " joint " << i;
        }
        // Also behind the base axis the stored pose is the one the joints reach.
        ArmTest::ExpectPoseNear(k.pose, target, 0.02f, 2e-4f, ArmTest::JointText(q, 4));
        ++solved;
    }
    // Without these counts the test would also pass if the filters skipped every draw, or if no
    // wrist ever lay behind the axis.
    EXPECT_GT(solved, 0);
    EXPECT_GT(behind, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, FourAxisRoundTripTest,
    ::testing::Values(RoundTripCase{"plain", "zOffset=\"0\"", false},
                      RoundTripCase{"offsetsAndTool", "zOffset=\"0\" A1Offset=\"5\" A3Dir=\"-1\" A4Offset=\"-10\"", true}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_F(FourAxisArmTest, BehindTheBaseAxisJointOneTurnsHalfRound)
{
    // These joints lean the arm over backwards: 190 sin(-20) + 220 sin(-80) is about -282 mm, so
    // front becomes false and the next solution keeps the arm reaching backwards.
    const float back[9] = {170, -20, -60, 0};
    k.SetJoints(back, false);
    ASSERT_FALSE(k.front);
    const float rad = 30.0f * 3.14159265f / 180.0f;
    k.SetPosition(DownWithWristAt(300 * std::cos(rad), 300 * std::sin(rad), 300), ext);
    float solved[9];
    k.GetJoints(solved);
    EXPECT_NEAR(solved[0], -150.0f, 1e-3f);  // 30 + 180 - 360
    EXPECT_LT(solved[1], 0.0f);
    EXPECT_LT(solved[2], 0.0f);
}

TEST_F(FourAxisArmTest, CentreAndReachErrorsAreLoggedOncePerEpisode)
{
    struct Case {
        const char* what;
        Matrix44 target;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"centre square", DownWithWristAt(3, 4, 400), 21, "Kinematic Error: too close to center axis! 3.0 4 5"},
        // the wrist 381 mm from the shoulder, the margin allows 380
        {"beyond reach", DownWithWristAt(381, 0, 218), 22, "InvKin: OutofReach"},
    };
    const float inside[9] = {0, 30, 60, 0};
    // Never initialised, so its built-in dimensions must equal those Load writes for its poses to
    // suit k.
    RobotKinematicTarvo4 helper;
    const Matrix44 reachable = ArmTest::Forward(helper, inside);
    for (const Case& c : cases) {
        k.SetJoints(inside, false);
        // This success ends the failure episode of the previous row; only then does Clear give the
        // counts below a fresh start.
        ASSERT_NO_THROW(k.SetPosition(reachable, ext));
        log.Clear();
        EXPECT_EQ(ArmTest::ThrownCode([&] { k.SetPosition(c.target, ext); }), c.code) << c.what;
        EXPECT_EQ(ArmTest::ThrownCode([&] { k.SetPosition(c.target, ext); }), c.code) << c.what;
        EXPECT_EQ(log.Count(c.text), 1) << c.what;
        ArmTest::ExpectPoseNear(k.pose, reachable, 0.01f, 1e-4f, std::string(c.what) + ": nothing stored");
        ASSERT_NO_THROW(k.SetPosition(reachable, ext));
        EXPECT_EQ(ArmTest::ThrownCode([&] { k.SetPosition(c.target, ext); }), c.code) << c.what;
        EXPECT_EQ(log.Count(c.text), 2) << c.what << ": logged again after a success";
    }
}

TEST_F(FourAxisArmTest, SidewaysToolAxisIsTurnedIntoTheArmPlane)
{
    const float q[9] = {40, 30, 60, 20};
    RobotKinematicTarvo4 helper;
    const Matrix44 inPlane = ArmTest::Forward(helper, q);
    // Tilt the tool axis 25 degrees about the x axis of the flange (out of the arm's plane).
    Matrix44 tilt;
    tilt.SetRotationDeg("x", 25.0);
    // The left factor acts in the frame of the right one, so the flange turns about its own x and
    // keeps its position. Its z becomes z cos 25 plus a part sideways to the arm's plane; dropping
    // that part restores the old direction, which is why q is expected back.
    const Matrix44 target = tilt * inPlane;
    ASSERT_GT(std::fabs(ArmTest::Column(target, 2).y - ArmTest::Column(inPlane, 2).y), 0.1f);

    k.SetPosition(target, ext);
    float solved[9];
    k.GetJoints(solved);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(solved[i], q[i], 0.01f) << "joint " << i;
    }
    // Stored: the requested position with the projected orientation.
    ArmTest::ExpectPoseNear(k.pose, inPlane, 0.01f, 1e-4f);
}

TEST_F(FourAxisArmTest, DependentLinearAxisShiftsPoseButNotTheSolution)
{
    ExternalAxis axis;
    axis.Kinematic = ExternalAxis::Dependent;
    axis.DirectionAngleToY = 0;
    axis.Min = -1000;
    axis.Max = 1000;
    k.AddExternalAxis(axis);
    const float q[9] = {20, 30, 60, 10, 0, 0, 100};
    const Matrix44 shifted = ArmTest::Forward(k, q);
    const float still[9] = {20, 30, 60, 10};
    RobotKinematicTarvo4 helper;
    const Matrix44 unshifted = ArmTest::Forward(helper, still);
    EXPECT_NEAR(shifted(1, 3) - unshifted(1, 3), 100.0f, 1e-3f);

    // Slot 6 holds the first external axis. If its 100 mm were not taken off the target, the arm
    // would be solved for a point 100 mm aside and the joints would not match q.
    float callerJoints[9] = {0, 0, 0, 0, 0, 0, 100};
    k.SetPosition(shifted, callerJoints);
    float solved[9];
    k.GetJoints(solved);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(solved[i], q[i], 0.01f) << "joint " << i;
    }
    EXPECT_EQ(solved[6], 100.0f);
    ArmTest::ExpectPoseNear(k.pose, shifted);
}

TEST_F(FourAxisArmTest, SetJointsStoresAllNineValues)
{
    // GetJoints returns what was given, the two slots the arm lacks included.
    const float q[9] = {10, 20, 30, 40, 7, 8, 1, 2, 3};
    k.SetJoints(q, true);
    float back[9];
    k.GetJoints(back);
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(back[i], q[i]) << "joint " << i;
    }
}

TEST(FourAxisFallbackTest, UninitialisedObjectIsSafeToHold)
{
    ArmTest::Scratch scratch;
    RobotKinematicTarvo4 fallback;  // what the controller holds when the robot file is unreadable
    EXPECT_EQ(fallback.kinematicType, "RobotKinematicTarvo4");
    EXPECT_EQ(fallback.nrRobotJoints, 4);
    EXPECT_EQ(fallback.lz2, 190.0f);
    EXPECT_EQ(fallback.lz3, 220.0f);
    EXPECT_EQ(fallback.center, 5.0f);
    EXPECT_EQ(fallback.ellbow, 30.0f);
    float start[9];
    fallback.GetJoints(start);
    EXPECT_EQ(start[0], 10.0f);
    EXPECT_EQ(start[4], 0.0f);

    std::unique_ptr<RobotKinematic> copy(fallback.clone());
    const float q[9] = {20, 30, 60, 10};
    ASSERT_NO_THROW(copy->SetJoints(q, true));
    // Reads the pose that SetJoints has just updated, and keeps a copy because SetPosition stores
    // into the member.
    const Matrix44 p = copy->pose;
    ASSERT_NO_THROW(copy->SetPosition(p, start));
    float back[9];
    copy->GetJoints(back);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(back[i], q[i], 0.01f);
    }
}

} // namespace
