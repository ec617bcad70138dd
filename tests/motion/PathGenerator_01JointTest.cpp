// Joint path generator: settings, evaluation by time, sampling, corners, re-timing, failures and cancelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogSingleton.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "motion/JointSet.h"
#include "motion/PathGenerator_01Joint.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"
#include "support/TestKinematic.h"
#include "tests/kinematics/RobotFileBuilder.h"
#include "tests/motion/ArmProgramKit.h"
#include "tests/motion/JointPathTestKit.h"

namespace {

using JointPathTest::ScriptedJoint;
using JointPathTest::ScriptedLinear;
using Joints = std::array<float, 9>;

// Upper limit for each wait on another thread in these tests, so a path thread that hangs makes a
// test fail instead of blocking the run for good.
constexpr auto bound = std::chrono::seconds(20);

using TestSupport::EventRecorder;

// Throws 14 when joint 0 goes above limit with checks on, like a joint maximum.
class LimitKinematic : public TestSupport::TestKinematic {
public:
    explicit LimitKinematic(float limitValue) : limit(limitValue) {}
    // Joints set without the check pass at any value, so a start position can be set beyond the
    // limit and only checked motion fails.
    void SetJoints(const float* values, bool check) override
    {
        // The comparison is strict: with limit 50 the value 50 is accepted and 55 throws. The
        // throw comes before the base call, so the base class does not see the refused joints.
        if (check && values[0] > limit) {
            throw KinJointMax;
        }
        TestKinematic::SetJoints(values, check);
    }
    float limit;
};

// Reports in the way some robot types do: a C string or a standard exception.
class ThrowingKinematic : public TestSupport::TestKinematic {
public:
    // The two kinds need different handlers in the generator: a thrown C string is not derived
    // from std::exception, so a handler for standard exceptions does not catch it.
    enum class Kind { CString, Runtime };
    explicit ThrowingKinematic(Kind kindValue) : kind(kindValue) {}
    // Only the way from a pose to joints fails. Setting joints still works, so joint statements
    // pass and a linear statement brings out the error.
    void SetPosition(DataTypes::Matrix44, float*) override
    {
        if (kind == Kind::CString) {
            throw "no solution";
        }
        throw std::runtime_error("solver failed");
    }
    Kind kind;
};

Joints J(float a0, float a1 = 0, float a2 = 0, float a3 = 0, float a4 = 0, float a5 = 0)
{
    // The last three of the nine joints stay zero, since the programs here move at most six.
    return {a0, a1, a2, a3, a4, a5, 0, 0, 0};
}

JointSet Sample(float j0, float limit = 5.0f, int command = 0, int successor = 1)
{
    // Only joint 0 gets the value; the initialiser sets the other eight to zero. All nine joints
    // share one acceleration limit, so a test can reason about a single number.
    float joints[9] = {j0};
    float limits[9];
    std::fill(std::begin(limits), std::end(limits), limit);
    return JointSet(9, joints, 0, 0, command, successor, limits);
}

// Reduces a path to the values of joint 0, so that it can be compared with a plain list of
// numbers.
std::vector<float> Joint0(const std::vector<JointSet>& path)
{
    std::vector<float> out;
    for (const JointSet& s : path) {
        out.push_back(s.joints[0]);
    }
    return out;
}

class JointGeneratorTest : public ::testing::Test {
protected:
    // The recorder is static and shared by all tests in the process, so events left by an earlier
    // test must go before this one counts its own.
    JointGeneratorTest() { EventRecorder::Clear(); }
    // This runs before the members are destroyed, so a path thread that is still working does not
    // lose the kinematic or the log under it. Kinematics local to a test body are gone by then, so
    // a test that starts a thread with one must wait for it itself.
    ~JointGeneratorTest() override { g.WaitForPathThreads(bound); }

    // Sets up a path of the statements (successors 1, 2, ..., last -2) from the start joints.
    void SetUp(std::vector<std::shared_ptr<Command>> statements, Joints start = {})
    {
        DataTypes::RobotState state;
        for (int j = 0; j < 9; ++j) {
            state.jointSetpoints[j] = start[j];
        }
        // The joints are set without the limit check and the pose is then read back into the
        // state, so joints and pose of the start agree. Joint statements start from the one,
        // linear statements from the other.
        kin.SetJoints(state.jointSetpoints, false);
        kin.GetPosition(&state);
        const int n = static_cast<int>(statements.size());
        // For three statements this gives 1, 2 and -2; the -2 marks the end of the program and
        // comes back from the evaluation once the path is over.
        auto successorOf = [n](int i) { return i + 1 < n ? i + 1 : -2; };
        // The list must hold at least one statement. SetFirstCmd opens a new path and has to come
        // before SetNextCmd, which appends to it.
        g.SetFirstCmd(statements[0], &state, 0, successorOf(0));
        for (int i = 1; i < n; ++i) {
            g.SetNextCmd(statements[i], i, successorOf(i));
        }
    }

    // Members are destroyed in reverse order, so the log and the kinematic declared before the
    // generator outlive it.
    TestSupport::LogCapture log;
    TestSupport::TestKinematic kin;
    // The number is the look-ahead, 10 statements, which is more than these tests put into one
    // path.
    PathGenerator_01Joint g{10};
};

// ---- settings ----

struct InitCase {
    bool optimize;
    int slicingMs;
    bool quiet;
    // Expected interval in microseconds, while the setting is in milliseconds: 5 becomes 5000.
    std::int64_t expectedUs;
    // Compared with the complete log, so an empty list also demands that nothing was logged.
    std::vector<std::string> expectedLines;
};

class JointGeneratorInitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(JointGeneratorInitTest, IntervalIsClampedAndTheLinesAreLogged)
{
    const InitCase& c = GetParam();
    TestSupport::LogCapture log;
    PathGenerator_01Joint g(7);
    // A value outside the range is not moved to the nearest bound but replaced by 50 ms: both 4
    // and 101 give 50000 us.
    g.Init(c.optimize, c.slicingMs, c.quiet);
    EXPECT_EQ(g.slicingUs, c.expectedUs);
    EXPECT_EQ(g.optimizePath, c.optimize);
    EXPECT_EQ(log.Texts(), c.expectedLines);
}

// The cases sit on and just beyond both bounds: 5 and 100 are accepted, 4 and 101 are not. The
// third case shows that quiet suppresses the summary line but not the warning about a bad
// interval.
INSTANTIATE_TEST_SUITE_P(
    Cases, JointGeneratorInitTest,
    ::testing::Values(
        InitCase{true, 4, false, 50000,
                 {"PathGenerator_01Joint: SlicingMS from ini File smaller/bigger than min/max: 5 <= 4 <= 100",
                  "PathGenerator_01Joint: Optimize: 1 LookAhead: 7 SlicingMS: 50"}},
        InitCase{true, 100, true, 100000, {}},
        InitCase{false, 101, true, 50000,
                 {"PathGenerator_01Joint: SlicingMS from ini File smaller/bigger than min/max: 5 <= 101 <= 100"}},
        InitCase{false, 5, false, 5000, {"PathGenerator_01Joint: Optimize: 0 LookAhead: 7 SlicingMS: 5"}}));

TEST(JointGeneratorSetUp, AccelerationLimitsAreAtLeastFive)
{
    PathGenerator_01Joint g(3);
    for (float m : g.accHandler.maxAcc) {
        EXPECT_FLOAT_EQ(m, 300.0f);  // until the configured limits arrive
    }
    // Values below 5, negative values and NaN must all become 5, while exactly 5 stays. NaN
    // compares false with everything, so a plain test for "less than 5" would let it through.
    float acc[9] = {100, 200, 300, 2.0f, 5.0f, -1.0f, NAN, 4.99f, 1000};
    float unused[9] = {};
    // Only the second array carries the acceleration limits; the zeros in the other two would show
    // up as fives if the arrays were mixed up.
    g.InitVelAcc(unused, acc, unused, 1, 2, 3, 4, 5, 6);
    const float expected[9] = {100, 200, 300, 5, 5, 5, 5, 5, 1000};
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(g.accHandler.maxAcc[i], expected[i]) << i;
    }
}

TEST(JointSetTest, CopiesCarryNoScratchValues)
{
    JointSet fresh;
    EXPECT_EQ(fresh.jointCount, 9);
    // A fresh sample starts with -1 here, whereas a copy starts with 0 (checked below). The two
    // starting values are different on purpose of this test and must not be merged without
    // changing it.
    EXPECT_FLOAT_EQ(fresh.maxAccValue, -1.0f);
    EXPECT_EQ(fresh.maxAccJoint, -1);
    EXPECT_EQ(fresh.commandIndex, -1);
    EXPECT_EQ(fresh.successorIndex, -1);

    JointSet work = Sample(3.0f, 7.0f, 4, 5);
    work.maxAccValue = 12.0f;
    work.maxAccJoint = 2;
    // Velocities belong to the sample and survive a copy; only the largest acceleration and its
    // joint are dropped.
    work.velocities[1] = 9.0f;
    const JointSet copy(work);
    EXPECT_FLOAT_EQ(copy.joints[0], 3.0f);
    EXPECT_FLOAT_EQ(copy.accLimits[8], 7.0f);
    EXPECT_FLOAT_EQ(copy.velocities[1], 9.0f);
    EXPECT_EQ(copy.commandIndex, 4);
    EXPECT_EQ(copy.successorIndex, 5);
    EXPECT_FLOAT_EQ(copy.maxAccValue, 0.0f);
    EXPECT_EQ(copy.maxAccJoint, -1);
}

// ---- evaluation by time ----

class EvaluationTest : public ::testing::TestWithParam<bool> {};

// Runs once on the raw path and once on the final path, because the optimize setting decides which
// of the two is evaluated.
TEST_P(EvaluationTest, InterpolatesBetweenSamplesAndEndsOneIntervalAfterTheLast)
{
    const bool optimized = GetParam();
    PathGenerator_01Joint g(3);
    g.optimizePath = optimized;
    std::vector<JointSet>& path = optimized ? g.finalPath : g.rawPath;
    // No Init is called, so the interval is the default of 50 ms and the samples lie at 0, 50000
    // and 100000 us.
    path = {Sample(0, 5, 3, 9), Sample(10, 5, 3, 9), Sample(20, 5, 4, 9)};
    // The other path must not be read.
    (optimized ? g.rawPath : g.finalPath) = {Sample(-100), Sample(-100)};

    struct Row {
        std::int64_t t;
        float joint;
        int index;
        int result;
    };
    // At 25000 us the value is half-way between 0 and 10, so 5. The command index comes from the
    // earlier sample, so it changes to 4 only at 100000. The last sample is held for one interval,
    // and at 3 * 50000 = 150000 the result changes from -1, still running, to the successor 9.
    const Row rows[] = {{0, 0, 3, -1},       {25000, 5, 3, -1},  {75000, 15, 3, -1},
                        {100000, 20, 4, -1}, {149999, 20, 4, -1}, {150000, 20, 4, 9}};
    for (const Row& r : rows) {
        float joints[9] = {};
        // A start value that no sample carries, so an index that was not written would be noticed.
        int index = -7;
        EXPECT_EQ(g.GetJointPosition(r.t, joints, &index), r.result) << r.t;
        EXPECT_FLOAT_EQ(joints[0], r.joint) << r.t;
        EXPECT_EQ(index, r.index) << r.t;
    }
}

INSTANTIATE_TEST_SUITE_P(RawAndFinal, EvaluationTest, ::testing::Bool());

TEST(JointGeneratorEvaluation, SampleAtATimeTakesTheLimitsOfTheEarlierSample)
{
    PathGenerator_01Joint g(3);
    const std::vector<JointSet> path = {Sample(0, 5, 1, 2), Sample(10, 8, 2, 3)};
    // 12500 us is a quarter of the interval, which gives 2.5 between 0 and 10. Limits and indices
    // are taken over, not interpolated, because a mixture of two statements' indices would mean
    // nothing.
    const JointSet mid = g.GetJointsAt(12500, path);
    EXPECT_FLOAT_EQ(mid.joints[0], 2.5f);
    EXPECT_FLOAT_EQ(mid.accLimits[0], 5.0f);
    EXPECT_EQ(mid.commandIndex, 1);
    // Exactly on the last sample there is no later one to interpolate with, so its own values must
    // come back without a read past the end.
    const JointSet end = g.GetJointsAt(50000, path);
    EXPECT_FLOAT_EQ(end.accLimits[0], 8.0f);
    EXPECT_EQ(end.successorIndex, 3);
}

// ---- diagnosis ----

TEST(JointGeneratorDiagnosis, PathCheckLogsTheLargestJumpsAndPrintsAFaultyPath)
{
    TestSupport::LogCapture log;
    PathGenerator_01Joint g(3);
    // Steps of 1.5 per sample are accepted and one of 2.5 is not, so the threshold lies between
    // the two.
    std::vector<JointSet> smooth = {Sample(0), Sample(1.5f), Sample(3)};
    g.CheckPath(&smooth);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Path length 3  Max: 1.50  0.00   0.00  0.00   0.00"});

    log.Clear();
    std::vector<JointSet> jump = {Sample(0), Sample(1.5f), Sample(4)};
    // A try block instead of EXPECT_THROW, because the message has to be compared too.
    try {
        g.CheckPath(&jump);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PG: Max path diff too high!");
    }
    // The summary is logged before the throw, followed by the whole path with its sample times in
    // microseconds, so the log shows where the jump is: here between 50000 and 100000.
    const std::vector<std::string> expected = {"Path length 3  Max: 2.50  0.00   0.00  0.00   0.00",
                                               "",
                                               "ERROR IN PATH",
                                               "PG: 0 - 0.00 0.00 0.00 0.00 0.00",
                                               "PG: 50000 - 1.50 0.00 0.00 0.00 0.00",
                                               "PG: 100000 - 4.00 0.00 0.00 0.00 0.00",
                                               ""};
    EXPECT_EQ(log.Texts(), expected);
}

// ---- corners ----

struct CornerCase {
    const char* name;
    std::vector<float> raw;
    // Index in the raw path of the last sample of the statement before the corner.
    int corner;
    // Wanted number of samples on each side of the corner; the fraction is dropped, so 2.7 blends
    // two.
    float smoothing;
    std::vector<float> expected;
};

class CornerTest : public ::testing::TestWithParam<CornerCase> {};

TEST_P(CornerTest, BlendsTheCornerWithAQuadraticCurve)
{
    const CornerCase& c = GetParam();
    PathGenerator_01Joint g(3);
    for (float v : c.raw) {
        g.rawPath.push_back(Sample(v));
    }
    // The two lists run in parallel, one entry per corner.
    g.cornerIndices = {c.corner};
    g.cornerSmoothing = {c.smoothing};
    // The path is changed in place and keeps its number of samples, so later sample times and
    // corner indices stay valid.
    g.SmoothCorner();
    const std::vector<float> got = Joint0(g.rawPath);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], c.expected[i], 1e-5) << c.name << " sample " << i;
    }
}

// The half-width h is the smallest of the smoothing, the samples before the corner and those after
// it. For twoEachSide h is 2 and t grows by 1 / (2h): at t = 1/4 the curve gives 0.5625 * 2 +
// 0.375 * 4 + 0.0625 * 4 = 2.875. The case huge uses a smoothing that fits no integer, so it must
// be limited before it is converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CornerTest,
    ::testing::Values(
        CornerCase{"none", {0, 1, 2, 3, 4, 4, 4, 4}, 4, 0.0f, {0, 1, 2, 3, 4, 4, 4, 4}},
        CornerCase{"belowOne", {0, 1, 2, 3, 4, 4, 4, 4}, 4, 0.9f, {0, 1, 2, 3, 4, 4, 4, 4}},
        CornerCase{"negative", {0, 1, 2, 3, 4, 4, 4, 4}, 4, -3.0f, {0, 1, 2, 3, 4, 4, 4, 4}},
        // control points 2, 4, 4 at t = 0, 1/4, 1/2, 3/4
        CornerCase{"twoEachSide", {0, 1, 2, 3, 4, 4, 4, 4}, 4, 2.7f, {0, 1, 2, 2.875f, 3.5f, 3.875f, 4, 4}},
        // only two samples after the corner: h = n - c - 1 = 2
        CornerCase{"nearTheEnd", {0, 1, 2, 3, 4, 5, 6, 6, 6}, 6, 10.0f, {0, 1, 2, 3, 4, 4.875f, 5.5f, 5.875f, 6}},
        // h limited by the samples before the corner
        CornerCase{"nearTheStart", {0, 1, 2, 2, 2, 2, 2, 2, 2}, 2, 30.0f, {0, 0.875f, 1.5f, 1.875f, 2, 2, 2, 2, 2}},
        CornerCase{"huge", {0, 1, 2, 2, 2}, 2, 1e30f, {0, 0.875f, 1.5f, 1.875f, 2}}),
    [](const ::testing::TestParamInfo<CornerCase>& info) { return std::string(info.param.name); });

// ---- re-timing ----

TEST(JointGeneratorRetiming, FirstForwardStepFromRestIsShortenedToTheLimit)
{
    PathGenerator_01Joint g(3);
    // 10 units/s from the first interval on, limit 5 units/s^2
    for (int i = 0; i <= 20; ++i) {
        g.rawPath.push_back(Sample(0.5f * static_cast<float>(i)));
    }
    // The forward pass reads the raw path and writes the forward path; it limits speeding up, and
    // the later backward pass takes care of braking.
    g.LimitForward();
    ASSERT_GE(g.forwardPath.size(), 3u);
    // factor |0 + 5 * 0.05| / 10 = 0.025: 1250 us along the raw path, 0.0125 units
    EXPECT_NEAR(g.forwardPath[1].joints[0], 0.0125f, 1e-6);
    // One interval at the limit adds 5 * 0.05 = 0.25 units/s, so the speed is 0.25 after the first
    // step and 0.5 after the second.
    EXPECT_NEAR(g.forwardPath[1].velocities[0], 0.25f, 1e-4);
    EXPECT_NEAR(g.forwardPath[2].velocities[0], 0.5f, 1e-4);
    // The last sample is left out, since the forward pass alone does not yet brake. The factor
    // 1.001 only allows for float rounding.
    for (std::size_t i = 1; i + 1 < g.forwardPath.size(); ++i) {
        EXPECT_LE(std::fabs(g.forwardPath[i].accelerations[0]), 5.0f * 1.001f) << i;
    }
    // However many steps are inserted, the path must still reach the end of the raw path.
    EXPECT_FLOAT_EQ(g.forwardPath.back().joints[0], 10.0f);
}

TEST(JointGeneratorRetiming, OnlyTheFirstThreeJointsShortenAStep)
{
    for (int joint = 0; joint < 9; ++joint) {
        PathGenerator_01Joint g(3);
        for (int i = 0; i < 6; ++i) {
            // 100 units in 50 ms are 2000 units/s; from rest that takes 40000 units/s^2, four
            // times the limit of 10000. A joint that counts must therefore be slowed down.
            JointSet s = Sample(0, 10000.0f);
            s.joints[joint] = i == 0 ? 0.0f : 100.0f * static_cast<float>(i);
            g.rawPath.push_back(s);
        }
        // The order is fixed: the backward pass works on the result of the forward pass, and Turn
        // puts its reversed samples into forward order as the final path.
        g.LimitForward();
        g.LimitBackward();
        g.Turn();
        const bool limited = joint < 3;
        // Slowing down shows as additional samples, because the interval stays the same and the
        // motion needs more of them.
        EXPECT_EQ(g.finalPath.size() > g.rawPath.size(), limited) << joint;
        if (!limited) {
            // same steps in time; the final path starts one step after the start
            ASSERT_EQ(g.finalPath.size(), g.rawPath.size() - 1) << joint;
            for (std::size_t i = 0; i < g.finalPath.size(); ++i) {
                EXPECT_FLOAT_EQ(g.finalPath[i].joints[joint], g.rawPath[i + 1].joints[joint]) << joint;
            }
        }
    }
}

TEST(JointGeneratorRetiming, BackwardPassStretchesTheStopAndEndsOnTheTarget)
{
    PathGenerator_01Joint g(3);
    // at 10 units/s from the start to an abrupt stop at 5
    for (int i = 0; i <= 10; ++i) {
        // Stopping from 10 units/s within one interval would take 200 units/s^2, ten times the
        // limit of 20, so the stop has to be spread over more samples.
        g.rawPath.push_back(Sample(0.5f * static_cast<float>(i), 20.0f));
    }
    g.LimitForward();
    g.LimitBackward();
    g.Turn();
    ASSERT_GT(g.finalPath.size(), g.forwardPath.size());
    // Compared exactly: the end must be the programmed target itself and not a value that
    // interpolation brought close to it.
    EXPECT_EQ(g.finalPath.back().joints[0], 5.0f);
    // The final path begins one step after the start, which is why the start is put in front by
    // hand below.
    EXPECT_GT(g.finalPath.front().joints[0], 0.0f);
    // Worked out on the time grid from rest at 0: no step changes speed by more than the limit.
    std::vector<float> x = {0.0f};
    for (const JointSet& s : g.finalPath) {
        x.push_back(s.joints[0]);
    }
    // The last position is repeated because the path holds it for one interval; without this the
    // final braking step down to zero would not be checked.
    x.push_back(x.back());
    float v0 = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i) {
        // Multiplying by 20 is dividing by the interval of 0.05 s, once for the speed and once
        // more for the acceleration.
        const float v = (x[i] - x[i - 1]) * 20.0f;
        EXPECT_LE(std::fabs(v - v0) * 20.0f, 20.0f * 1.05f) << "step " << i;
        v0 = v;
    }
}

// ---- computation ----

TEST_F(JointGeneratorTest, SingleStatementEndsExactlyOnItsTarget)
{
    g.Init(true, 50, true);
    auto cmd = std::make_shared<ScriptedJoint>(J(10, -20, 30, 40), 20.0f);
    SetUp({cmd}, J(1, 2, 3));
    g.kinematic = &kin;
    EXPECT_EQ(g.ComputePath(), 0);
    EXPECT_TRUE(g.pathReady.load());
    // A corner lies between two statements, so a single statement has none.
    EXPECT_TRUE(g.cornerIndices.empty());
    ASSERT_FALSE(g.finalPath.empty());
    // The raw path contains the start as its first sample, unlike the final path.
    EXPECT_EQ(g.rawPath.front().joints[0], 1.0f);
    EXPECT_EQ(g.rawPath.front().accLimits[0], 300.0f);  // the first statement's percentage, 100
    const JointSet& last = g.finalPath.back();
    const Joints target = J(10, -20, 30, 40);
    for (int j = 0; j < 9; ++j) {
        EXPECT_EQ(last.joints[j], target[j]) << j;
        EXPECT_EQ(g.rawPath.back().joints[j], target[j]) << j;
    }
    EXPECT_EQ(last.commandIndex, 0);
    // The last sample carries the end mark of the program, which is how the evaluation knows what
    // to return afterwards.
    EXPECT_EQ(last.successorIndex, -2);
    // the kinematic is left at the path start
    EXPECT_FLOAT_EQ(kin.lastSetJoints[0], 1.0f);
    // Sampling clears this flag when a statement begins, so it must be set again or the next run
    // of the statement would not begin from its start.
    EXPECT_TRUE(cmd->firstEntry);
}

TEST_F(JointGeneratorTest, WithoutOptimisingTheRawSamplesAreRead)
{
    g.Init(false, 50, true);
    g.kinematic = &kin;
    // 10 units at 100 units/s take 0.1 s, which is two samples.
    auto a = std::make_shared<ScriptedJoint>(J(10), 100.0f, 30.0f);
    auto b = std::make_shared<ScriptedJoint>(J(10, 10), 100.0f);
    SetUp({a, b});
    ASSERT_EQ(g.ComputePath(), 0);
    // 1 start sample, 2 per statement; the corner is not blended
    ASSERT_EQ(Joint0(g.rawPath), (std::vector<float>{0, 5, 10, 10, 10}));
    // The corner and its smoothing are recorded even when nothing is blended; sample 2 is the last
    // one of the first statement.
    EXPECT_EQ(g.cornerIndices, std::vector<int>{2});
    EXPECT_EQ(g.cornerSmoothing, std::vector<float>{30.0f});
    EXPECT_TRUE(g.finalPath.empty());
    float joints[9];
    int index = -1;
    EXPECT_EQ(g.GetJointPosition(50000, joints, &index), -1);
    EXPECT_FLOAT_EQ(joints[0], 5.0f);
    // 200000 us is the last of the five samples, which is held until 250000 us, where the end mark
    // -2 is returned.
    EXPECT_EQ(g.GetJointPosition(200000, joints, &index), -1);
    EXPECT_FLOAT_EQ(joints[1], 10.0f);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(g.GetJointPosition(250000, joints, &index), -2);
}

TEST_F(JointGeneratorTest, AccelerationPercentageOfEachStatementSetsItsLimits)
{
    g.Init(false, 50, true);
    g.kinematic = &kin;
    // With limits of 100 the percentages of the statements can be read directly as the expected
    // values.
    float acc[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    g.InitVelAcc(acc, acc, acc, 0, 0, 0, 0, 0, 0);
    auto a = std::make_shared<ScriptedJoint>(J(10), 100.0f, 0.0f, 40.0f);
    auto b = std::make_shared<ScriptedJoint>(J(20), 100.0f, 0.0f, 10.0f);
    SetUp({a, b});
    ASSERT_EQ(g.ComputePath(), 0);
    ASSERT_EQ(g.rawPath.size(), 5u);
    // Sample 1 is the first of statement a, and sample 4 is the last of statement b: 40 % and 10 %
    // of 100.
    EXPECT_FLOAT_EQ(g.rawPath[1].accLimits[0], 40.0f);
    EXPECT_FLOAT_EQ(g.rawPath[4].accLimits[0], 10.0f);
    EXPECT_EQ(g.rawPath[1].commandIndex, 0);
    EXPECT_EQ(g.rawPath[4].commandIndex, 1);
}

struct CapCase {
    bool joint;
    // Largest number of samples for one statement of this kind. With the start at index 0 it is
    // also the index of the statement's last sample.
    std::size_t cap;
    const char* line;
};

class SampleCapTest : public JointGeneratorTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(SampleCapTest, LongStatementIsCutAndTheNextStartsWhereItStopped)
{
    const CapCase& c = GetParam();
    g.Init(false, 50, true);
    g.kinematic = &kin;
    std::shared_ptr<Command> longOne;
    if (c.joint) {
        // At 20 samples per second this would need 20000 samples, well above the limit of 10001.
        // The linear one would need 18000 against 5001.
        longOne = std::make_shared<ScriptedJoint>(J(1000), 1.0f);  // 1000 s
    } else {
        DataTypes::Matrix44 far;
        far.SetTranslation(900, 0, 0);
        longOne = std::make_shared<ScriptedLinear>(far, 1.0f);  // 900 s
    }
    auto next = std::make_shared<ScriptedJoint>(J(0, 5), 100.0f);
    SetUp({longOne, next});
    ASSERT_EQ(g.ComputePath(), 0);
    // Cutting is reported once and does not fail the path, so the computation still returns 0.
    EXPECT_EQ(log.Count(c.line), 1);
    ASSERT_EQ(g.cornerIndices.size(), 1u);
    EXPECT_EQ(static_cast<std::size_t>(g.cornerIndices[0]), c.cap);
    const float reached = g.rawPath[c.cap].joints[0];
    // At 1 unit/s each sample adds 0.05, so 10001 samples reach about 500.05. The linear case
    // relies on the test kinematic showing x as joint 0.
    EXPECT_NEAR(reached, 0.05f * static_cast<float>(c.cap), 0.05f);
    // the next statement moves from the reached state
    EXPECT_EQ(next->from[0], reached);
    EXPECT_EQ(g.rawPath.back().joints[1], 5.0f);
    // the cut statement is armed again for whoever runs it next
    EXPECT_TRUE(longOne->firstEntry);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SampleCapTest,
                         ::testing::Values(CapCase{true, 10001, "PG: aborting interpolation Joint"},
                                           CapCase{false, 5001, "PG: aborting interpolation Linear"}));

// Slow statements give long paths; the passes walk them to the end however many samples they have
// (a statement cut at its sample limit too), and nothing fails or names a joint it did not limit.
struct LongPathCase {
    const char* name;
    float distance;  // of joint 3
    float speed;     // units per second
    // Includes the start sample: 5999 units at 20 units/s are 299.95 s, or 5999 intervals, which
    // makes 6000 samples.
    std::size_t rawSamples;
    // For the cut path this is 10001 * 0.05 s * 0.001 units/s, about 0.5, instead of the
    // programmed 100.
    float end;       // joint 3 at the end of the path
};

// googletest finds this function by its argument type and uses it to print the parameter; without
// it the bytes of the struct would be printed.
void PrintTo(const LongPathCase& c, std::ostream* os) { *os << c.name; }

class LongPath : public JointGeneratorTest, public ::testing::WithParamInterface<LongPathCase> {};

TEST_P(LongPath, IsPlannedToItsEnd)
{
    const LongPathCase& c = GetParam();
    g.Init(true, 50, true);
    g.kinematic = &kin;
    g.eventCallback = EventRecorder::Record;
    // Joint 3 does not shorten steps in the re-timing, so the length of the path depends on the
    // statement alone.
    SetUp({std::make_shared<ScriptedJoint>(J(0, 0, 0, c.distance), c.speed)});
    ASSERT_EQ(g.ComputePath(), 0);
    EXPECT_EQ(g.rawPath.size(), c.rawSamples);
    EXPECT_EQ(g.status.load(), 0);
    EXPECT_TRUE(g.pathReady.load());
    ASSERT_FALSE(g.finalPath.empty());
    EXPECT_NEAR(g.finalPath.back().joints[3], c.end, 1e-3f);
    EXPECT_EQ(log.ErrorTexts(), std::vector<std::string>{});
    // -1 is the value for "no joint", so a message containing it would blame a joint that was
    // never determined.
    EXPECT_FALSE(log.ContainsPart("joint -1"));
    EXPECT_FALSE(log.ContainsPart("stalled"));
    EXPECT_TRUE(EventRecorder::Events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Slow, LongPath,
    ::testing::Values(
        // 5999 intervals of steady motion: beyond what the forward pass once took.
        LongPathCase{"SixThousandSamples", 5999.0f, 20.0f, 6000u, 5999.0f},
        // So slow that the statement is cut at its sample limit: the path ends where it was cut.
        LongPathCase{"CutAtTheSampleLimit", 100.0f, 0.001f, 10002u, 0.5f}),
    [](const ::testing::TestParamInfo<LongPathCase>& info) { return std::string(info.param.name); });

// ---- failures while sampling ----

TEST_F(JointGeneratorTest, KinematicErrorEndsThePathAndIsThrownAtItsEnd)
{
    LimitKinematic limited(50.0f);
    // Both settings run on the same generator, so the second round also shows that nothing is left
    // over from the error of the first.
    for (bool optimized : {false, true}) {
        g.Init(optimized, 50, true);
        g.kinematic = &limited;
        // Statement b goes on in the same direction with the same steps of 5, so blending the
        // corner at 20 changes nothing: control points 0, 20 and 40 give 5 at t = 1/8. One list of
        // samples therefore fits both settings.
        auto a = std::make_shared<ScriptedJoint>(J(20), 100.0f, 5.0f);
        auto b = std::make_shared<ScriptedJoint>(J(80), 100.0f, 5.0f);  // crosses 50
        auto c = std::make_shared<ScriptedJoint>(J(0), 100.0f);
        SetUp({a, b, c});
        // The part before the error can still be driven, so this counts as success; the error is
        // kept in pathError until the motion gets there.
        ASSERT_EQ(g.ComputePath(), 0);
        EXPECT_EQ(g.pathError, RobotKinematic::KinJointMax);
        EXPECT_EQ(g.status.load(), 0);
        // 0 .. 20 in 4 steps, then 25 .. 50 of the second statement; the third is never sampled
        EXPECT_EQ(Joint0(g.rawPath), (std::vector<float>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50}));
        EXPECT_EQ(c->calls, 0);
        EXPECT_TRUE(b->firstEntry);

        const std::vector<JointSet>& path = optimized ? g.finalPath : g.rawPath;
        // First time after the end: each sample, the last included, stands for one interval.
        const auto end = static_cast<std::int64_t>(path.size()) * g.slicingUs;
        float joints[9] = {};
        int index = -1;
        // One microsecond earlier the robot still stands on the last valid sample, and no error is
        // raised yet.
        EXPECT_EQ(g.GetJointPosition(end - 1, joints, &index), -1);
        EXPECT_FLOAT_EQ(joints[0], 50.0f);
        EXPECT_EQ(index, 1);
        // The second call comes 10 ms later and must throw again: the error is not used up by the
        // first caller.
        for (int call = 0; call < 2; ++call) {
            try {
                g.GetJointPosition(end + call * 10000, joints, &index);
                ADD_FAILURE() << "no throw";
            } catch (int code) {
                EXPECT_EQ(code, RobotKinematic::KinJointMax);
            }
        }
        // A new set-up clears the error, or the next path would fail at its end without a cause of
        // its own.
        SetUp({a});
        EXPECT_EQ(g.pathError, 0);
    }
}

TEST_F(JointGeneratorTest, StandardExceptionWhileSamplingFailsThePath)
{
    ThrowingKinematic throwing(ThrowingKinematic::Kind::Runtime);
    g.Init(true, 50, true);
    g.kinematic = &throwing;
    g.eventCallback = EventRecorder::Record;
    DataTypes::Matrix44 target;
    target.SetTranslation(10, 0, 0);
    // It has to be a linear statement, since only this kind goes through SetPosition, where the
    // kinematic throws.
    auto cmd = std::make_shared<ScriptedLinear>(target, 100.0f);
    SetUp({cmd});
    // Unlike a joint limit, a standard exception gives up the whole path: the status becomes -1
    // and the path is never marked ready.
    EXPECT_EQ(g.ComputePath(), -1);
    EXPECT_EQ(g.status.load(), -1);
    EXPECT_FALSE(g.pathReady.load());
    EXPECT_TRUE(cmd->firstEntry);
    const std::string text = "PG: Error in ComputePath (1): solver failed";
    EXPECT_EQ(log.ErrorTexts(), std::vector<std::string>{text});
    const auto r = EventRecorder::Events();
    ASSERT_EQ(r.size(), 1u);
    // The event carries -1 for both command and program, so a receiver must not use them as
    // indices.
    EXPECT_EQ(r[0].command, -1);
    EXPECT_EQ(r[0].program, -1);
    EXPECT_EQ(r[0].text, text);
}

TEST_F(JointGeneratorTest, CStringFromTheKinematicReachesTheClientsThroughThePathThread)
{
    ThrowingKinematic throwing(ThrowingKinematic::Kind::CString);
    g.Init(true, 50, true);
    g.kinematic = &throwing;
    g.eventCallback = EventRecorder::Record;
    DataTypes::Matrix44 target;
    target.SetTranslation(10, 0, 0);
    // The first statement works, so the 1 in the message shows that the failing statement is named
    // by its index counted from 0.
    auto first = std::make_shared<ScriptedJoint>(J(1), 100.0f, 10.0f);
    auto second = std::make_shared<ScriptedLinear>(target, 100.0f);
    SetUp({first, second});
    // An exception that left the thread function would end the process, so the thread has to turn
    // it into a log line and an event.
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    EXPECT_FALSE(g.pathReady.load());
    EXPECT_TRUE(log.Contains("cstring-exception during path generation: PathGen Error in 1: no solution"));
    const auto r = EventRecorder::Events();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "PathGen ERROR: PathGen Error in 1: no solution");
    // The path thread holds this mutex while it computes. If it kept the mutex after the
    // exception, the next set-up would block forever.
    EXPECT_TRUE(g.mutex.try_lock());
    // The successful try_lock above made this thread the owner, so it must release the mutex
    // again.
    g.mutex.unlock();
}

TEST_F(JointGeneratorTest, WithoutAKinematicThePathFails)
{
    g.Init(true, 50, true);
    // The set-up uses the fixture's own kinematic for the start state only; the generator's
    // pointer is left unset.
    SetUp({std::make_shared<ScriptedJoint>(J(1), 100.0f)});
    EXPECT_EQ(g.ComputePath(), -1);
    EXPECT_EQ(g.status.load(), -1);
    EXPECT_FALSE(g.pathReady.load());
}

// ---- cancelling ----

// Blocks the path thread inside the statement's third sample until a waiter raised waiting.
void GateOnce(ScriptedJoint& cmd, PathGenerator& g, std::atomic<bool>& reached)
{
    // Shared ownership, because the callback outlives this function and its copies must all see
    // the same flag.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    // The generator and the flag are captured by reference, so both must live as long as the
    // statement may be sampled.
    cmd.onCall = [&g, &reached, armed](int call) {
        // Calls 1 and 2 leave before the exchange and do not disarm the gate. Call 3 passes it
        // only once, so a later computation of the same statement runs through without stopping.
        if (call != 3 || !armed->exchange(false)) {
            return;
        }
        // Raised before the wait begins, so the test knows that the thread is in the middle of
        // sampling when it goes on.
        reached = true;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // Another caller raises waiting when it wants the mutex. The deadline lets the thread go
        // on if nobody comes, so that the test fails instead of hanging.
        while (!g.waiting.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
}

bool WaitFor(const std::atomic<bool>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(JointGeneratorTest, SetUpDuringSamplingCancelsTheComputation)
{
    g.Init(true, 50, true);
    g.kinematic = &kin;
    // 10 units at 10 units/s are 20 samples, so the third is well inside the statement.
    auto slow = std::make_shared<ScriptedJoint>(J(10), 10.0f);
    std::atomic<bool> reached{false};
    GateOnce(*slow, g, reached);
    SetUp({slow});
    // The second SetUp call below must find this computation running, so the test waits for the
    // gate before it makes that call.
    g.ComputePathStartThread();
    ASSERT_TRUE(WaitFor(reached));
    auto other = std::make_shared<ScriptedJoint>(J(-5), 100.0f);
    SetUp({other});  // waits for the mutex
    EXPECT_TRUE(g.WaitForPathThreads(bound));
    EXPECT_TRUE(log.Contains("ComputePath: PathGeneration cancelled"));
    EXPECT_FALSE(g.pathReady.load());
    // Cancelling is not a failure, so the status stays 0 and only the missing ready flag tells
    // that there is no path.
    EXPECT_EQ(g.status.load(), 0);
    // The samples of the cancelled path must be gone, or the next computation would append to
    // them.
    EXPECT_TRUE(g.rawPath.empty());
    EXPECT_TRUE(slow->firstEntry);  // armed again for a later path
    EXPECT_EQ(g.commands[0], other);

    // The same generator must be usable straight after a cancellation.
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    ASSERT_TRUE(g.pathReady.load());
    EXPECT_EQ(g.finalPath.back().joints[0], -5.0f);
}

TEST_F(JointGeneratorTest, ComputationAfterACancelledOneStartsAfresh)
{
    // Reference: the same path computed undisturbed.
    PathGenerator_01Joint reference(10);
    reference.Init(true, 50, true);
    TestSupport::TestKinematic refKin;
    reference.kinematic = &refKin;
    auto a0 = std::make_shared<ScriptedJoint>(J(10, 5), 25.0f, 4.0f);
    auto b0 = std::make_shared<ScriptedJoint>(J(0, 20), 25.0f);
    // The default state stands at zero, the same start that the fixture uses below; otherwise the
    // two paths could not be equal.
    DataTypes::RobotState start;
    reference.SetFirstCmd(a0, &start, 0, 1);
    reference.SetNextCmd(b0, 1, -2);
    ASSERT_EQ(reference.ComputePath(), 0);

    g.Init(true, 50, true);
    g.kinematic = &kin;
    auto a = std::make_shared<ScriptedJoint>(J(10, 5), 25.0f, 4.0f);
    auto b = std::make_shared<ScriptedJoint>(J(0, 20), 25.0f);
    std::atomic<bool> reached{false};
    // Only statement a is gated: 10 units at 25 units/s are 8 samples, so it is left unfinished
    // when the second thread asks for the mutex.
    GateOnce(*a, g, reached);
    SetUp({a, b});
    g.ComputePathStartThread();
    ASSERT_TRUE(WaitFor(reached));
    // A second path thread without a new set-up: the first gives up half-way through statement a.
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    // Only the first thread was cancelled; the second ran to its end.
    EXPECT_EQ(log.Count("ComputePath: PathGeneration cancelled"), 1);
    ASSERT_TRUE(g.pathReady.load());
    EXPECT_EQ(a->starts, 2);  // sampled from its start again
    ASSERT_EQ(g.rawPath.size(), reference.rawPath.size());
    ASSERT_EQ(g.finalPath.size(), reference.finalPath.size());
    for (std::size_t i = 0; i < g.finalPath.size(); ++i) {
        for (int j = 0; j < 3; ++j) {
            // Exact equality is possible because both computations do the same arithmetic on the
            // same input; a difference means that state was carried over from the cancelled run.
            EXPECT_EQ(g.finalPath[i].joints[j], reference.finalPath[i].joints[j]) << i;
        }
    }
    EXPECT_EQ(g.cornerIndices, reference.cornerIndices);
}

// ---- acceleration limit on random programs ----

// Largest acceleration of joints 0 to 2 over a stream stepped at the sample interval, from rest at
// the start, as a share of the limit.
float WorstAccelerationShare(const Joints& start, const JointPathTest::Stream& s, float limit, float intervalS)
{
    std::vector<Joints> x = {start};
    x.insert(x.end(), s.setpoints.begin(), s.setpoints.end());
    float worst = 0.0f;
    for (std::size_t i = 1; i + 1 < x.size(); ++i) {
        for (int j = 0; j < 3; ++j) {
            // Second difference divided by the squared interval: positions 0, 1, 3 at 0.05 s give
            // (3 - 2 + 0) / 0.0025 = 400.
            const float a = (x[i + 1][j] - 2.0f * x[i][j] + x[i - 1][j]) / (intervalS * intervalS);
            worst = std::max(worst, std::fabs(a) / limit);
        }
    }
    return worst;
}

class RandomProgramTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomProgramTest, NoLimitedJointExceedsItsAccelerationLimit)
{
    // Joint moves with smoothed corners in every direction, so that at many corners one joint
    // reverses while another speeds up.
    std::mt19937 random(GetParam());
    std::uniform_real_distribution<float> position(-100.0f, 100.0f);
    std::uniform_real_distribution<float> speed(20.0f, 150.0f);
    // A smoothing of zero lets the motion stop at the corner, so stops and blended corners are
    // mixed in one program.
    const float smoothing[] = {0.0f, 3.0f, 10.0f, 25.0f};
    std::vector<std::shared_ptr<Command>> program;
    for (int i = 0; i < 8; ++i) {
        program.push_back(std::make_shared<ScriptedJoint>(J(position(random), position(random), position(random)),
                                                          speed(random), smoothing[random() % 4]));
    }
    JointPathTest::LinkSequentially(program);
    constexpr float limit = 150.0f;
    PathGenerator_01Joint g(8);
    g.Init(true, 50, true);
    float acc[9] = {limit, limit, limit, limit, limit, limit, limit, limit, limit};
    g.InitVelAcc(acc, acc, acc, 0, 0, 0, 0, 0, 0);
    // Two kinematics, because planning moves its own ahead along the path while the other follows
    // the set-points of the cycle.
    TestSupport::TestKinematic plan;
    TestSupport::TestKinematic cycle;
    g.kinematic = &plan;
    DataTypes::RobotState start;
    // The cycle of 50 ms equals the sample interval, so each set-point falls on a sample and no
    // interpolated value enters the accelerations.
    const JointPathTest::Stream s = JointPathTest::RunOffline(g, cycle, program, start, 100.0f, 50);
    ASSERT_FALSE(s.stuck);
    ASSERT_EQ(s.error, 0);
    EXPECT_LE(WorstAccelerationShare(J(0), s, limit, 0.05f), 1.01f);
    // The cast is valid because only joint statements were put into this program.
    const auto& last = static_cast<const ScriptedJoint&>(*program.back()).target;
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(s.setpoints.back()[j], last[j]);
    }
}

// The upper bound is excluded, so the seeds are 1 to 40.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomProgramTest, ::testing::Range(1u, 41u));

// ---- six-axis arm: whole programs stepped offline ----

class SixAxisProgramTest : public ::testing::Test {
protected:
    SixAxisProgramTest()
    {
        const std::string path = scratch.Write("six.xml", KinTest::RobotFile().Text());
        arm.Init("arm", "StandardSixAxisPlus", path, 0);
        arm.cycleTimeMS = 10;
        // The caller owns the clone, and clone returns a base pointer, hence the cast. The clones
        // are made only after the arm has been initialised from the file.
        cycleArm.reset(static_cast<RobotKinematicSixAxis*>(arm.clone()));
        planArm.reset(static_cast<RobotKinematicSixAxis*>(arm.clone()));
        g.Init(true, 50, true);
        float acc[9] = {limit, limit, limit, limit, limit, limit, limit, limit, limit};
        g.InitVelAcc(acc, acc, acc, 0, 0, 0, 0, 0, 0);
        // The generator keeps a plain pointer. The arm is declared before the generator and so
        // outlives it.
        g.kinematic = planArm.get();
    }
    ~SixAxisProgramTest() override { g.WaitForPathThreads(bound); }

    // Uses the arm that neither planning nor the cycle touches, so a pose can be worked out
    // without disturbing them.
    DataTypes::Matrix44 PoseOf(const Joints& j)
    {
        arm.SetJoints(j.data(), false);
        return arm.pose;
    }
    // The matrix is passed by value, so the caller's pose stays as it is; only the translation
    // changes and the orientation is kept.
    DataTypes::Matrix44 Shifted(DataTypes::Matrix44 m, float dx, float dy, float dz)
    {
        const DataTypes::Vector3 t = m.GetTranslation();
        m.SetTranslation(t.x + dx, t.y + dy, t.z + dz);
        return m;
    }

    // Joint, linear and smoothed motions; the target of every statement, in program order.
    std::vector<std::shared_ptr<Command>> Program(std::vector<Joints>* jointTargets,
                                                  std::vector<DataTypes::Matrix44>* poseTargets)
    {
        std::vector<std::shared_ptr<Command>> p;
        auto joint = [&](Joints j, float speed, float smooth) {
            p.push_back(std::make_shared<ScriptedJoint>(j, speed, smooth, 80.0f));
            jointTargets->push_back(j);
            poseTargets->push_back(PoseOf(j));
        };
        auto linear = [&](float dx, float dy, float dz, float speed, float smooth) {
            // A line is given relative to the previous target, so the program must begin with a
            // joint statement; on an empty list there would be no last element.
            const DataTypes::Matrix44 to = Shifted(poseTargets->back(), dx, dy, dz);
            p.push_back(std::make_shared<ScriptedLinear>(to, speed, smooth, 60.0f));
            // An empty entry keeps both target lists in step with the statement indices. The
            // joints at the end of a line are not known in advance.
            jointTargets->push_back({});
            poseTargets->push_back(to);
        };
        // Statements without smoothing close a path, so the numbers in the last argument decide
        // the grouping that the tests expect: {0}, {1, 2}, {3, 4}, {5}.
        joint(J(20, 10, 15, 0, 40, 0), 30.0f, 0.0f);
        linear(60, 0, 0, 100.0f, 10.0f);
        linear(0, 50, -40, 80.0f, 0.0f);
        joint(J(-10, 20, 5, 10, 50, -20), 40.0f, 20.0f);
        joint(J(0, 0, 10, 0, 60, 0), 40.0f, 0.0f);
        linear(-30, -30, 30, 120.0f, 0.0f);
        JointPathTest::LinkSequentially(p);
        return p;
    }

    DataTypes::RobotState Start()
    {
        DataTypes::RobotState s;
        const Joints j = J(0, 0, 0, 0, 45, 0);
        for (int i = 0; i < 9; ++i) {
            s.jointSetpoints[i] = j[i];
        }
        return s;
    }

    static constexpr float limit = 120.0f;
    KinTest::ScratchRobot scratch;
    RobotKinematicSixAxis arm;
    std::unique_ptr<RobotKinematicSixAxis> cycleArm;
    std::unique_ptr<RobotKinematicSixAxis> planArm;
    PathGenerator_01Joint g{5};
};

TEST_F(SixAxisProgramTest, SetPointsEndExactlyOnTheTargetsAndStayWithinTheAccelerationLimit)
{
    std::vector<Joints> jointTargets;
    std::vector<DataTypes::Matrix44> poseTargets;
    auto program = Program(&jointTargets, &poseTargets);
    // cycle = sample interval, so every set-point is a sample of the final path
    const JointPathTest::Stream s = JointPathTest::RunOffline(g, *cycleArm, program, Start(), 100.0f, 50);
    ASSERT_FALSE(s.stuck);
    ASSERT_EQ(s.error, 0);
    // paths: {0}, {1, 2}, {3, 4}, {5}
    ASSERT_EQ(s.pathEnds.size(), 4u);
    // Index of the last statement in each path, the only ones whose targets are reached exactly;
    // smoothed corners in between are cut.
    const int lastOfPath[] = {0, 2, 4, 5};
    const int ends[] = {s.pathEnds[0], s.pathEnds[1], s.pathEnds[2], s.pathEnds[3]};
    for (int k = 0; k < 4; ++k) {
        const int cmd = lastOfPath[k];
        // pathEnds holds the index of the last set-point of each path within the common stream.
        const auto& p = s.setpoints[static_cast<std::size_t>(ends[k])];
        // Joint targets must match bit for bit. A line's target is a pose that went through the
        // inverse kinematics, so it is compared as a pose and with a tolerance.
        if (program[cmd]->commandType == CommandTypeJoint) {
            for (int j = 0; j < 9; ++j) {
                EXPECT_EQ(p[j], jointTargets[cmd][j]) << "statement " << cmd << " joint " << j;
            }
        } else {
            const DataTypes::Matrix44 reached = PoseOf(p);
            for (int r = 0; r < 3; ++r) {
                // Column 3 holds the translation, columns 0 to 2 the orientation, which is
                // compared more tightly.
                EXPECT_NEAR(reached(r, 3), poseTargets[cmd](r, 3), 0.01f) << "statement " << cmd;
                for (int c = 0; c < 3; ++c) {
                    EXPECT_NEAR(reached(r, c), poseTargets[cmd](r, c), 1e-4f) << "statement " << cmd;
                }
            }
        }
    }
    // Second differences of joints 0 to 2 over the whole stream, from rest at the start.
    std::vector<Joints> x = {J(0, 0, 0, 0, 45, 0)};
    x.insert(x.end(), s.setpoints.begin(), s.setpoints.end());
    float worst = 0.0f;
    for (std::size_t i = 1; i + 1 < x.size(); ++i) {
        for (int j = 0; j < 3; ++j) {
            // The factor 400 is 1 / (0.05 * 0.05), for the 50 ms between two set-points.
            const float a = (x[i + 1][j] - 2.0f * x[i][j] + x[i - 1][j]) * 400.0f;
            worst = std::max(worst, std::fabs(a));
        }
    }
    // A path holds its last sample for one interval, so a new path starts from rest as well.
    EXPECT_LE(worst, limit * 1.05f);
    EXPECT_GT(worst, limit * 0.3f);  // the limit is actually reached
}

TEST_F(SixAxisProgramTest, FirstCycleOfAPathMovesNoMoreThanTheLimitsAllowFromRest)
{
    // A 50 mm/s line and a joint move: their first set-point used to be a whole re-timed step ahead
    // (here the tool moved 0.17 mm in the first 10 ms of the line, the wrist joints up to 0.27 degrees).
    const DataTypes::Matrix44 from = PoseOf(J(0, 0, 0, 0, 45, 0));
    std::vector<std::shared_ptr<Command>> programs[2];
    programs[0].push_back(std::make_shared<ScriptedLinear>(Shifted(from, 50, 0, 0), 50.0f));
    programs[1].push_back(std::make_shared<ScriptedJoint>(J(30, 10, -10, 20, 60, 30), 40.0f));
    for (auto& program : programs) {
        JointPathTest::LinkSequentially(program);
        // A cycle of 10 ms reads five set-points per sample interval, so the start inside the
        // first interval becomes visible.
        const JointPathTest::Stream s = JointPathTest::RunOffline(g, *cycleArm, program, Start(), 100.0f, 10);
        ASSERT_FALSE(s.stuck);
        ASSERT_GE(s.setpoints.size(), 2u);
        const Joints start = J(0, 0, 0, 0, 45, 0);
        const double c = 0.01;
        for (int j = 0; j < 9; ++j) {
            // From rest a joint covers at most a * t^2 / 2: 0.5 * 120 * 0.01 * 0.01 = 0.006 in the
            // first cycle.
            EXPECT_LE(std::fabs(s.setpoints[0][j] - start[j]), 0.5 * limit * c * c) << "joint " << j;
        }
        const DataTypes::Vector3 a = PoseOf(start).GetTranslation();
        const DataTypes::Vector3 b = PoseOf(s.setpoints[0]).GetTranslation();
        // The same bound for the tool, with the linear acceleration limit of the planning arm.
        EXPECT_LE((b - a).Length(), 0.5 * planArm->maxAccLin * c * c);
        // and the motion does go on from there
        EXPECT_GT((PoseOf(s.setpoints[5]).GetTranslation() - a).Length(), 0.0f);
    }
}

TEST_F(SixAxisProgramTest, OverrideScalesTime)
{
    std::vector<Joints> jt;
    std::vector<DataTypes::Matrix44> pt;
    auto program = Program(&jt, &pt);
    // Both runs use the same program and start, so the override is the only difference between
    // them.
    const JointPathTest::Stream full = JointPathTest::RunOffline(g, *cycleArm, program, Start(), 100.0f, 10);
    const JointPathTest::Stream half = JointPathTest::RunOffline(g, *cycleArm, program, Start(), 50.0f, 10);
    ASSERT_FALSE(full.stuck);
    ASSERT_FALSE(half.stuck);
    ASSERT_EQ(full.pathEnds.size(), half.pathEnds.size());
    // Same set-points at the same path times: cycle 2k at 50 % is cycle k at 100 %.
    std::size_t fullStart = 0;
    std::size_t halfStart = 0;
    for (std::size_t path = 0; path < full.pathEnds.size(); ++path) {
        // The ends are inclusive, hence the + 1: an end at 99 with a start at 0 makes 100
        // set-points, and the next path starts at 100.
        const std::size_t fullCount = static_cast<std::size_t>(full.pathEnds[path]) + 1 - fullStart;
        const std::size_t halfCount = static_cast<std::size_t>(half.pathEnds[path]) + 1 - halfStart;
        // The end of a path seldom falls exactly on a cycle, so the counts may differ by up to two
        // from the doubled number.
        EXPECT_NEAR(static_cast<double>(halfCount), 2.0 * fullCount, 2.0) << path;
        // The second condition keeps the doubled index inside the slower path when its count is a
        // little short of twice the other.
        for (std::size_t k = 0; k < fullCount && 2 * k < halfCount; ++k) {
            for (int j = 0; j < 9; ++j) {
                // Exact equality holds because both runs evaluate the same path at the same time;
                // the override must change only the time and never the path.
                ASSERT_EQ(half.setpoints[halfStart + 2 * k][j], full.setpoints[fullStart + k][j])
                    << "path " << path << " cycle " << k << " joint " << j;
            }
        }
        fullStart = static_cast<std::size_t>(full.pathEnds[path]) + 1;
        halfStart = static_cast<std::size_t>(half.pathEnds[path]) + 1;
    }
}

// ---- re-timing of joint and linear programs on the six-axis arm ----

using ArmProgramKit::ArmProgram;

class ArmProgramRetiming : public ::testing::TestWithParam<unsigned> {};

TEST_P(ArmProgramRetiming, EveryPathKeepsTheLimitedJointsWithinTheirLimits)
{
    TestSupport::LogCapture log;
    RobotKinematicSixAxis arm;
    std::unique_ptr<RobotKinematic> plan(arm.clone());
    const std::vector<std::shared_ptr<Command>> program = ArmProgram(arm, GetParam());
    constexpr float limit = 150.0f;
    PathGenerator_01Joint g(5);
    g.Init(true, 50, true);
    float acc[9] = {limit, limit, limit, limit, limit, limit, limit, limit, limit};
    g.InitVelAcc(acc, acc, acc, 0, 0, 0, 0, 0, 0);
    g.kinematic = plan.get();
    const float intervalS = 0.05f;
    DataTypes::RobotState state;
    const float start[9] = {-40, 5, 10, 0, 45, -10, 0, 0, 0};
    std::copy(start, start + 9, state.jointSetpoints);
    int current = 0;
    const int n = static_cast<int>(program.size());
    int paths = 0;
    // The limit of 100 paths ends the loop if the successors ever run in a circle; the check for
    // -2 after the loop then fails.
    while (current >= 0 && current < n && paths < 100) {
        g.SetFirstCmd(program[static_cast<std::size_t>(current)], &state, current,
                      program[static_cast<std::size_t>(current)]->successor);
        int last = current;
        // Statements are added as long as the last one is smoothed and the look-ahead has room.
        // commandCount grows with each SetNextCmd, so the condition has to be read anew each time.
        while (last + 1 < n && program[static_cast<std::size_t>(last)]->smooth > 0.0f && g.commandCount < g.lookAhead) {
            g.SetNextCmd(program[static_cast<std::size_t>(last) + 1], last + 1,
                         program[static_cast<std::size_t>(last) + 1]->successor);
            ++last;
        }
        ASSERT_EQ(g.ComputePath(), 0) << "path " << paths;
        ASSERT_FALSE(g.finalPath.empty());
        // The motion as the cycle reads it: from rest at the start, through the path, held at its end.
        std::vector<JointSet> motion = {g.rawPath.front(), g.rawPath.front()};
        // The final path lacks the start, so it is taken from the raw path, and twice: two equal
        // positions stand for rest, which brings the first step into the check.
        motion.insert(motion.end(), g.finalPath.begin(), g.finalPath.end());
        // One more copy of the end makes the last braking step count as well.
        motion.push_back(g.finalPath.back());
        for (std::size_t k = 1; k + 1 < motion.size(); ++k) {
            for (int j = 0; j < 3; ++j) {
                const float a = (motion[k + 1].joints[j] - 2.0f * motion[k].joints[j] + motion[k - 1].joints[j]) /
                                (intervalS * intervalS);
                // At the change between two statements the three samples can carry different
                // limits, for example 120 and 90; the lowest of them is demanded.
                const float allowed = std::min({motion[k - 1].accLimits[j], motion[k].accLimits[j],
                                                motion[k + 1].accLimits[j]});
                ASSERT_LE(std::fabs(a), allowed * 1.01f) << "path " << paths << " sample " << k << " joint " << j;
                const float v = (motion[k + 1].joints[j] - motion[k].joints[j]) / intervalS;
                // No faster than the raw path, which keeps the statements' speeds.
                ASSERT_LE(std::fabs(v), 60.0f * 1.01f) << "path " << paths << " sample " << k << " joint " << j;
            }
        }
        // The next path starts where this one really ended, not at the programmed target.
        std::copy(g.finalPath.back().joints, g.finalPath.back().joints + 9, state.jointSetpoints);
        plan->SetJoints(state.jointSetpoints, false);
        // The pose is brought in line with the new joints, because a following linear statement
        // starts from it.
        plan->GetPosition(&state);
        // The successor stored in the last sample picks the next statement, so this also checks
        // that the samples carry the right one.
        current = g.finalPath.back().successorIndex;
        ++paths;
    }
    // Shows that the program ran to its end mark and that the loop did not stop at the limit on
    // paths.
    EXPECT_EQ(current, -2);
    EXPECT_FALSE(log.ContainsPart("PG: acceleration still"));
}

// Program 0 is a case of its own and 1 to 11 are the others, as the upper bound is excluded. The
// names may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Programs, ArmProgramRetiming, ::testing::Range(0u, 12u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return info.param == 0 ? std::string("BenchmarkProgram") : "Random" + std::to_string(info.param);
                         });

} // namespace
