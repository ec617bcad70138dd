/*
 * Checks the two-axis linear delta kinematic from both sides: forward poses are compared with
 * hand-computed points, and inverse results must give back the joints they came from. The fixture
 * writes a scratch robot file, initialises a kinematic from it and captures the log; its RoundTrip
 * helper sets joints, feeds the resulting pose to a clone and reads the clone's joints.
 * Parameterized suites repeat that path with and without a tool and on level or falling rails. The
 * remaining tests pin the thrown texts and codes, the state kept after a failure, the circle
 * geometry, the file reading and the factory key.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "kinematics/RobotKinematicDelta2Linear.h"
#include "support/LogCapture.h"
#include "tests/kinematics/DeltaTestKit.h"

using DataTypes::Matrix44;
using DataTypes::Vector3;
using DeltaKit::PointsNear;
using DeltaKit::PoseOf;
using DeltaKit::PosesNear;
using DeltaKit::ThrownCode;
using DeltaKit::ThrownText;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kNotReachable = "Kinematics Error Delta2: not reachable";
const std::string kNoYMotion = "Kinematics Error Delta2: no y motion";

// Rail heights are given downwards from mountZ: the upper ends lie at z = 760 - 50 = 710 and the
// lower ends at 760 - 200 = 560, so these carriages sink as they move outwards.
const char* const kDescending = "Type=\"Delta2Linear\" mountZ=\"760\" railLUX=\"100\" railLUZ=\"50\" railLDX=\"250\" "
                                "railLDZ=\"200\" railRUX=\"100\" railRUZ=\"50\" railRDX=\"250\" railRDZ=\"200\" "
                                "lengthJoint=\"400\" tcpLeft=\"10\" tcpHeight=\"20\"";

// Builds a pose whose z axis points straight down, which is a half turn about x. The y axis is
// flipped too, so the frame stays right-handed.
Matrix44 DownAt(float x, float y, float z)
{
    Matrix44 m(Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, -1), Vector3(x, y, z));
    return m;
}

class Delta2LinearTest : public ::testing::Test {
protected:
    Delta2LinearTest()
    {
        // Only the type is given, so the geometry comes from the class's own defaults. The tests
        // on kin therefore rest on those defaults, with joint 1 limited to -5..500.
        kin.Init("robot", "Delta2Linear",
                 files.Write("default.xml", DeltaKit::RobotFileText("Type=\"Delta2Linear\"", "A1Min=\"-5\" A1Max=\"500\"")),
                 0);
    }

    // SetJoints, then SetPosition of the pose on a copy; the joints that come back.
    static void RoundTrip(RobotKinematic& forward, const float* q, float* back)
    {
        forward.SetJoints(q, true);
        // The clone starts with the joints and pose already reached by forward, so the inverse
        // runs on a separate object and forward stays unchanged for the comparison below.
        std::unique_ptr<RobotKinematic> inverse(forward.clone());
        float ext[9] = {};
        inverse->SetPosition(PoseOf(forward), ext);
        inverse->GetJoints(back);
        // Both tolerances are zero: after SetPosition the clone must report exactly the pose it
        // was given, without rounding from a fresh forward calculation.
        EXPECT_TRUE(PosesNear(PoseOf(*inverse), PoseOf(forward), 0.0f, 0.0f));
    }

    // Members are built in this order, so the log capture and the scratch files exist before kin
    // and outlive it.
    TestSupport::LogCapture log;
    DeltaKit::ScratchRobotFiles files;
    RobotKinematicDelta2Linear kin;
};

TEST_F(Delta2LinearTest, DescendingRailsGiveTheHandComputedPointAndComeBack)
{
    RobotKinematicDelta2Linear descending;
    descending.Init("r", "Delta2Linear", files.Write("down.xml", DeltaKit::RobotFileText(kDescending, "")), 0);
    const float zeros[9] = {};
    // The joint lies at 710 - 387.298 = 322.702; tcpHeight 20 takes it down to 302.702, and
    // tcpLeft 10 gives the x of 10.
    descending.SetJoints(zeros, true);
    // Carriages at (-100, 710) and (100, 710): the joint hangs sqrt(400^2 - 100^2) below them.
    EXPECT_TRUE(PointsNear(PoseOf(descending).GetTranslation(), Vector3(10.0f, 0.0f, 302.702f), 0.001f));
    float back[9];
    RoundTrip(descending, zeros, back);
    EXPECT_NEAR(back[0], 0.0f, 0.001f);
    EXPECT_NEAR(back[1], 0.0f, 0.001f);
    // Unequal joints take the pose off the symmetry axis, so a swap of left and right would show
    // here, which the zero pose cannot reveal.
    const float q[9] = {30, 10};
    RoundTrip(descending, q, back);
    EXPECT_NEAR(back[0], 30.0f, 0.001f);
    EXPECT_NEAR(back[1], 10.0f, 0.001f);
}

TEST_F(Delta2LinearTest, DefaultGeometryWithRisingRailsRoundTrips)
{
    const float zeros[9] = {};
    kin.SetJoints(zeros, true);
    // The default rails start at z = 560 with the carriages 100 to each side, so the same 387.298
    // drop applies and the tcp ends at z = 152.702.
    EXPECT_TRUE(PointsNear(PoseOf(kin).GetTranslation(), Vector3(10.0f, 0.0f, 560.0f - 387.298f - 20.0f), 0.001f));
    float back[9];
    RoundTrip(kin, zeros, back);
    EXPECT_NEAR(back[0], 0.0f, 0.001f);
    EXPECT_NEAR(back[1], 0.0f, 0.001f);
}

// The parameter tells whether a tool is set before the round trips.
class Delta2LinearRoundTrip : public Delta2LinearTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Delta2LinearRoundTrip, JointsComeBackWhereverTheCarriagesReach)
{
    if (GetParam()) {
        // The tool has no y offset and its only angle is the middle one.
        DeltaKit::SetTool(kin, 10.0f, 0.0f, 50.0f, 0.0f, 15.0f, 0.0f);
    }
    // The fixed seed repeats the same draws on each run with a given standard library; the
    // distribution's algorithm may differ between libraries, so the exact joints can too.
    std::mt19937 random(9);
    std::uniform_real_distribution<float> travel(-5.0f, 500.0f);
    int checked = 0;
    for (int n = 0; n < 400; ++n) {
        // A braced list is evaluated left to right, so the first draw is always joint 1. The other
        // seven entries are zero.
        const float q[9] = {travel(random), travel(random)};
        std::unique_ptr<RobotKinematic> forward(kin.clone());
        if (!ThrownText([&] { forward->SetJoints(q, true); }).empty()) {
            continue;  // carriages further apart than two rods
        }
        float back[9];
        RoundTrip(*forward, q, back);
        ASSERT_NEAR(back[0], q[0], 0.001f) << q[0] << " " << q[1];
        ASSERT_NEAR(back[1], q[1], 0.001f) << q[0] << " " << q[1];
        ++checked;
    }
    // Guards against a run that passes because nearly all samples were skipped as unreachable.
    EXPECT_GT(checked, 100);
}

INSTANTIATE_TEST_SUITE_P(ToolOrNot, Delta2LinearRoundTrip, ::testing::Values(false, true));

// Rails that run level or fall gently outwards: the carriage stays on the side of the rod's foot
// on which it stands at the first rail ends, so the joints come back off the symmetric pose as well.
class Delta2LinearFlatRails : public Delta2LinearTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Delta2LinearFlatRails, JointsComeBack)
{
    RobotKinematicDelta2Linear flat;
    flat.Init("r", "Delta2Linear", files.Write("flat.xml", DeltaKit::RobotFileText(GetParam(), "")), 0);
    // The first pair is the symmetric pose; the others move one carriage further out than the
    // other.
    const float joints[][2] = {{0, 0}, {100, 0}, {0, 100}, {50, 60}, {150, 20}};
    for (const auto& j : joints) {
        const float q[9] = {j[0], j[1]};
        float back[9];
        ASSERT_EQ(ThrownCode([&] { RoundTrip(flat, q, back); }), 0) << q[0] << " " << q[1];
        EXPECT_NEAR(back[0], q[0], 0.001f) << q[0] << " " << q[1];
        EXPECT_NEAR(back[1], q[1], 0.001f) << q[0] << " " << q[1];
    }
}

// Heights count downwards from mountZ, so 200 to 200 is a level rail and 200 to 210 falls by 10
// towards its outer end.
INSTANTIATE_TEST_SUITE_P(
    LevelOrFalling, Delta2LinearFlatRails,
    ::testing::Values("railLUZ=\"200\" railLDZ=\"200\" railRUZ=\"200\" railRDZ=\"200\"",
                      "railLUZ=\"200\" railLDZ=\"210\" railRUZ=\"200\" railRDZ=\"210\""));

TEST_F(Delta2LinearTest, ErrorsAreThrownAsTexts)
{
    log.Clear();
    // 500 mm up both rising rails puts the carriages some 907 mm apart, more than two rods.
    const float apart[9] = {500, 500};
    EXPECT_EQ(ThrownText([&] { kin.SetJoints(apart, false); }), kNotReachable);
    float ext[9] = {};
    EXPECT_EQ(ThrownText([&] { kin.SetPosition(DownAt(0, 0, -600), ext); }), kNotReachable);
    EXPECT_EQ(ThrownText([&] { kin.SetPosition(DownAt(kNaN, 0, 100), ext); }), kNotReachable);
    // x and z are those of the zero pose, rounded, so y alone causes the error. Even 0.001 is
    // refused, and the NaN below must be refused as well, although a NaN fails ordinary
    // greater-than comparisons.
    EXPECT_EQ(ThrownText([&] { kin.SetPosition(DownAt(10, 0.001f, 152.7f), ext); }), kNoYMotion);
    EXPECT_EQ(ThrownText([&] { kin.SetPosition(DownAt(10, kNaN, 152.7f), ext); }), kNoYMotion);
    EXPECT_EQ(ThrownText([&] { kin.SetPosition(DownAt(10, 0, 152.7f), ext); }), "");
    // Nothing of these is logged by the kinematic.
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(Delta2LinearTest, FailuresLeaveJointsAndPose)
{
    const float q[9] = {20, 40};
    kin.SetJoints(q, true);
    const Matrix44 pose = PoseOf(kin);
    const float apart[9] = {500, 500};
    ThrownText([&] { kin.SetJoints(apart, false); });
    float ext[9] = {};
    // Here y = 1 makes the inverse throw, so one failure of each direction precedes the check that
    // joints and pose still match the state set at the start.
    ThrownText([&] { kin.SetPosition(DownAt(10, 1, 152.7f), ext); });
    float back[9];
    kin.GetJoints(back);
    EXPECT_FLOAT_EQ(back[0], 20.0f);
    EXPECT_FLOAT_EQ(back[1], 40.0f);
    EXPECT_TRUE(PosesNear(PoseOf(kin), pose, 0.0f, 0.0f));
    // The limit codes stay ints.
    const float low[9] = {-30, 40};
    EXPECT_EQ(ThrownCode([&] { kin.SetJoints(low, true); }), RobotKinematic::KinJointMin);
    const float notANumber[9] = {kNaN, 40};
    // NaN is reported even with false as second argument, whereas the limit code above is asked
    // for with true.
    EXPECT_EQ(ThrownCode([&] { kin.SetJoints(notANumber, false); }), RobotKinematic::KinJointNaN);
}

TEST_F(Delta2LinearTest, ToolWithAYOffsetStillStoresYZero)
{
    DeltaKit::SetTool(kin, 0.0f, 25.0f, 40.0f, 0.0f, 0.0f, 0.0f);
    const float q[9] = {10, 10};
    kin.SetJoints(q, true);
    // Element (1, 3) is the y translation. It must be exactly 0 despite the tool's 25, because
    // SetPosition refuses a y as small as 0.001 and the pose could not be fed back otherwise.
    EXPECT_EQ(PoseOf(kin)(1, 3), 0.0f);
}

TEST_F(Delta2LinearTest, CircleIntersectionsCountTouchingAndConcentricCircles)
{
    Vector3 o1;
    Vector3 o2;
    EXPECT_EQ(kin.FindCircleCircleIntersections(Vector3(0, 0, 0), 5, Vector3(10, 0, 0), 5, &o1, &o2), 1);
    EXPECT_TRUE(PointsNear(o1, Vector3(5, 0, 0), 1e-6f));
    EXPECT_EQ(kin.FindCircleCircleIntersections(Vector3(3, 0, 4), 5, Vector3(3, 0, 4), 5, &o1, &o2), 0);
    // o1 still held (5, 0, 0) from the touching case, so this shows that a call without a result
    // resets the output.
    EXPECT_TRUE(PointsNear(o1, Vector3(), 0.0f));
    EXPECT_EQ(kin.FindCircleCircleIntersections(Vector3(0, 0, 0), 5, Vector3(20, 0, 0), 5, &o1, &o2), 0);
    // The centres are 8 apart, so the crossing points lie at x = 4 and z = ±sqrt(25 - 16) = ±3.
    // The one with negative z comes first.
    EXPECT_EQ(kin.FindCircleCircleIntersections(Vector3(0, 0, 0), 5, Vector3(8, 0, 0), 5, &o1, &o2), 2);
    EXPECT_TRUE(PointsNear(o1, Vector3(4, 0, -3), 1e-5f));
    EXPECT_TRUE(PointsNear(o2, Vector3(4, 0, 3), 1e-5f));
    // Line through (-10, 0) and (10, 0) with a circle of radius 5 about the origin: o1 at the larger parameter.
    EXPECT_EQ(kin.FindLineCircleIntersections(Vector3(), 5, Vector3(-10, 0, 0), Vector3(10, 0, 0), &o1, &o2), 2);
    EXPECT_TRUE(PointsNear(o1, Vector3(5, 0, 0), 1e-5f));
    EXPECT_TRUE(PointsNear(o2, Vector3(-5, 0, 0), 1e-5f));
    // At z = 5 the line touches the circle and counts once, at z = 6 it misses. The last case has
    // two equal points, which define no direction, and yields 0 even though the point lies inside
    // the circle.
    EXPECT_EQ(kin.FindLineCircleIntersections(Vector3(), 5, Vector3(-10, 0, 5), Vector3(10, 0, 5), &o1, &o2), 1);
    EXPECT_EQ(kin.FindLineCircleIntersections(Vector3(), 5, Vector3(-10, 0, 6), Vector3(10, 0, 6), &o1, &o2), 0);
    EXPECT_EQ(kin.FindLineCircleIntersections(Vector3(), 5, Vector3(1, 0, 1), Vector3(1, 0, 1), &o1, &o2), 0);
}

TEST_F(Delta2LinearTest, ReadsTheGeometryInItsOrderAndLogsItsData)
{
    RobotKinematicDelta2Linear read;
    log.Clear();
    const std::string all =
        "Type=\"Delta2Linear\" mountZ=\"700\" railLUX=\"101\" railLUZ=\"201\" railLDX=\"251\" railLDZ=\"51\" "
        "railRUX=\"102\" railRUZ=\"202\" railRDX=\"252\" railRDZ=\"52\" distStab=\"31\" connDepth=\"11\" "
        "lengthJoint=\"401\" tcpLeft=\"12\" tcpRight=\"13\" tcpHeight=\"21\"";
    read.Init("r2", "Delta2Linear",
              files.Write("all.xml", DeltaKit::RobotFileText(all, "A1Min=\"-4\" A1Max=\"400\" A2Min=\"-3\" A2Max=\"401\"")),
              0);
    // All fifteen values differ, so an attribute read into the wrong field fails. connDepth stands
    // last in both arrays, which must keep the same order.
    const float expected[] = {700, 101, 201, 251, 51, 102, 202, 252, 52, 31, 401, 12, 13, 21, 11};
    const float actual[] = {read.mountZ,  read.railLUX,  read.railLUZ,     read.railLDX, read.railLDZ,
                            read.railRUX, read.railRUZ,  read.railRDX,     read.railRDZ, read.distStab,
                            read.lengthJoint, read.tcpLeft, read.tcpRight, read.tcpHeight, read.connDepth};
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        EXPECT_FLOAT_EQ(actual[i], expected[i]) << i;
    }
    EXPECT_FLOAT_EQ(read.jointLimits[1][1], 401.0f);
    // Left rail ends get a negated x, and z is mountZ minus the rail height: 700 - 201 = 499 here
    // and 700 - 52 = 648 for RD.
    EXPECT_TRUE(PointsNear(read.LU, Vector3(-101, 0, 499), 0.0f));
    EXPECT_TRUE(PointsNear(read.RD, Vector3(252, 0, 648), 0.0f));
    EXPECT_TRUE(log.Contains("RKDelta2Linear r2 / Delta2Linear  - Kinematic Data: "));
    EXPECT_TRUE(log.Contains("   Joint 1:  Min -3.0  Max 401.0   MaxVel 12.0   MaxAcc 102.0   JointOffset 0.0   "
                             "JointDirection 1.0"));
    EXPECT_EQ(DeltaKit::Reason(), "na");

    std::unique_ptr<RobotKinematic> copy(read.clone());
    // The clone must keep the derived type and carry both the values read from the file and the
    // rail points computed from them.
    auto* c = dynamic_cast<RobotKinematicDelta2Linear*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_FLOAT_EQ(c->connDepth, 11.0f);
    EXPECT_TRUE(PointsNear(c->LU, read.LU, 0.0f));
}

using DeltaKit::FileFailure;

class Delta2LinearFileFailure : public Delta2LinearTest, public ::testing::WithParamInterface<FileFailure> {};

TEST_P(Delta2LinearFileFailure, LogsAndSetsTheReason)
{
    DeltaKit::ExpectFileFailure<RobotKinematicDelta2Linear>(files, GetParam(), "Delta2Linear", log);
}

// Each case breaks the file at a later stage of reading, and each has its own log text and reason
// number, 51 to 55. The last two cases drop the Kinematic or the SoftwareMinMax line through the
// final flags of RobotFileText.
INSTANTIATE_TEST_SUITE_P(
    Reasons, Delta2LinearFileFailure,
    ::testing::Values(
        FileFailure{"none", "", "RobotKinematicDelta2Linear: could not find robot ini file: ", "51 Robot Ini not found"},
        FileFailure{"bad", "<Robot", "RobotKinematicDelta2Linear: could not read robot ini file correctly: ",
                    "52 Robot Ini not correct"},
        FileFailure{"noroot", "<Other/>", "RobotKinematicDelta2Linear: line Robot not found in robot ini file!",
                    "53 Robot Ini not complete"},
        FileFailure{"nokin", DeltaKit::RobotFileText("", "", "", false, true),
                    "RobotKinematicDelta2Linear: line Kinematic not found in robot ini file!", "54 Robot Ini not complete"},
        FileFailure{"nolimits", DeltaKit::RobotFileText("lengthJoint=\"400\"", "", "", true, false),
                    "RobotKinematicDelta2Linear: line SoftwareMinMax not found in robot ini file!",
                    "55 Robot Ini not complete"}),
    DeltaKit::FileFailureName);

TEST(Delta2LinearFactory, TypeKeyCreatesTheTwoAxisLinearDelta)
{
    std::unique_ptr<RobotKinematic> kin(RobotKinematic::Create("Delta2Linear"));
    ASSERT_NE(dynamic_cast<RobotKinematicDelta2Linear*>(kin.get()), nullptr);
    EXPECT_EQ(kin->nrRobotJoints, 2);
    EXPECT_EQ(kin->kinematicType, "RobotKinematicDelta2Linear");
}

} // namespace
