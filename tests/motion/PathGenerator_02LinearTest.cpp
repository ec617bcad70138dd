// Linear path generator: chains and their closing, the elements and cuts it builds, blends at arcs,
// the time table, the walk through the elements by time, set-up state and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/LogSingleton.h"
#include "motion/PathElementCircular.h"
#include "motion/PathElementLine.h"
#include "motion/PathElementSpline.h"
#include "motion/PathElementSpline6.h"
#include "motion/PathGenerator_02Linear.h"
#include "programs/CircleParameters.h"
#include "programs/CommandCircular.h"
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "support/LogCapture.h"
#include "support/StateAt.h"
#include "support/TestKinematic.h"

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;

// Longest time a test waits for the path thread. The result of the wait is asserted, so planning
// that has not finished by then fails the test.
constexpr auto bound = std::chrono::seconds(20);

// The test kinematic's joints 1 to 6 are x, y, z, A, B, C: a state and its joints agree.
RobotState Start(float x, float y, float z)
{
    // The pose comes from StateAt. The three joints are set to match it, so a linear chain and a
    // joint chain can both start from the same state.
    RobotState s = TestSupport::StateAt(x, y, z);
    s.jointSetpoints[0] = x;
    s.jointSetpoints[1] = y;
    s.jointSetpoints[2] = z;
    return s;
}

// The smooth value is a percentage of the generator's blend distance: the default 50 with the
// Planner's 20 mm gives a 10 mm cut at the corner after this statement. Tests pass 0 for a last
// statement, which has no corner after it.
std::shared_ptr<CommandLinear> Linear(float x, float y, float z, float vel = 200.0f, float smooth = 50.0f)
{
    auto c = std::make_shared<CommandLinear>();
    c->targetState = TestSupport::StateAt(x, y, z);
    c->vel = vel;
    c->acc = 100.0f;
    c->smooth = smooth;
    return c;
}

// No start point is given, because the arc begins where the chain stands before it. From the
// origin, helper (50, 50, 0) and end (100, 0, 0) describe a half circle of radius 50 about (50, 0,
// 0).
std::shared_ptr<CommandCircular> Circular(Vector3 helper, Vector3 end, float vel = 200.0f, float smooth = 50.0f)
{
    auto c = std::make_shared<CommandCircular>();
    c->helperPoint = helper;
    c->endPoint = end;
    c->vel = vel;
    c->acc = 100.0f;
    c->smooth = smooth;
    return c;
}

// Only the first six set points are written; the remaining ones keep what a new CommandJoint
// holds. Speed is set through velPercent here, not through vel as for the Cartesian statements.
std::shared_ptr<CommandJoint> Joint(std::array<float, 6> j, float velPercent = 50.0f, float smooth = 50.0f)
{
    auto c = std::make_shared<CommandJoint>();
    for (int i = 0; i < 6; ++i) {
        c->targetState.jointSetpoints[i] = j[static_cast<std::size_t>(i)];
    }
    c->velPercent = velPercent;
    c->acc = 100.0f;
    c->smooth = smooth;
    return c;
}

// Joints 1 to 3 of the test kinematic are x, y and z, so the position can be read straight from
// the evaluated joints without a forward calculation.
Vector3 PositionOf(const float* joints) { return Vector3(joints[0], joints[1], joints[2]); }

// A generator with the element test limits and the test kinematic, planning on its path thread.
struct Planner {
    // The body runs after all members are initialised, so it may use the kinematic and the
    // generator although both are declared further down. Limits and kinematic are set here, before
    // any Plan call.
    explicit Planner(int lookAhead = 5, float smoothCart = 20.0f, float smoothJoint = 10.0f)
        : g(smoothCart, smoothJoint, lookAhead)
    {
        float jv[9] = {90, 90, 90, 90, 90, 90, 60, 60, 60};
        float ja[9] = {180, 180, 180, 180, 180, 180, 120, 120, 120};
        float jai[9] = {600, 600, 600, 600, 600, 600, 400, 400, 400};
        g.Init(false, 50, true);
        g.InitVelAcc(jv, ja, jai, 250, 1000, 3000, 100, 1000, 3000);
        g.kinematic = kinematic;
    }
    // Statement i stands at program position i, its successor at i + 1.
    void Plan(const std::vector<std::shared_ptr<Command>>& chain, RobotState start)
    {
        // The pointer refers to Plan's own copy of the start state, which lives until the wait
        // below has returned. The chain must hold at least one statement, since chain[0] is read
        // unchecked.
        g.SetFirstCmd(chain[0], &start, 0, 1);
        for (std::size_t i = 1; i < chain.size(); ++i) {
            g.SetNextCmd(chain[i], static_cast<int>(i), static_cast<int>(i) + 1);
        }
        g.ComputePathStartThread();
        // A failed assertion leaves only Plan, not the calling test. Success here means only that
        // the thread ended: a chain that failed to compute passes this line too, so callers check
        // pathReady themselves.
        ASSERT_TRUE(g.WaitForPathThreads(bound));
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (int k = 0; k < g.elementCount; ++k) {
            names.push_back(g.elements[static_cast<std::size_t>(k)]->name);
        }
        return names;
    }
    // The cast is to a reference, so an element of another type throws std::bad_cast and fails the
    // test instead of being read as the wrong class.
    template <class T> T& Element(int k) { return dynamic_cast<T&>(*g.elements[static_cast<std::size_t>(k)]); }

    // The order of these three members matters. The pointer must exist before owner takes it over,
    // and because destruction runs backwards, the generator goes first and never outlives the
    // kinematic it points to.
    TestSupport::TestKinematic* kinematic = new TestSupport::TestKinematic(1000.0f);
    std::unique_ptr<TestSupport::TestKinematic> owner{kinematic};
    PathGenerator_02Linear g;
};

// One evaluation call of the walk and what it handed out.
struct Call {
    double tMs;
    // This is -1 while the chain is still running, otherwise the program position of the statement
    // that follows the chain.
    int result;
    // Callers preset this to -7, a value no program position takes, so a call that leaves it
    // unwritten shows up in the comparisons.
    int index;
    // Taken before the call, because the call itself may move on to the next element.
    int elementBefore;
    std::array<float, 9> joints;
};

// Evaluates every cycleMs from 0 until the chain returns its successor (or maxCalls).
std::vector<Call> Walk(PathGenerator_02Linear& g, double cycleMs, int maxCalls = 100000)
{
    std::vector<Call> calls;
    for (int i = 0; i < maxCalls; ++i) {
        // The time is computed as i * cycleMs rather than summed up, so rounding errors do not
        // build up over many cycles. The generator takes microseconds: cycle 3 at 10 ms is passed
        // as 30000.
        Call c{i * cycleMs, 0, -7, g.currentElement, {}};
        c.result = g.GetJointPosition(static_cast<std::int64_t>(std::llround(c.tMs * 1000.0)), c.joints.data(),
                                      &c.index);
        // The call is stored before the end is tested, so calls.back() is the one that finished
        // the chain. If maxCalls runs out first, its result is still -1 and the caller's check on
        // the successor fails.
        calls.push_back(c);
        if (c.result != -1) {
            break;
        }
    }
    return calls;
}

// ---------------------------------------------------------------------------------------------
// Chains

TEST(PathGenerator02Linear, AStatementOfTheOtherKindClosesTheChainForGood)
{
    Planner p;
    RobotState start = Start(0, 0, 0);
    p.g.SetFirstCmd(Linear(100, 0, 0), &start, 0, 1);
    p.g.SetNextCmd(Joint({10, 0, 0, 0, 0, 0}), 1, 2);
    // This statement is linear like the first, yet it is refused too. Accepting it would silently
    // drop the joint move that stands between them.
    p.g.SetNextCmd(Linear(100, 100, 0), 2, 3);
    EXPECT_EQ(p.g.commandCount, 1);
    EXPECT_TRUE(p.g.chainClosed);

    // A new set-up opens a chain of the first statement's kind.
    p.g.SetFirstCmd(Joint({10, 0, 0, 0, 0, 0}), &start, 5, 6);
    EXPECT_FALSE(p.g.chainClosed);
    p.g.SetNextCmd(Joint({20, 0, 0, 0, 0, 0}), 6, 7);
    p.g.SetNextCmd(Linear(100, 0, 0), 7, 8);
    p.g.SetNextCmd(Joint({30, 0, 0, 0, 0, 0}), 8, 9);
    // Positions 5 and 6 are in the chain. The linear statement at 7 closed it, so the joint
    // statement at 8 no longer gets in.
    EXPECT_EQ(p.g.commandCount, 2);
    p.g.ComputePathStartThread();
    ASSERT_TRUE(p.g.WaitForPathThreads(bound));
    ASSERT_TRUE(p.g.pathReady.load());
    EXPECT_EQ(p.Names(), (std::vector<std::string>{"Joint", "Spline", "Joint"}));
    const std::vector<Call> calls = Walk(p.g, 10.0);
    EXPECT_EQ(calls.back().result, 7) << "the chain hands on to the statement that closed it";
}

TEST(PathGenerator02Linear, LookAheadOneKeepsEveryChainToOneStatement)
{
    TestSupport::LogCapture log;
    Planner p(1);
    RobotState start = Start(0, 0, 0);
    p.g.SetFirstCmd(Linear(100, 0, 0), &start, 0, 1);
    p.g.SetNextCmd(Linear(100, 100, 0), 1, 2);
    p.g.SetNextCmd(Linear(0, 100, 0), 2, 3);
    // Both later statements are of the right kind and are turned away only by the look-ahead
    // limit, each with its own log entry.
    EXPECT_EQ(p.g.commandCount, 1);
    EXPECT_EQ(log.Count("PGLinear::Could not set Position, look-ahead is limited"), 2);
}

// The motion interpreter's generator shows its limits once at start-up; the other interpreters' are quiet.
TEST(PathGenerator02Linear, SetUpShowsItsLimitsUnlessQuiet)
{
    float vel[9] = {90, 90, 90, 120, 120, 120, 50, 50, 50};
    float acc[9] = {180, 180, 180, 240, 240, 240, 100, 100, 100};
    float accInc[9] = {600, 600, 600, 800, 800, 800, 300, 300, 300};
    {
        // The inner scope ends this capture before the quiet generator is set up, so the second
        // capture starts empty and sees only that generator.
        TestSupport::LogCapture log;
        PathGenerator_02Linear g(20.0f, 5.0f, 7);
        g.Init(true, 10, false);
        g.InitVelAcc(vel, acc, accInc, 250.0, 1000.0, 3000.0, 90.0, 400.0, 1200.5);
        EXPECT_EQ(log.Texts(),
                  (std::vector<std::string>{
                      "PGLinear: Optimize: 1 LookAhead: 7", "", "PGLinear - Motion Base Parameter",
                      "JointVel:    90.0 90.0 90.0 120.0 120.0 120.0 50.0 50.0 50.0",
                      "JointAcc:    180.0 180.0 180.0 240.0 240.0 240.0 100.0 100.0 100.0",
                      "JointAccInc: 600.0 600.0 600.0 800.0 800.0 800.0 300.0 300.0 300.0",
                      "Cart -  Vel: 250.0  Acc: 1000.0  AccInc: 3000.0",
                      "Ori  -  Vel: 90.0  Acc: 400.0  AccInc: 1200.5", ""}));
        // The value 1200.5 has an exact float representation, so it can be compared without
        // tolerance. It also shows that the fraction survives both storing and printing.
        EXPECT_EQ(g.oriAccInc, 1200.5f);
        EXPECT_EQ(g.jointAccInc[8], 300.0f);
    }
    TestSupport::LogCapture log;
    PathGenerator_02Linear quiet(20.0f, 5.0f, 7);
    quiet.Init(false, 10, true);
    quiet.InitVelAcc(vel, acc, accInc, 250.0, 1000.0, 3000.0, 90.0, 400.0, 1200.0);
    // Quiet suppresses only the output; the limits must still be taken over, which the next two
    // checks confirm.
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_EQ(quiet.cartVel, 250.0f);
    EXPECT_EQ(quiet.jointVel[3], 120.0f);
}

// ---------------------------------------------------------------------------------------------
// Elements of a chain

struct SequenceCase {
    const char* name;
    // A function rather than a finished chain, so each test run builds its own command objects and
    // no state is shared between runs.
    std::function<std::vector<std::shared_ptr<Command>>()> chain;
    std::vector<std::string> names;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class ElementSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ElementSequenceTest, SegmentsAlternateWithBlendsThatCarryTheStatementTheyLeadInto)
{
    Planner p;
    p.Plan(GetParam().chain(), Start(0, 0, 0));
    ASSERT_TRUE(p.g.pathReady.load());
    EXPECT_EQ(p.Names(), GetParam().names);
    for (int k = 0; k < p.g.elementCount; ++k) {
        const Programs::PathElement& e = *p.g.elements[static_cast<std::size_t>(k)];
        // Even elements are segments and odd ones are blends. Elements 0 to 4 give statements 0,
        // 1, 1, 2, 2, so a blend already counts as the statement after its corner.
        const int statement = (k + 1) / 2;
        EXPECT_EQ(e.commandIndex, statement) << "element " << k;
        EXPECT_EQ(e.nextCommandIndex, statement + 1) << "element " << k;
        if (k % 2 == 1) {
            // Both kinds of blend carry the name "Spline", so the name list cannot tell them
            // apart. The type does: joint chains use PathElementSpline6, Cartesian chains do not.
            const bool jointBlend = dynamic_cast<const Programs::PathElementSpline6*>(&e) != nullptr;
            EXPECT_EQ(jointBlend, p.g.chainKind != CommandTypeCartesian) << "element " << k;
        }
    }
}

// A chain of n statements gives 2n - 1 elements, one segment for each statement and one blend for
// each corner between two of them.
INSTANTIATE_TEST_SUITE_P(
    Chains, ElementSequenceTest,
    ::testing::Values(
        SequenceCase{"OneLine", [] { return std::vector<std::shared_ptr<Command>>{Linear(100, 0, 0)}; }, {"Line"}},
        SequenceCase{"OneArc",
                     [] { return std::vector<std::shared_ptr<Command>>{Circular({50, 50, 0}, {100, 0, 0})}; },
                     {"Circular"}},
        SequenceCase{"LineSplineLine",
                     [] { return std::vector<std::shared_ptr<Command>>{Linear(100, 0, 0), Linear(100, 100, 0)}; },
                     {"Line", "Spline", "Line"}},
        SequenceCase{"ArcThenLine",
                     [] {
                         return std::vector<std::shared_ptr<Command>>{Circular({50, 50, 0}, {100, 0, 0}),
                                                                      Linear(100, -100, 0)};
                     },
                     {"Circular", "Spline", "Line"}},
        SequenceCase{"ThreeJoints",
                     [] {
                         return std::vector<std::shared_ptr<Command>>{Joint({40, 0, 0, 0, 0, 0}),
                                                                      Joint({40, 30, 0, 0, 0, 0}),
                                                                      Joint({0, 30, 20, 0, 0, 0})};
                     },
                     {"Joint", "Spline", "Joint", "Spline", "Joint"}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// Two lines meeting at (100, 0, 0) at a right angle; the first asks for smoothing.
struct CutCase {
    const char* name;
    float firstLength;
    float secondLength;
    float smooth;    // percent of the 20 mm blend distance
    // Each cut is the smaller of the blend distance and a third of that line's own length. With
    // smooth 50 the distance is 10 mm, but a 24 mm line gives up only 8. With smooth 100 it is 20
    // mm, and a 45 mm line gives up 15.
    float cutFirst;  // what each line gives up at the corner
    float cutSecond;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutDistanceTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutDistanceTest, BothSidesOfACornerAreCutByTheStatementsDistanceAtMostAThird)
{
    const CutCase& c = GetParam();
    Planner p;
    const Vector3 corner(c.firstLength, 0, 0);
    // The second statement asks for no smoothing, yet its start is still cut. This shows that the
    // statement before a corner decides the distance for both sides.
    p.Plan({Linear(corner.x, 0, 0, 200.0f, c.smooth), Linear(corner.x, c.secondLength, 0, 200.0f, 0.0f)},
           Start(0, 0, 0));
    ASSERT_EQ(p.g.elementCount, 3);
    auto& first = p.Element<Programs::PathElementLine>(0);
    auto& blend = p.Element<Programs::PathElementSpline>(1);
    auto& second = p.Element<Programs::PathElementLine>(2);
    // After planning, the element's target is the shortened end where the blend takes over, no
    // longer the programmed corner.
    const Vector3 e = first.target.pose.GetTranslation();
    const Vector3 s = second.start.pose.GetTranslation();
    EXPECT_NEAR(e.x, corner.x - c.cutFirst, 1e-3);
    EXPECT_NEAR(e.y, 0.0, 1e-4);
    EXPECT_NEAR(s.x, corner.x, 1e-4);
    EXPECT_NEAR(s.y, c.cutSecond, 1e-3);
    // Row 1, column 3 of the pose is the y translation.
    EXPECT_NEAR(second.target.pose(1, 3), c.secondLength, 1e-4) << "the last line ends on its target";
    // The blend runs from the first cut through the corner to the second cut.
    EXPECT_NEAR((blend.posPoints[0] - e).Length(), 0.0, 1e-4);
    EXPECT_NEAR((blend.posPoints[1] - corner).Length(), 0.0, 1e-4);
    EXPECT_NEAR((blend.posPoints[3] - s).Length(), 0.0, 1e-4);
}

// In the last case 0.001 percent of 20 mm is 0.0002 mm. The blend element still exists and the
// element count stays at three, but the cut is smaller than the tolerance of the check.
INSTANTIATE_TEST_SUITE_P(Corners, CutDistanceTest,
                         ::testing::Values(CutCase{"HalfOfTwentyOnLongLines", 100, 100, 50, 10, 10},
                                           CutCase{"ShortSecondLineGivesAThird", 100, 24, 50, 10, 8},
                                           CutCase{"ShortFirstLineGivesAThird", 45, 100, 100, 15, 20},
                                           CutCase{"NoSmoothingNoCut", 100, 100, 0.001f, 0.0002f, 0.0002f}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(PathGenerator02Linear, ABlendNextToAnArcGetsInnerPointsAlongBothTangents)
{
    // Half circle of radius 50 about (50, 0, 0) ending at (100, 0, 0) heading -y, then a line onwards.
    Planner p;
    p.Plan({Circular({50, 50, 0}, {100, 0, 0}), Linear(100, -100, 0)}, Start(0, 0, 0));
    ASSERT_EQ(p.g.elementCount, 3);
    auto& arc = p.Element<Programs::PathElementCircular>(0);
    auto& blend = p.Element<Programs::PathElementSpline>(1);
    auto& line = p.Element<Programs::PathElementLine>(2);
    const Vector3 centre(50, 0, 0);
    const Vector3 e = arc.target.pose.GetTranslation();
    const Vector3 s = line.start.pose.GetTranslation();
    // The arc's end tangent, independently: perpendicular to the radius, unit length.
    EXPECT_NEAR((e - centre).Length(), 50.0, 1e-3);
    EXPECT_NEAR(Vector3::Dot(arc.endDir, e - centre), 0.0, 1e-3);
    EXPECT_NEAR(arc.endDir.Length(), 1.0, 1e-4);
    // Smooth 50 gives 10 mm, which is below a third of the 100 mm line, so the line starts 10 mm
    // past the corner in -y.
    EXPECT_NEAR(s.y, -10.0, 1e-3);
    const float d = (s - e).Length();
    EXPECT_NEAR((blend.posPoints[0] - e).Length(), 0.0, 1e-4);
    // The inner points lie on the two tangents, at 0.3 of the straight distance between the
    // blend's ends. One goes forward from the arc's end, the other back from the line's start, so
    // the blend leaves and joins in the direction of its neighbours.
    EXPECT_NEAR((blend.posPoints[1] - (e + arc.endDir * (0.3f * d))).Length(), 0.0, 1e-3);
    EXPECT_NEAR((blend.posPoints[2] - (s - line.startDir * (0.3f * d))).Length(), 0.0, 1e-3);
    EXPECT_NEAR((blend.posPoints[3] - s).Length(), 0.0, 1e-4);
    EXPECT_EQ(blend.posCurve.PointCount(), 4) << "a cubic blend";
}

TEST(PathGenerator02Linear, TheTimeTableHoldsCumulativeEndsAndBlendsTakeWhatTheirNeighboursReach)
{
    // The 6 mm first line cannot reach 250 mm/s before its corner.
    Planner p;
    p.Plan({Linear(6, 0, 0, 250.0f), Linear(6, 100, 0, 250.0f), Linear(106, 100, 0, 100.0f, 0.0f)}, Start(0, 0, 0));
    ASSERT_EQ(p.g.elementCount, 5);
    double sum = 0.0;
    for (int k = 0; k < 5; ++k) {
        sum += p.g.elements[static_cast<std::size_t>(k)]->GetDuration();
        // Entry k is the end of element k measured from the start of the chain. The entries are
        // milliseconds, like the durations they sum up.
        EXPECT_NEAR(p.g.timeTable[static_cast<std::size_t>(k)], sum, 1e-3) << "element " << k;
    }
    for (int k = 1; k < 5; k += 2) {
        const Programs::PathElement& blend = *p.g.elements[static_cast<std::size_t>(k)];
        // A blend takes the speed its neighbours really reach, not the programmed one. Otherwise
        // the speed would jump where a short segment hands over to it.
        EXPECT_FLOAT_EQ(blend.velIn, p.g.elements[static_cast<std::size_t>(k - 1)]->GetVel()) << "blend " << k;
        EXPECT_FLOAT_EQ(blend.velOut, p.g.elements[static_cast<std::size_t>(k + 1)]->GetVel()) << "blend " << k;
    }
    // The corner cut leaves 4 mm of the first line. Starting from rest under the 1000 mm/s² limit,
    // it stays below sqrt(2 * 1000 * 4), about 89 mm/s.
    EXPECT_LT(p.g.elements[1]->velIn, 250.0f);
    EXPECT_FLOAT_EQ(p.g.elements[3]->velIn, 250.0f);
    EXPECT_FLOAT_EQ(p.g.elements[3]->velOut, 100.0f);
}

// ---------------------------------------------------------------------------------------------
// Evaluation

class ElementWalkTest : public ::testing::TestWithParam<double> {};

TEST_P(ElementWalkTest, ElementsFollowOneAnotherAcrossCycleEnds)
{
    const double cycleMs = GetParam();
    Planner p;
    const Vector3 targets[3] = {{100, 0, 0}, {100, 100, 0}, {100, 100, 100}};
    p.Plan({Linear(100, 0, 0), Linear(100, 100, 0), Linear(100, 100, 100, 200.0f, 0.0f)}, Start(0, 0, 0));
    ASSERT_EQ(p.g.elementCount, 5);
    // The end of the last of the five elements, and so the planned duration of the whole chain in
    // milliseconds.
    const double total = p.g.timeTable[4];

    std::vector<Call> calls;
    Vector3 previous(0, 0, 0);
    for (int i = 0; i < 100000; ++i) {
        const int before = p.g.currentElement;
        Call c{i * cycleMs, 0, -7, before, {}};
        c.result = p.g.GetJointPosition(static_cast<std::int64_t>(std::llround(c.tMs * 1000.0)), c.joints.data(),
                                        &c.index);
        if (p.g.currentElement != before) {
            // The next element is timed from the planned end of the one that finished, not from this call.
            EXPECT_EQ(p.g.elementStartTime, p.g.timeTable[static_cast<std::size_t>(p.g.currentElement - 1)]);
        }
        // The program position is that of the element driven in this call: the current one, or the
        // one that ended with it.
        const int current = std::min(p.g.currentElement, 4);
        const int ended = std::max(p.g.currentElement - 1, 0);
        EXPECT_TRUE(c.index == (current + 1) / 2 || c.index == (ended + 1) / 2) << "at " << c.tMs << " ms";
        EXPECT_GE(c.index, calls.empty() ? 0 : calls.back().index);
        const Vector3 now = PositionOf(c.joints.data());
        // No call may move further than the programmed 200 mm/s allows, also across a change of
        // element. At 10 ms that is 2 mm, with 2 percent and 0.001 mm added as tolerance.
        EXPECT_LE((now - previous).Length(), 200.0 * cycleMs / 1000.0 * 1.02 + 1e-3) << "at " << c.tMs << " ms";
        previous = now;
        calls.push_back(c);
        if (c.result != -1) {
            break;
        }
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().result, 3);
    EXPECT_EQ(p.g.currentElement, 5);
    EXPECT_NEAR(calls.back().tMs, total, 2.0 * cycleMs);
    const Vector3 end = PositionOf(calls.back().joints.data());
    // The last call must land on the programmed target itself, not on the last sample before it.
    EXPECT_FLOAT_EQ(end.x, targets[2].x);
    EXPECT_FLOAT_EQ(end.y, targets[2].y);
    EXPECT_FLOAT_EQ(end.z, targets[2].z);
    // Once over, the end stands.
    std::array<float, 9> again{};
    int index = -7;
    // Asked again 50 ms after the planned end, the generator repeats the successor and the same
    // joints, so a late extra cycle does not move the robot.
    EXPECT_EQ(p.g.GetJointPosition(static_cast<std::int64_t>(total * 1000.0) + 50000, again.data(), &index), 3);
    EXPECT_EQ(again, calls.back().joints);
}

// The longer the cycle, the further a call reaches past an element's end: at 50 ms the robot
// covers up to 10 mm between two calls.
INSTANTIATE_TEST_SUITE_P(Cycles, ElementWalkTest, ::testing::Values(10.0, 7.0, 50.0));

TEST(PathGenerator02Linear, AJointChainNeverAsksTheKinematicAndEndsOnItsTarget)
{
    Planner p;
    RobotState start = Start(0, 0, 0);
    p.Plan({Joint({40, 0, 0, 0, 0, 0}), Joint({40, 30, 0, 0, 0, 0}), Joint({0, 30, 20, 10, 0, 0}, 50.0f, 0.0f)},
           start);
    // Read after planning, so only calls made during evaluation count.
    const int before = p.kinematic->setPositionCalls.load();
    const std::vector<Call> calls = Walk(p.g, 10.0);
    EXPECT_EQ(p.kinematic->setPositionCalls.load(), before);
    ASSERT_EQ(calls.back().result, 3);
    EXPECT_EQ(calls.back().joints, (std::array<float, 9>{0, 30, 20, 10, 0, 0, 0, 0, 0}));
}

TEST(PathGenerator02Linear, TheFirstCycleStartsFromTheNewStartNotFromThePreviousPath)
{
    Planner p;
    p.Plan({Linear(200, 0, 0, 200.0f, 0.0f)}, Start(0, 0, 0));
    ASSERT_EQ(Walk(p.g, 10.0).back().result, 1);
    // The robot was moved elsewhere; the next statement has nothing to move.
    p.Plan({Linear(50, 60, 70, 200.0f, 0.0f)}, Start(50, 60, 70));
    ASSERT_TRUE(p.g.pathReady.load());
    std::array<float, 9> joints{};
    int index = -7;
    // Start and target are the same, so the chain is over in its very first call at time 0. The
    // joints must be the new start; values near (200, 0, 0) would be left over from the first
    // path.
    EXPECT_EQ(p.g.GetJointPosition(0, joints.data(), &index), 1);
    EXPECT_EQ(index, 0);
    EXPECT_FLOAT_EQ(joints[0], 50.0f);
    EXPECT_FLOAT_EQ(joints[1], 60.0f);
    EXPECT_FLOAT_EQ(joints[2], 70.0f);
}

// The test kinematic, failing on every pose beyond x = 30 with what a robot type throws.
class FailingKinematic : public TestSupport::TestKinematic {
public:
    void SetPosition(DataTypes::Matrix44 target, float* values) override
    {
        if (target(0, 3) > 30.0f) {
            // A code other than 0 is thrown as an int, otherwise the text is thrown as a C string.
            // Both happen before the base class is called, so the values stay unwritten.
            if (code != 0) {
                throw code;
            }
            throw text;
        }
        TestKinematic::SetPosition(target, values);
    }
    int code = 0;
    const char* text = nullptr;
};

// Each case uses one way of failing: either a code with no text, or code 0 with a text.
struct KinematicCase {
    const char* name;
    int code;
    const char* text;
};
void PrintTo(const KinematicCase& c, std::ostream* os) { *os << c.name; }

class KinematicErrorTest : public ::testing::TestWithParam<KinematicCase> {};

TEST_P(KinematicErrorTest, AnErrorWhileEvaluatingLeavesTheCallAndKeepsTheSetPoints)
{
    Planner p;
    FailingKinematic failing;
    failing.code = GetParam().code;
    failing.text = GetParam().text;
    p.g.kinematic = &failing;
    p.Plan({Linear(100, 0, 0, 200.0f, 0.0f)}, Start(0, 0, 0));
    // The line ends at x = 100, well beyond the failing region's edge, yet the path must count as
    // ready: the error is expected from evaluation, not from planning.
    ASSERT_TRUE(p.g.pathReady.load());

    std::array<float, 9> joints{};
    int index = -7;
    std::int64_t t = 0;
    for (; t < 5000000; t += 10000) {
        // Joints and element are noted before each call, so the handlers can compare against the
        // state just before the throw.
        const std::array<float, 9> held = joints;
        const int element = p.g.currentElement;
        try {
            // Each call before the error must report a running chain. Reaching the target would
            // return 1 and fail here.
            ASSERT_EQ(p.g.GetJointPosition(t, joints.data(), &index), -1);
        } catch (int code) {
            EXPECT_EQ(code, GetParam().code);
            EXPECT_EQ(joints, held) << "nothing written after the throw";
            EXPECT_EQ(p.g.currentElement, element);
            // This leaves the for loop with t still below its limit, which is how the check after
            // the loop knows that the error was met.
            break;
        } catch (const std::runtime_error& e) {
            // A thrown C string arrives as a std::runtime_error that contains its text, while int
            // codes arrive unchanged. A code case that ends up here therefore fails.
            ASSERT_NE(GetParam().text, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(GetParam().text), std::string::npos) << e.what();
            EXPECT_EQ(joints, held);
            EXPECT_EQ(p.g.currentElement, element);
            break;
        }
    }
    EXPECT_LT(t, 5000000) << "the error was met";
    // At 200 mm/s a 10 ms cycle moves at most 2 mm, so the last pose accepted before x = 30 must
    // lie beyond 28.
    EXPECT_GT(joints[0], 28.0f) << "the robot got as far as the kinematic allowed";
    EXPECT_LE(joints[0], 30.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Kinematics, KinematicErrorTest,
    ::testing::Values(KinematicCase{"JointMin", RobotKinematic::KinJointMin, nullptr},
                      KinematicCase{"JointMax", RobotKinematic::KinJointMax, nullptr},
                      KinematicCase{"OutOfReach", RobotKinematic::KinOutOfReach, nullptr},
                      KinematicCase{"InvalidJoint", RobotKinematic::KinJointNaN, nullptr},
                      KinematicCase{"CString", 0, "wrist cannot turn there"}),
    [](const ::testing::TestParamInfo<KinematicCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Cancelled and failed computations

// A linear statement that lets a waiter arrive when the generator asks for its target.
class WaitedForLinear : public CommandLinear {
public:
    void GetTargetPosition(RobotState* start, RobotState* target, float& v, float& vp, float& a,
                           float& s) override
    {
        // The base class resolves the target first, so this statement is complete when the flag
        // goes up and the cancellation takes effect after it.
        CommandLinear::GetTargetPosition(start, target, v, vp, a, s);
        // Without a generator this behaves as an ordinary linear statement, which the case with an
        // early waiter relies on.
        if (generator != nullptr) {
            generator->waiting.store(true);
        }
    }
    PathGenerator* generator = nullptr;
};

class CancelTest : public ::testing::TestWithParam<bool> {};

TEST_P(CancelTest, AChainCutShortForAWaiterIsNeverReady)
{
    const bool waiterBeforeTheFirstStatement = GetParam();
    Planner p;
    auto first = std::make_shared<WaitedForLinear>();
    first->targetState = TestSupport::StateAt(100, 0, 0);
    first->vel = 200.0f;
    first->acc = 100.0f;
    first->smooth = 50.0f;
    if (!waiterBeforeTheFirstStatement) {
        first->generator = &p.g;
    }
    RobotState start = Start(0, 0, 0);
    p.g.SetFirstCmd(first, &start, 0, 1);
    p.g.SetNextCmd(Linear(100, 100, 0), 1, 2);
    if (waiterBeforeTheFirstStatement) {
        p.g.waiting.store(true);
    }
    // Called directly on the test's thread, so the flag is raised at a fixed point of the
    // computation and the outcome does not depend on thread timing.
    p.g.ComputePath();
    EXPECT_FALSE(p.g.pathReady.load());
    EXPECT_EQ(p.g.status.load(), 0) << "a cancellation is no failure";
    std::array<float, 9> joints{1, 2, 3};
    int index = -7;
    // With no path ready the call returns -1, as it does for a running chain, and leaves the
    // joints alone. The preset 1, 2, 3 would reveal a write.
    EXPECT_EQ(p.g.GetJointPosition(0, joints.data(), &index), -1);
    EXPECT_EQ(joints, (std::array<float, 9>{1, 2, 3}));
    p.g.waiting.store(false);
}

INSTANTIATE_TEST_SUITE_P(Waiters, CancelTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BeforeTheFirstStatement" : "AfterTheFirstStatement");
                         });

TEST(PathGenerator02Linear, AFailedComputationIsReportedAndMarkedForTheInterpreter)
{
    TestSupport::LogCapture log;
    Planner p;
    auto byVariable = std::make_shared<CommandLinear>();
    byVariable->source = "variable";
    byVariable->variableName = "nowhere";
    // The first statement is valid by itself, but the unknown variable in the second fails the
    // chain as a whole. Status -1 tells this apart from a cancellation, which leaves 0.
    p.Plan({Linear(100, 0, 0), byVariable}, Start(0, 0, 0));
    EXPECT_FALSE(p.g.pathReady.load());
    EXPECT_EQ(p.g.status.load(), -1);
    EXPECT_TRUE(log.ContainsPart("Exception during path generation: ")) << ::testing::PrintToString(log.Texts());
}

TEST(PathGenerator02Linear, ProgramOffsetsMoveTargetsAsTheStatementsOwnCycleDoes)
{
    // All offsets differ from one another, so an offset applied to the wrong joint changes the
    // result and is noticed.
    float jointOffsets[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    float cartesianOffsets[6] = {10, 20, 30, 5, 0, 0};
    CommandLinear linear;
    linear.targetState = TestSupport::StateAt(100, 0, 0);
    linear.jointOffsets = jointOffsets;
    linear.cartesianOffsets = cartesianOffsets;
    CommandJoint joint;
    joint.jointOffsets = jointOffsets;
    joint.cartesianOffsets = cartesianOffsets;

    // The statements' own cycle, run to its end, is the oracle.
    for (Command* c : std::initializer_list<Command*>{&linear, &joint}) {
        RobotState start = Start(0, 0, 0);
        RobotState cycled = start;
        int r = -1;
        for (int i = 0; i < 100000 && r == -1; ++i) {
            // Interpolate returns -1 while the statement is moving and changes the state in place,
            // so cycled ends as the position that the statement's own cycle reaches. The loop
            // limit stops a statement that never ends.
            r = c->Interpolate(10, 100.0f, &cycled);
        }
        RobotState target;
        float v = 0, vp = 0, a = 0, s = 0;
        // Only the target is of interest here; the four numbers are outputs the signature demands.
        // Offsets are not part of this result and are added by the next call.
        c->GetTargetPosition(&start, &target, v, vp, a, s);
        PathGenerator_02Linear::ApplyProgramOffsets(*c, &target);
        SCOPED_TRACE(c->className);
        if (c == &joint) {
            for (int i = 0; i < 9; ++i) {
                EXPECT_FLOAT_EQ(target.jointSetpoints[i], cycled.jointSetpoints[i]) << "joint " << i;
            }
        } else {
            // For the linear statement joints 1 to 6 are not compared, as its target is given by
            // the pose. Only the three joints after them are checked as set points.
            for (int k = 6; k < 9; ++k) {
                EXPECT_FLOAT_EQ(target.jointSetpoints[k], cycled.jointSetpoints[k]) << "joint " << k;
            }
            for (int e = 0; e < 12; ++e) {
                // The index runs through the upper three rows of the 4x4 pose: element 7 is row 1,
                // column 3, the y translation. The constant bottom row is left out.
                EXPECT_NEAR(target.pose(e / 4, e % 4), cycled.pose(e / 4, e % 4), 1e-3) << "pose element " << e;
            }
        }
    }
}

} // namespace
