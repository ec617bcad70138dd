/*
 * Checks three SCARA kinematics against poses worked out by hand, round trips and robot files. A
 * table of kinds feeds one parameterised suite: its fixture writes a robot file into a scratch
 * folder and runs Init on it, then tests go from user joints through SetJoints to a pose and back
 * through SetPosition and GetJoints. SetJoints has to come first, because it also settles which
 * way the elbow bends and the inverse stays on that side. The forward tests mostly call ForwardKin
 * with internal joints, which include neither joint offset nor tool. Further suites cover limits,
 * error codes, stored poses and the robot file reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "foundation/ExternalAxis.h"
#include "foundation/LogSingleton.h"
#include "kinematics/RobotKinematicSCARALRRR.h"
#include "kinematics/RobotKinematicSCARARRLR.h"
#include "kinematics/RobotKinematicSCARARRR.h"
#include "support/LogCapture.h"
#include "tests/kinematics/ArmTestKit.h"
#include "tests/kinematics/RobotFileBuilder.h"

namespace {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using ArmTest::Column;
using ArmTest::ExpectAt;
using ArmTest::RotationDifferenceDeg;
using ArmTest::ThrownCode;
using ArmTest::TranslationDifference;

void ExpectDirection(const Vector3& v, float x, float y, float z)
{
    // The components belong to unit vectors, so 1e-5 allows a tilt of roughly 0.0006 degrees:
    // enough for float rounding, far too little to hide a wrong axis or sign.
    EXPECT_NEAR(v.x, x, 1e-5);
    EXPECT_NEAR(v.y, y, 1e-5);
    EXPECT_NEAR(v.z, z, 1e-5);
}

// A tool with an offset and a turn, so that removing the tool is part of every round trip.
void MountTool(RobotKinematic& k)
{
    // The frame and its inverse are two separate fields written directly here, so they have to be
    // changed together. With a stale inverse the forward pose would still include the tool, but
    // the way back would remove a different one.
    Matrix44 t;
    t.ABCToMatrix(30.0f, 0.0f, 0.0f);
    t.SetTranslation(5.0f, -10.0f, 40.0f);
    k.tool.toolFrame = t;
    k.tool.toolFrameInverse = Matrix44::inverse(t);
}

// ---------------------------------------------------------------- kinds as a table

struct Kind {
    // Ends up in the gtest test name, so it must be unique in the table and hold only letters,
    // digits and underscores. WristAtDistance compares it as text too: renaming a fourth axis row
    // would silently select another flange pose there.
    const char* name;
    // Shared by the rows with and without the fourth axis, so the key alone does not identify a
    // row. It is used as the Type attribute, as an argument of Init and as the key for
    // RobotKinematic::Create.
    const char* typeKey;
    std::function<RobotKinematic*()> make;
    bool fourthAxis;
    // Zero-based: 2 where joint 0 is the lift, 1 for RRR, which has no lift. The helpers also use
    // the value 1 as the test for "this is the RRR kind", so a new kind needs more than a new
    // table row.
    int elbowIndex;  // joint whose sign selects the branch
};

// gtest finds this overload by argument-dependent lookup and prints the kind's name when a
// parameterised test fails; without it the struct would be shown as raw bytes.
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// The factory returns a raw owning pointer, which is wrapped at once so that nothing leaks if the
// cast throws. Casting to a reference makes a kind that is not a ScaraArm fail with std::bad_cast
// instead of yielding a null pointer.
std::unique_ptr<RobotKinematic> Make(const Kind& kind)
{
    std::unique_ptr<RobotKinematic> k(kind.make());
    dynamic_cast<ScaraArm&>(*k).fourthAxis = kind.fourthAxis;
    return k;
}

const std::vector<Kind>& Kinds()
{
    // A function-local static is built on first use, so the table exists whenever the suite
    // instantiation asks for it, regardless of the order in which other static objects are
    // initialised.
    static const std::vector<Kind> kinds = {
        {"RRLR", "SCARA-RRLR", [] { return new RobotKinematicSCARARRLR(); }, false, 2},
        {"RRLR_FourthAxis", "SCARA-RRLR", [] { return new RobotKinematicSCARARRLR(); }, true, 2},
        {"LRRR", "SCARA-LRRR", [] { return new RobotKinematicSCARALRRR(); }, false, 2},
        {"LRRR_FourthAxis", "SCARA-LRRR", [] { return new RobotKinematicSCARALRRR(); }, true, 2},
        {"RRR", "SCARA-RRR", [] { return new RobotKinematicSCARARRR(); }, false, 1},
    };
    return kinds;
}

// Robot file of a kind, with the limits the round trips sample from.
std::string RobotFileText(const Kind& kind, const std::string& geometry)
{
    KinTest::RobotFile file;
    file.kinematicAttributes = std::string("Type=\"") + kind.typeKey + "\" " + geometry +
                               (kind.fourthAxis ? " FourthAxis=\"True\"" : "");
    // Joint 1 of the lift kinds is a height, hence -100 to 300, while RRR has three angles.
    // RandomJoints draws from the same ranges, so both places must change together or the round
    // trips run into limit errors.
    file.limits = kind.elbowIndex == 1 ? "A1Min=\"-150\" A1Max=\"150\" A2Min=\"-150\" A2Max=\"150\" A3Min=\"-150\" A3Max=\"150\""
                                       : "A1Min=\"-100\" A1Max=\"300\" A2Min=\"-150\" A2Max=\"150\" A3Min=\"-150\" "
                                         "A3Max=\"150\" A4Min=\"-150\" A4Max=\"150\"";
    // With A3Offset 90 the internal joint 3 is the user value plus 90. For the lift kinds that
    // joint is the elbow, so user 0 means a bend of 90 degrees; for RRR it is the last joint and
    // the elbow at index 1 needs no correction.
    file.jointConfig = "zOffset=\"0\" A3Offset=\"90\"";
    return file.Text();
}

class ScaraKindTest : public ::testing::TestWithParam<Kind> {
protected:
    // Builds the kind under test from a robot file that holds the given geometry attributes;
    // lengths left out keep their defaults. The text goes through the real reader, so a round trip
    // also depends on the attributes having been read.
    std::unique_ptr<RobotKinematic> InitKind(const std::string& geometry)
    {
        const Kind& kind = GetParam();
        std::unique_ptr<RobotKinematic> k = Make(kind);
        const std::string path = scratch.Write("scara.xml", RobotFileText(kind, geometry));
        k->Init("arm", kind.typeKey, path, 0);
        k->cycleTimeMS = 10;
        return k;
    }
    KinTest::ScratchRobot scratch;
};

// Random user joints inside the limits with the elbow bent 30 to 170 degrees either way; the bend
// of the RRLR and LRRR kinds is internal joint 3 (user + 90), which reaches 240 and so also covers
// a bend that is negative although the joint value is positive.
std::vector<float> RandomJoints(const Kind& kind, std::mt19937& rng)
{
    // The seed is fixed by the callers, but the standard leaves the algorithm of these
    // distributions open. Another standard library can therefore draw different joints, so a test
    // must not rely on particular sampled values.
    std::uniform_real_distribution<float> angle(-150.0f, 150.0f);
    std::uniform_real_distribution<float> lift(-100.0f, 300.0f);
    std::uniform_real_distribution<float> bend(30.0f, 170.0f);
    std::bernoulli_distribution negative(0.5);
    // Nine entries although the arms have three or four joints: the joint arrays share one layout,
    // in which index 6 holds the first external axis. The unused ones stay 0.
    std::vector<float> user(9, 0.0f);
    if (kind.elbowIndex == 1) {
        user[0] = angle(rng);
        float e = bend(rng);
        // The elbow limit of RRR is 150, so draws between 150 and 170 collapse onto 150 itself.
        // About one draw in seven thus tests the exact edge of the range.
        e = std::min(e, 150.0f);
        user[1] = negative(rng) ? -e : e;
        user[2] = angle(rng);
        return user;
    }
    user[0] = lift(rng);
    user[1] = angle(rng);
    float internal;
    do {
        const float e = bend(rng);
        internal = negative(rng) ? -e : e;
        if (internal < -60.0f) {
            // A bend of -170 becomes 190, which is user joint 100 and allowed. A bend of -100
            // becomes 260, above 240, and is drawn again. Negative bends thus survive only with
            // sizes up to 60 or from 120 upwards.
            internal += 360.0f;  // the same bend one turn on, inside the range -60 .. 240
        }
    } while (internal < -60.0f || internal > 240.0f);
    user[2] = internal - 90.0f;
    // Without the fourth axis the inverse returns 0 for this joint, so a random value could not
    // come back and the round trip would fail.
    user[3] = kind.fourthAxis ? angle(rng) : 0.0f;
    return user;
}

TEST_P(ScaraKindTest, RoundTripGivesBackJointsAndPoseWithAToolMounted)
{
    std::unique_ptr<RobotKinematic> k = InitKind("hbase=\"210\" distx1=\"60\" radius1=\"125\" radius2=\"95\" "
                                                 "radius3=\"35\" distz1=\"12\" distz2=\"-7\" distz3=\"15\" "
                                                 "h1=\"12\" h2=\"-7\" h3=\"15\"");
    // Has to follow InitKind, which creates the arm, and precede the first forward pose, so that
    // both directions work with the same tool.
    MountTool(*k);
    std::mt19937 rng(20240611);
    int negativeBends = 0;
    for (int n = 0; n < 400; ++n) {
        const std::vector<float> user = RandomJoints(GetParam(), rng);
        float back[9];
        const Matrix44 forward = ArmTest::ThereAndBack(*k, user.data(), back);
        // nrRobotJoints is 4 for the lift kinds even without a fourth axis, so their last joint is
        // compared as well and has to come back as 0.
        for (int j = 0; j < k->nrRobotJoints; ++j) {
            ASSERT_NEAR(back[j], user[j], 0.001) << "set " << n << " joint " << j;
        }
        Matrix44 again;
        // Comparing joints alone would miss an error that cancels out on the way there and back.
        // Feeding the returned joints through the forward side again ties them to the first pose.
        k->SetJoints(back, false);
        again = k->pose;
        ASSERT_LT(TranslationDifference(again, forward), 0.01) << "set " << n;
        ASSERT_LT(RotationDifferenceDeg(again, forward), 0.01) << "set " << n;
        const float bend = user[GetParam().elbowIndex] + (GetParam().elbowIndex == 2 ? 90.0f : 0.0f);
        // The remainder maps a bend to the range -180 to 180: user 100 is internal 190, which
        // becomes -170 and counts as negative although the joint value is positive.
        negativeBends += std::remainder(bend, 360.0f) < 0 ? 1 : 0;
    }
    // For RRR about half of the 400 bends are negative. For the lift kinds the redraw leaves sizes
    // 30 to 60 and 120 to 170, 80 of 220 degrees in total, so about 145 are expected. The wide
    // bounds accept both.
    EXPECT_GT(negativeBends, 100);  // both branches were exercised
    EXPECT_LT(negativeBends, 300);
}

TEST_P(ScaraKindTest, RoundTripOnADependentExternalAxis)
{
    std::unique_ptr<RobotKinematic> k = InitKind("");
    ExternalAxis rail;
    rail.Kinematic = ExternalAxis::Dependent;
    rail.DirectionAngleToY = -90;
    rail.lz0 = 25.0;
    k->AddExternalAxis(rail);
    std::mt19937 rng(7);
    for (int n = 0; n < 50; ++n) {
        std::vector<float> user = RandomJoints(GetParam(), rng);
        // Moves the axis from -300 to 337 in steps of 13, so both signs and the neighbourhood of 0
        // are covered.
        user[6] = static_cast<float>(n * 13 - 300);
        k->SetJoints(user.data(), false);
        const Matrix44 forward = k->pose;
        // The second argument carries the external axis position at index 6. The same flange pose
        // seen from another rail position needs other arm joints, so passing zeros here would
        // break the comparison below.
        k->SetPosition(forward, user.data());
        float back[9];
        k->GetJoints(back);
        for (int j = 0; j < k->nrRobotJoints; ++j) {
            ASSERT_NEAR(back[j], user[j], 0.001) << "set " << n << " joint " << j;
        }
        EXPECT_FLOAT_EQ(back[6], user[6]);
    }
}

// The wrist point (axis of the last joint) at a given horizontal distance from the first axis,
// as the flange pose of the kind with the default geometry and joints 0.
Matrix44 WristAtDistance(const Kind& kind, double distance)
{
    Matrix44 flange;
    // The first axis stands 70 from the base origin, so a distance of 215 puts the wrist point at
    // x = 285. Where a last link exists its 30 is added on top, because the flange lies beyond the
    // wrist point.
    const float x = static_cast<float>(70.0 + distance);
    if (kind.elbowIndex == 1) {  // RRR: flange 30 further along its z axis, at the fixed height
        flange.SetRotationDeg("y", 90.0);
        flange.SetTranslation(x + 30.0f, 0.0f, 200.0f);
    } else if (std::string(kind.name) == "RRLR_FourthAxis") {
        flange.SetRotationDeg("y", 90.0);
        flange.SetTranslation(x + 30.0f, 0.0f, 250.0f);
    } else if (std::string(kind.name) == "LRRR_FourthAxis") {
        flange.SetRotationDeg("x", 180.0);
        flange.SetTranslation(x + 30.0f, 0.0f, 250.0f);
    } else {
        flange.SetRotationDeg("x", 180.0);
        // Without the fourth axis the flange sits on the wrist point itself, so no 30 is added.
        // The height of 250 is the base height of 200 plus a lift of 50, matching the lift primed
        // in PrimePositiveElbow.
        flange.SetTranslation(x, 0.0f, 250.0f);
    }
    return flange;
}

// Joints with the elbow bent positively, so that the inverse stays on the branch whose solutions
// near the reach boundaries are inside the joint limits.
void PrimePositiveElbow(const Kind& kind, RobotKinematic& k)
{
    // User values: the RRR elbow at index 1 is bent by 60 directly. Both sets are forward calls
    // without a limit check, made only to settle the elbow side before the first SetPosition.
    const float rrr[9] = {0, 60, 0};
    const float lift[9] = {50, 0, 0, 0};  // internal joint 3 is 90
    k.SetJoints(kind.elbowIndex == 1 ? rrr : lift, false);
}

TEST_P(ScaraKindTest, ReachRuleKeepsAFixedFiveMillimetreMargin)
{
    std::unique_ptr<RobotKinematic> k = InitKind("");
    PrimePositiveElbow(GetParam(), *k);
    // Needed because a pose close to the edge of the reach could otherwise be refused for a joint
    // limit, with code 14 instead of the 22 expected here.
    for (auto& row : k->jointLimits) {  // unlimited: only the reach rule decides here
        row[0] = row[1] = 0.0f;
    }
    float given[9] = {};
    struct Case {
        double distance;
        int code;
    };
    // radius1 + radius2 - 5 = 215; closer than radius1 - radius2 = 20 is out of reach as well.
    for (const Case& c : {Case{215.0, 0}, Case{215.01, 22}, Case{150.0, 0}, Case{21.0, 0}, Case{10.0, 22},
                          Case{0.0, 22}}) {
        // ThrownCode yields 0 when the call succeeds. The pair 215.0 and 215.01 pins the outer
        // edge to a hundredth of a millimetre and shows that the edge itself still counts as
        // reachable.
        EXPECT_EQ(ThrownCode([&] { k->SetPosition(WristAtDistance(GetParam(), c.distance), given); }), c.code)
            << "distance " << c.distance;
    }
}

TEST_P(ScaraKindTest, OutOfReachIsLoggedOncePerEpisodeAndLeavesTheStateAlone)
{
    std::unique_ptr<RobotKinematic> k = InitKind("");
    PrimePositiveElbow(GetParam(), *k);
    float given[9] = {};
    // A successful move first, so that the joints and the pose compared later come from a solved
    // position and the log starts outside an out-of-reach episode.
    k->SetPosition(WristAtDistance(GetParam(), 150.0), given);
    float before[9];
    k->GetJoints(before);
    const Matrix44 poseBefore = k->pose;

    TestSupport::LogCapture capture;
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(ThrownCode([&] { k->SetPosition(WristAtDistance(GetParam(), 300.0), given); }), 22);
    }
    EXPECT_EQ(capture.Count("InvKin: OutofReach"), 1);
    float after[9];
    k->GetJoints(after);
    for (int j = 0; j < 9; ++j) {
        // Exact comparison on purpose: a refused request must leave the stored values untouched,
        // not recompute them to nearly the same numbers. The loop covers all nine entries,
        // external axes included.
        EXPECT_EQ(after[j], before[j]);
    }
    EXPECT_EQ(k->pose, poseBefore);

    // A success ends the episode. The next failure is logged again, which raises the count from 1
    // to 2, whereas the second and third failures in a row added nothing.
    k->SetPosition(WristAtDistance(GetParam(), 150.0), given);
    EXPECT_EQ(ThrownCode([&] { k->SetPosition(WristAtDistance(GetParam(), 300.0), given); }), 22);
    EXPECT_EQ(capture.Count("InvKin: OutofReach"), 2);
}

TEST_P(ScaraKindTest, CloneSolvesOnTheSameBranchWithTheSameGeometry)
{
    // Lengths that differ from the defaults, with height attributes of both families (h1 for RRR,
    // distz2 for the lift kinds). A clone that fell back to default geometry would then give
    // another pose.
    std::unique_ptr<RobotKinematic> k = InitKind("hbase=\"210\" radius1=\"130\" radius3=\"20\" h1=\"5\" distz2=\"5\"");
    MountTool(*k);
    std::mt19937 rng(99);
    const std::vector<float> user = RandomJoints(GetParam(), rng);
    k->SetJoints(user.data(), false);
    std::unique_ptr<RobotKinematic> copy(k->clone());
    EXPECT_EQ(copy->kinematicType, k->kinematicType);
    copy->SetJoints(user.data(), false);
    // Equality without a tolerance works because both arms run the same arithmetic on the same
    // numbers; a geometry value or tool frame that was not copied shows up here.
    EXPECT_EQ(copy->pose, k->pose);
    float given[9] = {};
    // The pose comes from the original and is solved by the copy, so the copy also needs the
    // inverse of the tool, which the forward comparison above does not touch.
    copy->SetPosition(k->pose, given);
    float back[9];
    copy->GetJoints(back);
    for (int j = 0; j < k->nrRobotJoints; ++j) {
        EXPECT_NEAR(back[j], user[j], 0.001) << "joint " << j;
    }
}

TEST_P(ScaraKindTest, TypeKeyCreatesTheKind)
{
    // Create hands back a raw pointer that the caller owns. The assertion stops the test on null
    // before the dereferences below.
    std::unique_ptr<RobotKinematic> created(RobotKinematic::Create(GetParam().typeKey));
    ASSERT_NE(created, nullptr);
    std::unique_ptr<RobotKinematic> expected = Make(GetParam());
    EXPECT_EQ(created->kinematicType, expected->kinematicType);
    EXPECT_EQ(created->nrRobotJoints, GetParam().elbowIndex == 1 ? 3 : 4);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ScaraKindTest, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- forward values derived by hand

TEST(ScaraForward, AllInternalJointsZeroWithTheDefaults)
{
    // These are internal joints passed straight to ForwardKin on arms that have not been through
    // Init, so the numbers below depend only on the default lengths.
    const float zero[9] = {};
    Matrix44 m;

    RobotKinematicSCARARRLR rrlr;
    rrlr.ForwardKin(zero, &m);
    // The stretched arm adds up to 70 + 120 + 100 = 290 at the base height of 200. The fourth axis
    // brings in the last link of 30, giving 320; RRR includes that link from the start.
    ExpectAt(m, 290, 0, 200);
    ExpectDirection(Column(m, 2), 1, 0, 0);  // Ry(90): z along the last link
    ExpectDirection(Column(m, 0), 0, 0, -1);
    rrlr.fourthAxis = true;
    rrlr.ForwardKin(zero, &m);
    ExpectAt(m, 320, 0, 200);

    RobotKinematicSCARALRRR lrrr;
    lrrr.ForwardKin(zero, &m);
    ExpectAt(m, 290, 0, 200);
    ExpectDirection(Column(m, 2), 0, 0, -1);  // pointing down
    lrrr.fourthAxis = true;
    lrrr.ForwardKin(zero, &m);
    ExpectAt(m, 320, 0, 200);
    ExpectDirection(Column(m, 0), 1, 0, 0);  // last link along the flange x axis
    ExpectDirection(Column(m, 2), 0, 0, -1);

    RobotKinematicSCARARRR rrr;
    rrr.ForwardKin(zero, &m);
    ExpectAt(m, 320, 0, 200);
    ExpectDirection(Column(m, 2), 1, 0, 0);
    ExpectDirection(Column(m, 0), 0, 0, -1);
}

TEST(ScaraForward, LinksAtRightAnglesWithHeights)
{
    // Link 1 along +y, link 2 back along +x, the last link along +y again.
    Matrix44 m;
    RobotKinematicSCARARRLR rrlr;
    rrlr.fourthAxis = true;
    // The link directions are running sums of the angles: 90, then 0, then 90. So x = 70 + 100 =
    // 170, y = 120 + 30 = 150 and z = 200 + 50 = 250.
    const float lifted[9] = {50, 90, -90, 90};
    rrlr.ForwardKin(lifted, &m);
    ExpectAt(m, 170, 150, 250);
    ExpectDirection(Column(m, 2), 0, 1, 0);

    RobotKinematicSCARALRRR lrrr;
    lrrr.fourthAxis = true;
    lrrr.distz1 = 10;
    lrrr.distz2 = 20;
    lrrr.distz3 = 5;
    lrrr.ForwardKin(lifted, &m);
    // The lift of 50 and the heights 10 + 20 + 5 raise the base height of 200 to 285. Once the
    // fourth axis is off, the last link and distz3 drop out: y becomes 120 and z 280.
    ExpectAt(m, 170, 150, 285);
    ExpectDirection(Column(m, 0), 0, 1, 0);
    ExpectDirection(Column(m, 2), 0, 0, -1);
    lrrr.fourthAxis = false;  // without the tool joint the flange sits on the end of link 2
    lrrr.ForwardKin(lifted, &m);
    ExpectAt(m, 170, 120, 280);

    RobotKinematicSCARARRR rrr;
    rrr.h1 = 10;
    rrr.h2 = 20;
    rrr.h3 = 5;
    const float turned[9] = {90, -90, 90};
    rrr.ForwardKin(turned, &m);
    // No lift here, so the height is fixed by the geometry: 200 + 10 + 20 + 5 = 235.
    ExpectAt(m, 170, 150, 235);
    ExpectDirection(Column(m, 2), 0, 1, 0);
}

TEST(ScaraForward, SetJointsAddsTheToolAndTheOffsetOfJointThree)
{
    RobotKinematicSCARARRLR k;
    Matrix44 tool;
    tool.SetTranslation(0, 0, 50);  // 50 along the flange z axis, which lies along the last link
    // Only the frame is set, not its inverse, which is enough because this test goes forward only.
    // A SetPosition added here would need both.
    k.tool.toolFrame = tool;
    const float user[9] = {0, 0, -90, 0};  // internal joint 3 is 0
    k.SetJoints(user, false);
    // The stretched arm reaches 290 and the tool adds 50 along the link, which gives 340. Had the
    // 90 degree offset been skipped, the elbow would stand at -90 and x would be much smaller.
    ExpectAt(k.pose, 340, 0, 200);
    float back[9];
    k.GetJoints(back);
    EXPECT_FLOAT_EQ(back[2], -90);
    EXPECT_FLOAT_EQ(k.joints[2], 0);
}

// ---------------------------------------------------------------- single rules

class ScaraDefaultsTest : public ::testing::Test {
protected:
    // A template, so that tests keep the concrete class and can reach members such as fourthAxis,
    // and InverseKin with its internal joints. The lift is limited to -150 to 150 here, tighter
    // than in the kind suite.
    template <class K>
    void InitDefault(K& k, const std::string& type, const std::string& extra = "")
    {
        KinTest::RobotFile file;
        file.kinematicAttributes = "Type=\"" + type + "\" " + extra;
        file.limits = "A1Min=\"-150\" A1Max=\"150\" A2Min=\"-150\" A2Max=\"150\" A3Min=\"-150\" A3Max=\"150\" "
                      "A4Min=\"-150\" A4Max=\"150\"";
        file.jointConfig = "zOffset=\"0\" A3Offset=\"90\"";
        k.Init("arm", type, scratch.Write("scara.xml", file.Text()), 0);
        k.cycleTimeMS = 10;
    }
    KinTest::ScratchRobot scratch;
};

TEST_F(ScaraDefaultsTest, ElbowBentTenDegreesIsOutOfReachUnderTheDefaults)
{
    // With the elbow (internal joint 3) bent 10 degrees the wrist point is 219.2 mm from the first
    // axis, beyond the 215 mm the reach rule allows; the rule holds in both directions of the bend.
    RobotKinematicSCARARRLR k;
    InitDefault(k, "SCARA-RRLR");
    float given[9] = {};
    for (float bend : {-10.0f, 10.0f}) {
        // The loop runs over internal bends, so 90 is taken off to get user joints: -100 and -80.
        // SetJoints accepts the stretched pose; only the way back through SetPosition applies the
        // reach rule.
        const float user[9] = {0, 20, bend - 90.0f, 0};
        k.SetJoints(user, false);
        EXPECT_EQ(ThrownCode([&] { k.SetPosition(k.pose, given); }), 22) << "bend " << bend;
    }
    // User joint 3 at -10 or +10 is a bend of 80 or 100 degrees: well inside, and both round-trip.
    for (float user3 : {-10.0f, 10.0f}) {
        const float user[9] = {0, 20, user3, 0};
        k.SetJoints(user, false);
        k.SetPosition(k.pose, given);
        float back[9];
        k.GetJoints(back);
        EXPECT_NEAR(back[1], 20, 0.001);
        EXPECT_NEAR(back[2], user3, 0.001);
    }
}

TEST_F(ScaraDefaultsTest, FourthAxisWrapTakesOffOneTurnFrom180AndKeepsValuesBelowMinus180)
{
    RobotKinematicSCARARRLR k;
    InitDefault(k, "SCARA-RRLR", "FourthAxis=\"1\"");
    ASSERT_TRUE(k.fourthAxis);
    struct Case {
        float j2, j3, j4;  // internal; the tool angle is j2 + j3 + j4
        float expected;
    };
    // tau - j2 - j3: 200 -> -160; -200 stays -200 (neither a turn away is inside +-150).
    for (const Case& c : {Case{-50, -50, 200, -160}, Case{50, 50, -200, -200}, Case{30, 60, 40, 40}}) {
        const float user[9] = {0, c.j2, c.j3 - 90.0f, c.j4};
        // Passing false skips the limit check, so the 200 and -200 degrees of joint 4 are accepted
        // although the file allows only 150.
        k.SetJoints(user, false);
        float out[9] = {};
        // Calls the inverse directly because its output is internal and it returns -160 and -200
        // although both lie outside the limits. In the first case the tool angle is -50 - 50 + 200
        // = 100, and 100 + 50 + 50 = 200 wraps to -160.
        k.InverseKin(k.pose, out);
        EXPECT_NEAR(out[1], c.j2, 0.001);
        EXPECT_NEAR(out[2], c.j3, 0.001);
        EXPECT_NEAR(out[3], c.expected, 0.001) << "j4 " << c.j4;
    }
}

TEST_F(ScaraDefaultsTest, WithoutTheFourthAxisTheInverseSetsJointFourToZero)
{
    RobotKinematicSCARARRLR k;
    InitDefault(k, "SCARA-RRLR");
    // The 77 has no effect on the pose without a fourth axis, so the inverse cannot recover it and
    // the last check expects exactly 0.
    const float user[9] = {30, 20, -30, 77};
    k.SetJoints(user, false);
    float given[9] = {};
    k.SetPosition(k.pose, given);
    float back[9];
    k.GetJoints(back);
    EXPECT_NEAR(back[0], 30, 0.001);
    EXPECT_NEAR(back[1], 20, 0.001);
    EXPECT_NEAR(back[2], -30, 0.001);
    EXPECT_EQ(back[3], 0);
}

TEST_F(ScaraDefaultsTest, RrrRefusesAHeightOtherThanItsOwn)
{
    RobotKinematicSCARARRR k;
    InitDefault(k, "SCARA-RRR", "h1=\"10\" h2=\"20\" h3=\"5\"");
    const float user[9] = {10, 40, 0};
    k.SetJoints(user, false);
    const Matrix44 forward = k.pose;  // wrist point at 235 = hbase + h1 + h2 + h3
    float given[9] = {};
    struct Case {
        float dz;
        int code;
    };
    // RRR has no joint that could change its height, so a deviation cannot be solved. The cases
    // place the tolerance between 0.0005 and 0.002, in both directions; below it the request is
    // accepted.
    for (const Case& c : {Case{0.002f, 22}, Case{-0.002f, 22}, Case{0.0005f, 0}, Case{-0.0005f, 0}}) {
        Matrix44 target = forward;
        target(2, 3) += c.dz;
        EXPECT_EQ(ThrownCode([&] { k.SetPosition(target, given); }), c.code) << "dz " << c.dz;
    }
}

TEST_F(ScaraDefaultsTest, RrrStoresThePoseItReachesNotTheRequest)
{
    RobotKinematicSCARARRR k;
    InitDefault(k, "SCARA-RRR");
    const float user[9] = {10, 40, -20};
    k.SetJoints(user, false);
    const Matrix44 forward = k.pose;
    // The same flange point and link direction, rolled 20 degrees about the link: not reachable.
    Matrix44 roll;
    roll.SetRotationDeg("z", 20.0);
    const Matrix44 request = roll * forward;
    // Guards the test itself: if the roll had no effect, the request would equal the forward pose
    // and the checks below would pass without proving anything.
    ASSERT_GT(RotationDifferenceDeg(request, forward), 19.0);
    float given[9] = {};
    k.SetPosition(request, given);
    EXPECT_LT(RotationDifferenceDeg(k.pose, forward), 0.01);
    EXPECT_LT(TranslationDifference(k.pose, forward), 0.01);
}

TEST_F(ScaraDefaultsTest, RrlrAndLrrrStoreTheRequestedPose)
{
    RobotKinematicSCARALRRR k;
    InitDefault(k, "SCARA-LRRR");
    const float user[9] = {10, 40, -20, 0};
    k.SetJoints(user, false);
    Matrix44 request = k.pose;
    request.ABCToMatrix(0.0f, 10.0f, 0.0f);  // a tilt the arm cannot make
    float given[9] = {};
    k.SetPosition(request, given);
    // Exact equality: this kind keeps the request as given, including a tilt that its joints do
    // not produce, whereas RRR stores the forward pose of its solution.
    EXPECT_EQ(k.pose, request);
}

TEST_F(ScaraDefaultsTest, LimitErrorOfTheSolutionKeepsTheStoredJoints)
{
    RobotKinematicSCARARRLR k;
    InitDefault(k, "SCARA-RRLR");
    const float inside[9] = {100, 100, -30, 0};
    k.SetJoints(inside, true);
    const float beyond[9] = {160, 100, -30, 0};  // the lift beyond 150
    // A second arm supplies the pose, so the stored joints of the arm under test stay at the
    // inside set. The wrist point lies within reach, only at lift 160, so the refusal is the limit
    // error 14 and not 22.
    RobotKinematicSCARARRLR probe;
    probe.SetJoints(beyond, false);
    float given[9] = {};
    EXPECT_EQ(ThrownCode([&] { k.SetPosition(probe.pose, given); }), 14);
    float back[9];
    k.GetJoints(back);
    EXPECT_FLOAT_EQ(back[0], 100);
}

TEST_F(ScaraDefaultsTest, InitDefaultsAndLogLines)
{
    TestSupport::LogCapture capture;
    RobotKinematicSCARALRRR k;
    // The missing file is reported through the reason and the operation mode while Init still
    // completes, so the arm ends up with usable defaults and the limits and log lines can be
    // checked afterwards.
    k.Init("arm", "SCARA-LRRR", scratch.Path("missing.xml"), 0);
    EXPECT_EQ(KinTest::Reason(), "51 Robot Ini not found");
    EXPECT_EQ(KinTest::OpMode(), 1);
    ExpectAt(k.pose, 400, 50, 300);
    float limits[9][2];
    k.GetMinMaxValues(limits);
    for (int j = 0; j < 9; ++j) {
        EXPECT_FLOAT_EQ(limits[j][0], -150);
        EXPECT_FLOAT_EQ(limits[j][1], 150);
        EXPECT_FLOAT_EQ(k.maxJointVelocities[j], 20);
        EXPECT_FLOAT_EQ(k.maxJointAccelerations[j], 100);
    }
    EXPECT_FLOAT_EQ(k.jointLimits[2][1], 240);  // internal: user + 90
    EXPECT_TRUE(capture.Contains("ScaraLRRR arm / SCARA-LRRR  - Kinematic Data: "));
    EXPECT_TRUE(capture.Contains("Nr of joints:  4") || capture.Contains("Nr of joints: 4"));
    // The joint number in the log is zero-based: "Joint 2" is the third joint, the one with the 90
    // degree offset. Its limits are printed as user values, whereas jointLimits holds 240.
    EXPECT_TRUE(capture.Contains("   Joint 2: Min -150.0 Max 150.0 MaxVel 20.0 JointOffset 90.0 JointDirection 1.0"));
    EXPECT_TRUE(capture.Contains("Kinematic length: hbase 200.0, distx1 70.0, radius1 120.0, radius2 100.0, radius3 30.0"));
}

// ---------------------------------------------------------------- reader

struct ReaderCase {
    const char* name;
    // Changes a complete robot file just before it is written, so a case states only what differs
    // from a readable file.
    std::function<void(KinTest::RobotFile&)> edit;
    std::string error;   // expected error text (empty: none)
    std::string reason;  // expected remaining reason ("na": none)
};

class ScaraReaderTest : public ::testing::TestWithParam<ReaderCase> {
protected:
    KinTest::ScratchRobot scratch;
};

TEST_P(ScaraReaderTest, FailureReasons)
{
    KinTest::RobotFile file;
    file.kinematicAttributes = "Type=\"SCARA-RRR\"";
    file.limits = "A1Min=\"-100\" A1Max=\"100\" A2Min=\"-110\" A2Max=\"110\" A3Min=\"-120\" A3Max=\"120\"";
    // The edit must run before Text() builds the XML; a later change to the object would not reach
    // the file.
    GetParam().edit(file);
    const std::string path = scratch.Write("rrr.xml", file.Text());
    TestSupport::LogCapture capture;
    RobotKinematicSCARARRR k;
    k.Init("arm", "SCARA-RRR", path, 0);
    // An empty text skips the log check; it does not assert that the log is free of errors.
    if (!GetParam().error.empty()) {
        EXPECT_TRUE(capture.Contains(GetParam().error)) << GetParam().error;
    }
    EXPECT_EQ(KinTest::Reason(), GetParam().reason);
    EXPECT_EQ(KinTest::OpMode(), GetParam().reason == "na" ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, ScaraReaderTest,
    ::testing::Values(
        ReaderCase{"Complete", [](KinTest::RobotFile&) {}, "", "na"},
        ReaderCase{"NoKinematic", [](KinTest::RobotFile& f) { f.omit.insert("Kinematic"); },
                   "RobotKinematicSCARARRR: line Kinematic not found in robot ini file!", "54 Robot Ini not complete"},
        ReaderCase{"NoLimits", [](KinTest::RobotFile& f) { f.omit.insert("SoftwareMinMax"); },
                   "RobotKinematicSCARARRR: line SoftwareMinMax not found in robot ini file!",
                   "55 Robot Ini not complete"},
        ReaderCase{"NoJointConfig", [](KinTest::RobotFile& f) { f.omit.insert("ManufacturerJointConfig"); },
                   "RobotKinematicSCARARRR: line ManufacturerJointConfig not found in robot ini file!",
                   "58 Robot Ini not complete"},
        ReaderCase{"NoSingularitiesIsFine", [](KinTest::RobotFile& f) { f.omit.insert("SINGULARITIES"); }, "", "na"},
        ReaderCase{"KinematicAndJointConfigMissingLastWins",
                   [](KinTest::RobotFile& f) {
                       // Two sections are missing, with reasons 54 and 58. The reader goes on
                       // after the first one and the later reason replaces the earlier, so only 58
                       // is left at the end.
                       f.omit.insert("Kinematic");
                       f.omit.insert("ManufacturerJointConfig");
                   },
                   "", "58 Robot Ini not complete"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

TEST(ScaraReader, NotParsableAndNoRoot)
{
    KinTest::ScratchRobot scratch;
    TestSupport::LogCapture capture;
    RobotKinematicSCARARRLR k;
    const std::string broken = scratch.Write("broken.xml", "<Robot><Kinematic hbase=\"1\"></Robot>");
    k.Init("arm", "SCARA-RRLR", broken, 0);
    EXPECT_TRUE(capture.Contains("RobotKinematicSCARARRLR: could not read robot ini file correctly: " + broken));
    EXPECT_EQ(KinTest::Reason(), "52 Robot Ini not correct");
    // The broken text does contain hbase 1, yet the default of 200 stays: nothing is taken over
    // from a file that fails to parse.
    EXPECT_FLOAT_EQ(k.hbase, 200);

    const std::string rootless = scratch.Write("rootless.xml", "<Other><Kinematic hbase=\"1\"/></Other>");
    // The same arm is initialised again, and the new failure has to replace reason 52 from the
    // first call.
    k.Init("arm", "SCARA-RRLR", rootless, 0);
    EXPECT_TRUE(capture.Contains("RobotKinematicSCARARRLR: line Robot not found in robot ini file!"));
    EXPECT_EQ(KinTest::Reason(), "53 Robot Ini not complete");
}

TEST(ScaraReader, GeometryJointConfigAndTheBooleanRule)
{
    KinTest::ScratchRobot scratch;
    struct Case {
        const char* text;
        bool expected;
    };
    // The project's rule: an integer at the start, else true/false in any case; else the default stays.
    for (const Case& c : {Case{"TRUE", true}, Case{"7", true}, Case{"false", false}, Case{"yes", false},
                          Case{"1abc", true}}) {
        KinTest::RobotFile file;
        file.kinematicAttributes = std::string("Type=\"SCARA-LRRR\" hbase=\"250\" distx1=\"40\" radius1=\"150\" "
                                               "radius2=\"130\" radius3=\"25\" distz1=\"11\" distz2=\"12\" "
                                               "distz3=\"13\" FourthAxis=\"") +
                                   c.text + "\"";
        // Limits for joints 2 and 3 are left out on purpose, to show that missing attributes fall
        // back one by one and not for the section as a whole.
        file.limits = "A1Min=\"0\" A1Max=\"300\" A4Min=\"-170\" A4Max=\"170\"";
        file.jointConfig = "zOffset=\"4\" A1Offset=\"1\" A3Offset=\"80\" A4Dir=\"-1\"";
        RobotKinematicSCARALRRR k;
        k.Init("arm", "SCARA-LRRR", scratch.Write("lrrr.xml", file.Text()), 0);
        EXPECT_EQ(k.fourthAxis, c.expected) << c.text;
        EXPECT_FLOAT_EQ(k.hbase, 250);
        EXPECT_FLOAT_EQ(k.distx1, 40);
        EXPECT_FLOAT_EQ(k.radius1, 150);
        EXPECT_FLOAT_EQ(k.radius2, 130);
        EXPECT_FLOAT_EQ(k.radius3, 25);
        EXPECT_FLOAT_EQ(k.distz1, 11);
        EXPECT_FLOAT_EQ(k.distz2, 12);
        EXPECT_FLOAT_EQ(k.distz3, 13);
        EXPECT_FLOAT_EQ(k.zOffset, 4);
        EXPECT_FLOAT_EQ(k.brandTrafoJointOffsets[0], 1);
        EXPECT_FLOAT_EQ(k.brandTrafoJointOffsets[2], 80);
        EXPECT_FLOAT_EQ(k.brandTrafoJointDirections[3], -1);
        float limits[9][2];
        k.GetMinMaxValues(limits);
        EXPECT_FLOAT_EQ(limits[0][0], 0);
        EXPECT_FLOAT_EQ(limits[0][1], 300);
        // The limit comes back as the user value from the file although joint 4 runs with
        // direction -1.
        EXPECT_FLOAT_EQ(limits[3][0], -170);
        EXPECT_FLOAT_EQ(limits[1][1], 150);  // not in the file: the default
    }
}

} // namespace
