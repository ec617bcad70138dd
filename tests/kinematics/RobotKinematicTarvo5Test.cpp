#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include "kinematics/RobotKinematicTarvo5.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;
using ArmTest::ThrownCode;

namespace {

const char* const kDefaultGeometry =
    "lz0=\"122.15\" lz1=\"76.3\" lz2=\"350\" lz3=\"45\" lz4=\"0\" lz5=\"80\" ly0=\"0\"";
const char* const kWristOffsetGeometry =
    "lz0=\"122.15\" lz1=\"76.3\" lz2=\"350\" lz3=\"45\" lz4=\"0\" lz5=\"80\" ly0=\"-35\"";

Matrix44 Rot(const char* axis, double deg)
{
    Matrix44 m;
    m.SetRotationDeg(axis, deg);
    return m;
}

// Flange axis pointing straight up, the wrist point 80 mm below the flange.
Matrix44 UpWithWristAt(float x, float y, float z)
{
    return Matrix44(Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(x, y, z + 80));
}

class FiveAxisArmTest : public ::testing::Test {
protected:
    void SetUp() override { Load(""); }

    void Load(const std::string& more, const std::string& geometry = kDefaultGeometry,
              const std::string& lastLimits = "A5Min=\"-150\" A5Max=\"150\"",
              const std::string& singularities = "Center=\"100\" Ellbow=\"20\"")
    {
        ArmTest::ArmFile file;
        file.type = "ZELTarvo5";
        file.kinematic = geometry + " " + more;
        file.limits = "A1Min=\"-150\" A1Max=\"150\" A2Min=\"-150\" A2Max=\"150\" A3Min=\"-150\" A3Max=\"150\" "
                      "A4Min=\"-150\" A4Max=\"150\" " + lastLimits;
        file.jointConfig = "zOffset=\"0\" A3Offset=\"90\"";
        file.singularities = singularities;
        k = std::make_unique<RobotKinematicTarvo5>();
        k->Init("arm", "ZELTarvo5", scratch.Write("tarvo5.xml", file.Text()), 0);
        ASSERT_EQ(ArmTest::Reason(), "na");
    }

    // The pose of user joints, from an object of the same set-up (k's state stays untouched).
    Matrix44 PoseOf(const float* user) const
    {
        std::unique_ptr<RobotKinematic> other(k->clone());
        return ArmTest::Forward(*other, user);
    }

    ArmTest::Scratch scratch;
    TestSupport::LogCapture log;
    std::unique_ptr<RobotKinematicTarvo5> k;
    float ext[9] = {};
};

TEST_F(FiveAxisArmTest, ForwardKinematicsMatchHandDerivedPoses)
{
    struct Case {
        const char* what;
        float j[5];  // user; joint 3 carries the offset of 90
        bool xToFront;
        float ly0;
        Vector3 flange, x, z;
    };
    const float c30 = 0.8660254f;
    const Case cases[] = {
        {"stretched up", {0, 0, -90, 0, 0}, false, 0, {0, 0, 673.45f}, {1, 0, 0}, {0, 0, 1}},
        {"x to front", {0, 0, -90, 0, 0}, true, 0, {0, 0, 673.45f}, {-1, 0, 0}, {0, 0, 1}},
        {"lateral wrist offset", {0, 0, -90, 0, 0}, false, 10, {0, -10, 673.45f}, {1, 0, 0}, {0, 0, 1}},
        {"arm along y", {90, 90, -90, 0, 0}, false, 0, {0, 475, 198.45f}, {0, 0, -1}, {0, 1, 0}},
        {"forearm bent, flange rolled", {0, 0, 0, -90, 30}, false, 0, {45, 0, 628.45f}, {c30, 0.5f, 0}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        k->TCPXDirToFront = c.xToFront;
        k->ly0 = c.ly0;
        const float user[9] = {c.j[0], c.j[1], c.j[2], c.j[3], c.j[4]};
        const Matrix44 p = ArmTest::Forward(*k, user);
        ArmTest::ExpectNear(p.GetTranslation(), c.flange, 0.01f, c.what);
        ArmTest::ExpectNear(ArmTest::Column(p, 0), c.x, 1e-5f, c.what);
        ArmTest::ExpectNear(ArmTest::Column(p, 2), c.z, 1e-5f, c.what);
    }
    k->TCPXDirToFront = false;
    k->ly0 = 0;
    const float zero[9] = {0, 0, -90, 0, 0};
    ArmTest::Forward(*k, zero);
    ArmTest::ExpectNear(k->wristPoint, Vector3(0, 0, 593.45f), 0.01f);
}

struct RoundTripCase {
    const char* name;
    const char* kinematic;
    bool tool;
    const char* geometry = kDefaultGeometry;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class FiveAxisRoundTripTest : public FiveAxisArmTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(FiveAxisRoundTripTest, ReachesItsOwnForwardPosesExactly)
{
    Load(GetParam().kinematic, GetParam().geometry);
    if (GetParam().tool) {
        // Off the flange axis and tilted: the fit must work on the flange, not on the tool point.
        k->tool.toolFrame.ABCToMatrix(10, 20, 30);
        k->tool.toolFrame.SetTranslation(40, -25, 150);
        k->tool.toolFrameInverse = Matrix44::inverse(k->tool.toolFrame);
    }
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> joint(-150, 150);
    int solved = 0;
    for (int n = 0; n < 400; ++n) {
        float q[9] = {};
        for (int i = 0; i < 5; ++i) {
            q[i] = joint(random);
        }
        const Matrix44 target = ArmTest::Forward(*k, q);
        const Vector3 w = k->wristPoint;
        const float d = std::hypot(std::hypot(w.x, w.y), w.z - 198.45f);
        if ((std::fabs(w.x) < 101.0f && std::fabs(w.y) < 101.0f) || d > 374.0f || d < 306.0f) {
            continue;  // centre square, reach margin, fully folded elbow
        }
        ASSERT_NO_THROW(k->SetPosition(target, ext)) << ArmTest::JointText(q, 5);
        float back[9];
        k->GetJoints(back);
        for (int i = 0; i < 5; ++i) {
            ASSERT_NEAR(back[i], q[i], 0.01f) << ArmTest::JointText(q, 5) << " joint " << i;
        }
        ArmTest::ExpectPoseNear(k->pose, target, 1e-4f, 1e-6f);
        ++solved;
    }
    EXPECT_GT(solved, 0);
}

struct OffsetCase {
    const char* name;
    const char* method;
    float ly0;
};

class FiveAxisWristOffsetTest : public FiveAxisArmTest, public ::testing::WithParamInterface<OffsetCase> {
protected:
    // The row's method and wrist offset, with the centre square shrunk so the wrist may come near the axis.
    void LoadOffsetArm()
    {
        Load(GetParam().method,
             "lz0=\"122.15\" lz1=\"76.3\" lz2=\"350\" lz3=\"45\" lz4=\"0\" lz5=\"80\" ly0=\"" +
                 std::to_string(GetParam().ly0) + "\"",
             "A5Min=\"-150\" A5Max=\"150\"", "Center=\"2\" Ellbow=\"20\"");
    }
};

// With the wrist beside the arm's plane, a wrist nearer the base axis than the flange lies across
// the axis from it: the inverse must find the flange's plane from the pose, not from the last side.
TEST_P(FiveAxisWristOffsetTest, RandomReachablePosesComeBackExactlyAlsoWithTheWristNearTheAxis)
{
    LoadOffsetArm();
    std::mt19937 random(4321);
    std::uniform_real_distribution<float> joint(-150, 150);
    int solved = 0;
    int nearAxis = 0;
    for (int n = 0; n < 3000; ++n) {
        float q[9] = {};
        for (int i = 0; i < 5; ++i) {
            q[i] = joint(random);
        }
        // Every other draw folds the arm so that the wrist comes near the base axis.
        if (n % 2 == 1) {
            q[1] = std::uniform_real_distribution<float>(-25, 25)(random);
            q[2] = std::uniform_real_distribution<float>(-120, -60)(random);
        }
        const Matrix44 target = ArmTest::Forward(*k, q);
        // The wrist point in the arm's own plane, and the reach margins of the arm.
        const Vector3 w = k->wristPoint;
        const float axisDistance = std::hypot(w.x, w.y);
        const float d = std::hypot(axisDistance, w.z - 198.45f);
        if (axisDistance < 3.0f || d > 374.0f || d < 306.0f) {
            continue;
        }
        ASSERT_NO_THROW(k->SetPosition(target, ext)) << ArmTest::JointText(q, 5);
        ArmTest::ExpectPoseNear(k->pose, target, 1e-2f, 1e-4f);
        if (::testing::Test::HasFailure()) {
            FAIL() << ArmTest::JointText(q, 5);
        }
        nearAxis += axisDistance < 80.0f ? 1 : 0;
        ++solved;
    }
    EXPECT_GT(solved, 500);
    EXPECT_GT(nearAxis, 50);
}

// Joint sets within the limits, sent forward and back, every other one with the flange axis within a
// few hundredths of a degree of the vertical, where both planes that hold the flange nearly hold its
// axis too: one of the two fits may need a joint beyond its limit, the other does not. Refusals are
// counted by code, so a pose the arm reaches that comes back refused shows in the count.
TEST_P(FiveAxisWristOffsetTest, JointSetsWithinTheLimitsComeBackWithoutARefusal)
{
    LoadOffsetArm();
    std::unique_ptr<RobotKinematic> forward(k->clone());
    std::mt19937 random(2024);
    std::uniform_real_distribution<float> joint(-150, 150);
    std::uniform_real_distribution<float> tilt(-0.05f, 0.05f);
    std::map<int, int> refusals;
    std::string firstRefused;
    int solved = 0;
    int upright = 0;
    for (int n = 0; n < 6000; ++n) {
        float q[9] = {};
        for (int i = 0; i < 5; ++i) {
            q[i] = joint(random);
        }
        if (n % 2 == 1) {
            // Internal joints 2 + 3 + 4 of 180 degrees point the flange axis straight down.
            q[3] = 90.0f - q[1] - q[2] + tilt(random);
            if (std::fabs(q[3]) > 150.0f) {
                continue;
            }
        }
        const Matrix44 target = ArmTest::Forward(*forward, q);
        const float axisDistance = std::hypot(target(0, 3), target(1, 3));
        const Vector3 wrist = static_cast<RobotKinematicTarvo5&>(*forward).wristPoint;
        const float d = std::hypot(std::hypot(wrist.x, wrist.y), wrist.z - 198.45f);
        if (std::hypot(wrist.x, wrist.y) < 3.0f || axisDistance < 2.0f * GetParam().ly0 || d > 374.0f || d < 306.0f) {
            continue;  // the centre, flanges within ly0 of the axis, reach margins
        }
        k->SetJoints(q, false);
        try {
            k->SetPosition(target, ext);
        } catch (int code) {
            ++refusals[code];
            if (firstRefused.empty()) {
                firstRefused = ArmTest::JointText(q, 5);
            }
            continue;
        }
        ArmTest::ExpectPoseNear(k->pose, target, 1e-2f, 1e-4f);
        float back[9];
        k->GetJoints(back);
        const Matrix44 reached = ArmTest::Forward(*forward, back);
        EXPECT_NEAR(reached(0, 3), target(0, 3), 0.05f) << ArmTest::JointText(q, 5);
        EXPECT_NEAR(reached(1, 3), target(1, 3), 0.05f) << ArmTest::JointText(q, 5);
        EXPECT_NEAR(reached(2, 3), target(2, 3), 0.05f) << ArmTest::JointText(q, 5);
        if (::testing::Test::HasFailure()) {
            FAIL() << ArmTest::JointText(q, 5);
        }
        upright += n % 2 == 1 ? 1 : 0;
        ++solved;
    }
    EXPECT_TRUE(refusals.empty()) << refusals.size() << " codes, " << (refusals.empty() ? 0 : refusals.begin()->second)
                                  << " of code " << (refusals.empty() ? 0 : refusals.begin()->first) << ", first at "
                                  << firstRefused;
    EXPECT_GT(solved, 1000);
    EXPECT_GT(upright, 300);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, FiveAxisWristOffsetTest,
    ::testing::Values(OffsetCase{"standard10", "WristRedundancyHandling=\"standard\"", 10.0f},
                      OffsetCase{"standard25", "WristRedundancyHandling=\"standard\"", 25.0f},
                      OffsetCase{"type2At10", "WristRedundancyHandling=\"type2\"", 10.0f},
                      OffsetCase{"type2At25", "WristRedundancyHandling=\"type2\"", 25.0f}),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Methods, FiveAxisRoundTripTest,
    ::testing::Values(RoundTripCase{"standard", "WristRedundancyHandling=\"standard\"", false},
                      RoundTripCase{"standardWithTool", "WristRedundancyHandling=\"standard\"", true},
                      RoundTripCase{"type2WithTool", "WristRedundancyHandling=\"type2\"", true},
                      RoundTripCase{"type2XToFront", "WristRedundancyHandling=\"type2\" TCPXDirToFront=\"true\"", false},
                      // The wrist offset across the arm's plane: the inverse used to leave it out.
                      RoundTripCase{"standardWristOffset", "WristRedundancyHandling=\"standard\"", false, kWristOffsetGeometry},
                      RoundTripCase{"standardWristOffsetWithTool", "WristRedundancyHandling=\"standard\"", true,
                                    kWristOffsetGeometry},
                      RoundTripCase{"type2WristOffsetWithTool", "WristRedundancyHandling=\"type2\"", true,
                                    kWristOffsetGeometry}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_F(FiveAxisArmTest, FoldedElbowRoundsOntoItsTriangle)
{
    // Joint 3 at 180 internal folds the forearm onto the upper arm: the cosine of the arm triangle
    // comes out a rounding step beyond 1.
    const float q[9] = {-160, -50, 90, 0, 0};
    const Matrix44 target = ArmTest::Forward(*k, q);
    ASSERT_EQ(ThrownCode([&] { k->SetPosition(target, ext); }), 0);
    float back[9];
    k->GetJoints(back);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(back[i], q[i], 0.05f) << "joint " << i;
    }
    ArmTest::ExpectPoseNear(ArmTest::Forward(*k, back), target, 0.01f, 1e-4f);
}

// Joint 5 spans more than a full turn: every roll has two values inside the limits, and the
// inverse keeps the one the joint stands at (before, the first inside the limits, a full turn away
// for about one set in twenty).
TEST_F(FiveAxisArmTest, JointRangeBeyondAFullTurnKeepsTheCurrentTurn)
{
    Load("", kDefaultGeometry, "A5Min=\"-200\" A5Max=\"200\"");
    std::mt19937 random(99);
    std::uniform_real_distribution<float> joint(-140, 140);
    std::uniform_real_distribution<float> roll(-200, 200);
    int solved = 0;
    int outerTurn = 0;
    for (int n = 0; n < 20000 && solved < 3000; ++n) {
        const float q[9] = {joint(random), joint(random), joint(random), joint(random), roll(random)};
        const Matrix44 target = ArmTest::Forward(*k, q);
        const Vector3 w = k->wristPoint;
        const float d = std::hypot(std::hypot(w.x, w.y), w.z - 198.45f);
        if ((std::fabs(w.x) < 101.0f && std::fabs(w.y) < 101.0f) || d > 374.0f || d < 306.0f) {
            continue;
        }
        ASSERT_EQ(ThrownCode([&] { k->SetPosition(target, ext); }), 0) << ArmTest::JointText(q, 5);
        float back[9];
        k->GetJoints(back);
        ASSERT_NEAR(back[4], q[4], 0.01f) << ArmTest::JointText(q, 5);
        outerTurn += std::fabs(q[4]) > 160.0f ? 1 : 0;
        ++solved;
    }
    EXPECT_EQ(solved, 3000);
    EXPECT_GT(outerTurn, 100);
}

TEST_F(FiveAxisArmTest, StandardMethodLaysTheToolAxisIntoTheArmPlane)
{
    const Matrix44 p(Vector3(0, 0, -1), Vector3(-0.8f, 0.6f, 0), Vector3(0.6f, 0.8f, 0), Vector3(300, 0, 200));
    const Matrix44 g = k->LimitOrientationStandard(p);
    const Matrix44 expected(Vector3(0, 0, -0.6f), Vector3(0, 0.6f, 0), Vector3(1, 0, 0), Vector3(300, 0, 200));
    ArmTest::ExpectPoseNear(g, expected, 1e-4f, 1e-6f);
}

TEST_F(FiveAxisArmTest, TypeTwoTurnsTheOrientationAboutTheVertical)
{
    // Flange axis 45 degrees from the vertical, seen from above 30 degrees counter-clockwise from +x.
    Matrix44 tilted = Rot("y", 135) * Rot("z", 30);  // Rz(30) . Ry(135)
    tilted.SetTranslation(300, 0, 200);
    const Matrix44 g = k->LimitOrientationType2(tilted);
    Matrix44 expected = Rot("y", 135);
    expected.SetTranslation(300, 0, 200);
    ArmTest::ExpectPoseNear(g, expected, 1e-4f, 1e-5f);
    EXPECT_EQ(k->type2State, RobotKinematicTarvo5::type2Free);
}

TEST_F(FiveAxisArmTest, TypeTwoNeedsAJointMotionBetweenUprightAndFreeMotion)
{
    Load("WristRedundancyHandling=\"type2\"");
    const float freeJoints[9] = {20, 30, 20, 30, 40};
    const float uprightJoints[9] = {0, 30, 10, 50, 0};  // joints 2 to 4 add up to 180 (internal)
    const Matrix44 freePose = PoseOf(freeJoints);
    const Matrix44 uprightPose = PoseOf(uprightJoints);
    ASSERT_NEAR(uprightPose(2, 2), -1.0f, 1e-5f);

    ASSERT_EQ(k->type2State, RobotKinematicTarvo5::type2Unknown);
    ASSERT_NO_THROW(k->SetPosition(freePose, ext)) << "free request after construction";
    EXPECT_EQ(k->type2State, RobotKinematicTarvo5::type2Free);
    ASSERT_NO_THROW(k->SetPosition(uprightPose, ext));
    EXPECT_EQ(k->type2State, RobotKinematicTarvo5::type2Upright);
    ArmTest::ExpectPoseNear(k->LimitOrientationType2(uprightPose), uprightPose, 1e-5f, 1e-7f);

    const Matrix44 before = k->pose;
    float jointsBefore[9];
    k->GetJoints(jointsBefore);
    try {
        k->SetPosition(freePose, ext);
        ADD_FAILURE() << "free request while upright must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ToolComp type2: cannot change from upright motion to free motion. Please use joint "
                               "command in between!");
    }
    EXPECT_EQ(k->type2State, RobotKinematicTarvo5::type2Upright);
    ArmTest::ExpectPoseNear(k->pose, before, 0.0f, 0.0f, "nothing stored");
    float jointsAfter[9];
    k->GetJoints(jointsAfter);
    EXPECT_EQ(jointsAfter[0], jointsBefore[0]);

    // A copy starts without the upright episode; an assignment keeps the receiver's own state.
    std::unique_ptr<RobotKinematic> copy(k->clone());
    EXPECT_NO_THROW(copy->SetPosition(freePose, ext));
    RobotKinematicTarvo5 receiver;
    receiver.type2State = RobotKinematicTarvo5::type2Free;
    receiver = static_cast<const RobotKinematicTarvo5&>(*k);
    EXPECT_EQ(receiver.type2State, RobotKinematicTarvo5::type2Free);
    EXPECT_EQ(receiver.wristRedundancyHandling, 1);

    k->SetJoints(jointsBefore, false);
    EXPECT_EQ(k->type2State, RobotKinematicTarvo5::type2Free);
    EXPECT_NO_THROW(k->SetPosition(freePose, ext)) << "after a joint motion";
}

TEST_F(FiveAxisArmTest, TypeTwoUprightThreshold)
{
    struct Case {
        float horizontalSquared;
        int state;
    };
    const Case cases[] = {{0.00009f, RobotKinematicTarvo5::type2Upright}, {0.00011f, RobotKinematicTarvo5::type2Free}};
    for (const Case& c : cases) {
        RobotKinematicTarvo5 arm;
        arm.wristRedundancyHandling = 1;
        const float h = std::sqrt(c.horizontalSquared);
        const Vector3 z(h, 0, -std::sqrt(1 - h * h));
        const Vector3 y(0, 1, 0);
        const Matrix44 p(Vector3::Cross(y, z), y, z, Vector3(300, 0, 200));
        arm.LimitOrientationType2(p);
        EXPECT_EQ(arm.type2State, c.state) << c.horizontalSquared;
    }
}

TEST_F(FiveAxisArmTest, XToFrontTurnsTheSolvedRollHalfRound)
{
    struct Case {
        float roll;      // joint 5 of the pose without the setting
        float expected;  // joint 5 solved with the setting
    };
    const Case cases[] = {{40, -140}, {-40, 140}};
    for (const Case& c : cases) {
        const float q[9] = {20, 30, 20, 30, c.roll};
        const Matrix44 target = PoseOf(q);
        k->TCPXDirToFront = true;
        k->SetPosition(target, ext);
        float solved[9];
        k->GetJoints(solved);
        EXPECT_NEAR(solved[4], c.expected, 0.01f) << c.roll;
        const Matrix44 reached = ArmTest::Forward(*k, solved);
        ArmTest::ExpectPoseNear(reached, target, 0.01f, 1e-4f);
        k->TCPXDirToFront = false;
    }
}

TEST_F(FiveAxisArmTest, CentreSquareAndReachLimit)
{
    Load("", "lz0=\"100\" lz1=\"100\" lz2=\"350\" lz3=\"45\" lz4=\"0\" lz5=\"80\"");  // shoulder at 200
    struct Case {
        const char* what;
        Matrix44 target;
        int code;
    };
    const float h = std::sqrt(340.0f * 340.0f - 2 * 90.0f * 90.0f);
    const Case cases[] = {
        {"inside the square, outside the circle", UpWithWristAt(90, 90, 200 + h), 21},
        {"just outside the square", UpWithWristAt(101, 0, 200 + std::sqrt(340.0f * 340.0f - 101.0f * 101.0f)), 0},
        {"exactly at the reach limit", UpWithWristAt(375, 0, 200), 0},
        {"beyond the reach limit", UpWithWristAt(375.5f, 0, 200), 22},
    };
    for (const Case& c : cases) {
        const float start[9] = {0, 10, 20, 0, 0};
        k->SetJoints(start, false);
        EXPECT_EQ(ArmTest::ThrownCode([&] { k->SetPosition(c.target, ext); }), c.code) << c.what;
    }
    EXPECT_TRUE(log.Contains("Kinematic Error: too close to center axis! 90.0 90 100"));
    EXPECT_EQ(log.Count("InvKin: OutofReach"), 1);

    // Once per episode: a second failure in a row stays silent.
    EXPECT_EQ(ArmTest::ThrownCode([&] { k->SetPosition(cases[3].target, ext); }), 22);
    EXPECT_EQ(log.Count("InvKin: OutofReach"), 1);
}

} // namespace
