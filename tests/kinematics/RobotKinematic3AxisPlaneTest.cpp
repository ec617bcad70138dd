/*
 * Checks a three-joint arm that moves in the x-z plane: forward poses against values worked out by
 * hand, the inverse solution, its refusals, and copying. The fixture writes a robot file and
 * initializes the arm k from it before each test. Targets for the inverse mostly come from forward
 * kinematics. Where that runs on k it also moves k, so some tests use a second,
 * default-constructed arm to leave k's joints and configuration alone; this relies on the default
 * geometry matching the one in the file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <type_traits>

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicTarvo4.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

// Flange pointing straight down at the given flange position (the wrist 46 mm above it).
Matrix44 DownAt(float x, float y, float z)
{
    // The x axis is reversed together with z, which keeps the axes right-handed.
    return Matrix44(Vector3(-1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, -1), Vector3(x, y, z));
}

class PlanarArmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ArmTest::ArmFile file;
        file.type = "ZEL3AxisPlane";
        // The tests below use sums of these lengths: the shoulder is at 158 + 60 = 218, and the
        // upright arm reaches 218 + 190 + 220 + 46 = 674.
        file.kinematic = "lz0=\"158\" lz1=\"60\" lz2=\"190\" lz3=\"220\" lz4=\"46\"";
        file.limits = "A1Min=\"-150\" A1Max=\"150\" A2Min=\"-40\" A2Max=\"60\" A3Min=\"-120\" A3Max=\"140\"";
        file.singularities = "Center=\"5\" Ellbow=\"30\"";
        k.Init("arm", "ZEL3AxisPlane", scratch.Write("planar.xml", file.Text()), 0);
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
        // badly read file.
        ASSERT_EQ(ArmTest::Reason(), "na");
    }

    void Joints(float* out) const { k.GetJoints(out); }

    ArmTest::Scratch scratch;
    TestSupport::LogCapture log;
    RobotKinematic3AxisPlane k;
    float ext[9] = {};
};

TEST_F(PlanarArmTest, ForwardKinematicsMatchHandDerivedPoses)
{
    struct Case {
        float j[3];
        Vector3 flange;
        Vector3 axis;
        Vector3 wrist;
    };
    const float s30 = 95.0f;          // 190 sin 30
    const float c30 = 164.5448f;      // 190 cos 30
    // Angles add up along the arm, measured from upright. For {30, 60, -90} the upper arm leans 30
    // degrees, the forearm 30 + 60 = 90 and so lies flat, and the hand 90 - 90 = 0 and so points
    // up. The flange is then at x = 95 + 220 = 315 and z = 218 + 164.54 + 46 = 428.54.
    const Case cases[] = {
        {{0, 0, 0}, {0, 0, 674}, {0, 0, 1}, {0, 0, 628}},
        {{90, 0, 0}, {456, 0, 218}, {1, 0, 0}, {410, 0, 218}},
        {{-90, 0, 0}, {-456, 0, 218}, {-1, 0, 0}, {-410, 0, 218}},
        {{90, -90, 0}, {190, 0, 484}, {0, 0, 1}, {190, 0, 438}},
        {{30, 60, -90}, {s30 + 220, 0, 218 + c30 + 46}, {0, 0, 1}, {s30 + 220, 0, 218 + c30}},
        {{30, 60, 0}, {s30 + 266, 0, 218 + c30}, {1, 0, 0}, {s30 + 220, 0, 218 + c30}},
    };
    for (const Case& c : cases) {
        const float user[9] = {c.j[0], c.j[1], c.j[2]};
        // The limit check is off because one case sets joint 2 to -90, below its limit of -40.
        k.SetJoints(user, false);
        const std::string what = ArmTest::JointText(c.j, 3);
        ArmTest::ExpectNear(k.pose.GetTranslation(), c.flange, 0.01f, what);
        ArmTest::ExpectNear(ArmTest::Column(k.pose, 2), c.axis, 1e-5f, what);
        ArmTest::ExpectNear(ArmTest::Column(k.pose, 1), Vector3(0, 1, 0), 1e-6f, what);
        ArmTest::ExpectNear(k.wristPoint, c.wrist, 0.01f, what);
    }
}

TEST_F(PlanarArmTest, InverseOfForwardPoseGivesBackTheJoints)
{
    // A fixed seed makes every run draw the same joint sets.
    std::mt19937 random(20240605);
    std::uniform_real_distribution<float> j1(-150, 150), j2(-40, 60), j3(-120, 140);
    int solved = 0;
    for (int n = 0; n < 400; ++n) {
        const float q[9] = {j1(random), j2(random), j3(random)};
        const Matrix44 target = ArmTest::Forward(k, q);
        const Vector3 w = k.wristPoint;
        // Distance of the wrist from the shoulder at height 218. The skip limits keep 1 mm away
        // from the arm's own limits, 5 mm at the centre and 380 mm of reach, so rounding cannot
        // turn a solvable target into a refused one.
        const double d = std::hypot(w.x, w.z - 218.0);
        if (std::fabs(w.x) < 6.0f || d > 379.0) {
            continue;  // centre square or beyond the reach margin: refused by design
        }
        if (n % 2 == 0) {
            // Half of the time start from a joint set on the other side with the same elbow joint
            // sign: the side belongs to the target.
            bool found = false;
            for (int tries = 0; tries < 100 && !found; ++tries) {
                const float other[9] = {j1(random), j2(random), j3(random)};
                ArmTest::Forward(k, other);
                // The elbow sign has to agree because a position can usually be reached with the
                // elbow on either side; with the other sign the joints could differ from q
                // although the pose is right.
                found = (k.wristPoint.x < 0.0f) != (w.x < 0.0f) && (other[1] >= 0.0f) == (q[1] >= 0.0f);
            }
            // After 100 failed draws k stands at some random set, so it is put back to q.
            if (!found) {
                k.SetJoints(q, false);
            }
        }
        ASSERT_NO_THROW(k.SetPosition(target, ext)) << ArmTest::JointText(q, 3);
        float back[9];
        Joints(back);
        for (int i = 0; i < 3; ++i) {
            ASSERT_NEAR(back[i], q[i], 0.01f) << ArmTest::JointText(q, 3) << " joint " << i;
        }
        ArmTest::ExpectPoseNear(k.pose, target);
        ++solved;
    }
    // Guards against a run in which every draw was skipped, which would pass without testing
    // anything.
    EXPECT_GT(solved, 0);
}

TEST_F(PlanarArmTest, TargetBehindTheBaseAxisIsSolvedOnItsOwnSide)
{
    const float front[9] = {30, 50, 20};
    // Puts the flange at about x = -361: -190 from the flat upper arm and -266 sin 40 = -171 from
    // the rest, which leans back by 40 degrees.
    const float behind[9] = {-90, 50, 0};
    const Matrix44 target = ArmTest::Forward(k, behind);
    ASSERT_LT(target(0, 3), 0.0f);
    // Computing the target left k in the solution itself, so it is moved to the front side before
    // solving.
    k.SetJoints(front, true);

    k.SetPosition(target, ext);
    float solved[9];
    Joints(solved);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(solved[i], behind[i], 0.01f) << "joint " << i;
    }
    // The solution reaches the target, not its mirror image.
    RobotKinematic3AxisPlane check;
    // A fresh arm computes the pose from the joints alone, so a pose merely stored by SetPosition
    // cannot hide a wrong solution.
    ArmTest::ExpectPoseNear(ArmTest::Forward(check, solved), target);
}

TEST_F(PlanarArmTest, InverseErrorsAreLoggedOncePerEpisode)
{
    struct Case {
        const char* what;
        Matrix44 target;
        int code;
        const char* text;
    };
    const Case cases[] = {
        // wrist at y = 0.02: outside the plane, refused before the centre test
        {"out of plane", DownAt(300, 0.02f, 204), 22, "InvKin: OutofReach"},
        {"centre square", DownAt(3, 0, 254), 21, "Kinematic Error: too close to center axis! 3.0 0 5"},
        // wrist 390 mm from the shoulder, the margin allows 380
        {"beyond reach", DownAt(390, 0, 172), 22, "InvKin: OutofReach"},
    };
    const float inside[9] = {30, 50, 20};
    RobotKinematic3AxisPlane helper;
    const Matrix44 reachable = ArmTest::Forward(helper, inside);
    for (const Case& c : cases) {
        const float start[9] = {30, 50, 20};
        k.SetJoints(start, false);
        ASSERT_NO_THROW(k.SetPosition(reachable, ext));  // a fresh episode
        const float before[9] = {k.joints[0], k.joints[1], k.joints[2]};
        log.Clear();
        EXPECT_EQ(ArmTest::ThrownCode([&] { k.SetPosition(c.target, ext); }), c.code) << c.what;
        // The same refusal a second time must throw again but add no second log line.
        EXPECT_EQ(ArmTest::ThrownCode([&] { k.SetPosition(c.target, ext); }), c.code) << c.what;
        EXPECT_EQ(log.Count(c.text), 1) << c.what;
        EXPECT_EQ(k.joints[0], before[0]) << c.what << ": nothing stored";
        EXPECT_EQ(k.joints[1], before[1]) << c.what;

        // A successful solution ends the episode, so the next refusal is logged and the count
        // rises to 2.
        ASSERT_NO_THROW(k.SetPosition(reachable, ext));
        EXPECT_EQ(ArmTest::ThrownCode([&] { k.SetPosition(c.target, ext); }), c.code) << c.what;
        EXPECT_EQ(log.Count(c.text), 2) << c.what << ": logged again after a success";
    }
}

TEST_F(PlanarArmTest, SidewaysToolAxisIsSolvedInThePlaneAndTheRequestedPoseIsStored)
{
    const float q[9] = {30, 50, 20};
    RobotKinematic3AxisPlane helper;
    const Matrix44 inPlane = ArmTest::Forward(helper, q);
    // The same position with the tool axis tilted 20 degrees out of the x-z plane.
    const float s = std::sin(20.0f * 3.14159265f / 180.0f);
    const float c = std::cos(20.0f * 3.14159265f / 180.0f);
    const Vector3 z = ArmTest::Column(inPlane, 2);
    // Turns y and z by 20 degrees about the x axis of the flange, so the axes stay perpendicular
    // and of unit length. Going back 46 mm along the tilted axis would put the wrist 46 sin 20 =
    // 15.7 mm outside the plane, far over the tolerance of 0.01, so the solution has to use the
    // direction within the plane.
    const Matrix44 target(ArmTest::Column(inPlane, 0), Vector3(0, c, 0) - z * s, z * c + Vector3(0, s, 0),
                          inPlane.GetTranslation());
    k.SetPosition(target, ext);
    ArmTest::ExpectPoseNear(k.pose, target, 1e-4f, 1e-6f, "stored pose");

    float solved[9];
    Joints(solved);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(solved[i], q[i], 0.01f) << "joint " << i;
    }
}

TEST_F(PlanarArmTest, CloneCarriesGeometryAndConfiguration)
{
    // Changed after Init, so the clone can get 200 and 7 only from this object and neither from
    // the file nor from the defaults.
    k.lz2 = 200.0f;
    k.center = 7.0f;
    const float behind[9] = {-90, 50, 0};
    k.SetJoints(behind, true);
    std::unique_ptr<RobotKinematic> copy(k.clone());
    auto* arm = dynamic_cast<RobotKinematic3AxisPlane*>(copy.get());
    ASSERT_NE(arm, nullptr);
    EXPECT_EQ(arm->kinematicType, "RobotKinematic3AxisPlane");
    EXPECT_EQ(arm->lz2, 200.0f);
    EXPECT_EQ(arm->center, 7.0f);
    EXPECT_FALSE(arm->front);
    EXPECT_EQ(arm->elbowUp, k.elbowUp);
    EXPECT_FLOAT_EQ(arm->planeTolerance, 0.01f);
    ArmTest::ExpectPoseNear(arm->pose, k.pose);
}

TEST_F(PlanarArmTest, CloneTakesNoArmFieldsFromTheFourAxisArm)
{
    // The two arms share their fields, but a copy between kinds must not mix their geometries.
    RobotKinematicTarvo4 other;
    other.lz2 = 250.0f;
    other.center = 9.0f;
    other.front = false;
    // Only the kinds copy: neither the other kind nor the shared base can be assigned.
    static_assert(!std::is_assignable_v<RobotKinematic3AxisPlane&, const RobotKinematicTarvo4&>);
    // Checked when compiling: making the shared base assignable or copyable would stop the build,
    // because a copy through it could put one arm's lengths into the other.
    static_assert(!std::is_assignable_v<PlaneArm&, const PlaneArm&>);
    static_assert(!std::is_copy_constructible_v<PlaneArm>);
    EXPECT_EQ(k.lz2, 190.0f);
    EXPECT_EQ(k.center, 5.0f);
    EXPECT_TRUE(k.front);
}

TEST_F(PlanarArmTest, SetJointsKeepsTheSlotsTheArmLacks)
{
    float before[9];
    Joints(before);
    // The three 7s fall into the slots this arm has no joints for and must be ignored, while the
    // last three values belong to the external axes and are stored.
    const float q[9] = {10, 20, 30, 7, 7, 7, 1, 2, 3};
    k.SetJoints(q, true);
    float after[9];
    Joints(after);
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(after[i], before[i]) << "slot " << i;
    }
    EXPECT_EQ(after[6], 1.0f);
    EXPECT_EQ(after[8], 3.0f);
}

} // namespace
