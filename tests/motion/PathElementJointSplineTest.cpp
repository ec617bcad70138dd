// Joint-set element and the two blends: proportions, cuts, zero moves and speeds, the time table,
// orthonormal frames, speed scaling, limits and the end-of-element contract.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "PathElementKit.h"
#include "motion/PathElementJointSet.h"
#include "motion/PathElementSpline.h"
#include "motion/PathElementSpline6.h"
#include "support/LogCapture.h"
#include "support/StateAt.h"

using DataTypes::RobotState;
using DataTypes::Vector3;
using ElementKit::Limits;
using Programs::PathElementJointSet;
using Programs::PathElementSpline;
using Programs::PathElementSpline6;
using TestSupport::StateAt;

namespace {

// The index into jointSetpoints is not checked, so a list must not be longer than that array.
// Joints not listed keep their default-constructed values.
RobotState Joints(std::initializer_list<float> j)
{
    RobotState s;
    int i = 0;
    for (float v : j)
        s.jointSetpoints[i++] = v;
    return s;
}

// Hands over the limits, then runs Init, PrepareGeometry and PrepareAcceleration in that order.
// The three speeds are fractions of the joint limits, the distances are cuts in joint distance.
// PrepareGeometry moves start forward by its cut and fills end, so both references come back
// changed, and exceptions from planning reach the caller.
std::unique_ptr<PathElementJointSet> JointSet(Limits& limits, RobotState& start, const RobotState& target, float vel,
                                              float velStart, float velEnd, float distStart, float distEnd,
                                              RobotState& end)
{
    auto e = std::make_unique<PathElementJointSet>(7, 8);
    limits.Give(*e);
    e->Init(target, vel, velStart, velEnd, 1.0f, 0, 0);
    e->PrepareGeometry(start, distStart, distEnd, end);
    e->PrepareAcceleration();
    return e;
}

// Signed; Peaks takes the absolute value itself. Widening to double before subtracting keeps the
// small change between two close samples from being rounded again.
double JointChange(const RobotState& a, const RobotState& b, int i)
{
    return double(b.jointSetpoints[i]) - a.jointSetpoints[i];
}

TEST(PathElementJointSet, SmallerMoveFollowsInProportionAndArrivesTogether)
{
    Limits limits;
    RobotState start = Joints({0, 0, 0}), end;
    auto e = JointSet(limits, start, Joints({0, 90, 10}), 1, 0, 0, 0, 0, end);
    EXPECT_EQ(e->dominant, 1);
    RobotState s;
    for (float t : {100.f, 700.f, 1300.f}) {
        e->GetPosition(t, s);
        // Joint 2 covers 10 degrees while joint 1 covers 90, so the ratio of 1 to 9 must hold
        // during the move, not just at its end.
        EXPECT_NEAR(s.jointSetpoints[2] * 9.0f, s.jointSetpoints[1], 1e-3) << t;
    }
    EXPECT_EQ(e->GetPosition(e->GetDuration(), s), 0);
    EXPECT_EQ(s.jointSetpoints[1], 90.0f);
    EXPECT_EQ(s.jointSetpoints[2], 10.0f);
    EXPECT_EQ(e->name, "Joint");
    EXPECT_EQ(e->ToString(), "PathElementJointSet");
}

TEST(PathElementJointSet, CutIsLimitedToAThirdOfTheJointDistance)
{
    Limits limits;
    RobotState start = Joints({0, 0, 0}), end;
    // The joint distance is the root of 30^2 + 40^2, so 50. The start cut of 40 exceeds a third of
    // that and becomes 16.67, split 0.6 to 0.8 over the joints: 10 and 13.33 degrees.
    auto e = JointSet(limits, start, Joints({30, 40, 0}), 1, 0, 0, 40, 5, end);
    EXPECT_NEAR(start.jointSetpoints[0], 30.0f / 50 * 50.0f / 3, 1e-3);
    EXPECT_NEAR(start.jointSetpoints[1], 40.0f / 50 * 50.0f / 3, 1e-3);
    // The end cut of 5 is below the third and stays whole: joint 0 stops at 27, joint 1 at 36,
    // leaving 28.33 to travel.
    EXPECT_NEAR(end.jointSetpoints[0], 30.0f - 3.0f, 1e-3);
    EXPECT_NEAR(end.jointSetpoints[1], 40.0f - 4.0f, 1e-3);
    EXPECT_NEAR(e->distance, 50.0f - 50.0f / 3 - 5.0f, 1e-3);
}

// With its debug flag the element shows the cut it was asked for and the two distances it cuts.
TEST(PathElementJointSet, DebugLinesShowTheCutAndBothDistances)
{
    TestSupport::LogCapture log;
    Limits limits;
    RobotState start = Joints({0, 0, 0}), end;
    PathElementJointSet e(7, 8);
    limits.Give(e);
    // Has to follow Give, which switches the flag off; the JointSet helper would plan with it off.
    // Both lines already appear without PrepareAcceleration.
    e.SetDebugFlag(true);
    e.Init(Joints({30, 40, 0}), 1, 0, 0, 1.0f, 0, 0);
    e.PrepareGeometry(start, 40, 5, end);
    EXPECT_TRUE(log.Contains("Limiting JointSplineCut distStart from 40.00 to 16.67")) << ::testing::PrintToString(log.Texts());
    EXPECT_TRUE(log.Contains("PathElementJointSet Smoothing: before 16.67, after 5.00")) << ::testing::PrintToString(log.Texts());
}

TEST(PathElementJointSet, FactorsAreFractionsOfTheJointLimits)
{
    Limits limits;
    RobotState start = Joints({0}), end;
    // Half of joint 0's 90 deg/s is 45. The move also enters at half, so it already has its speed
    // and the acceleration phase is empty.
    auto e = JointSet(limits, start, Joints({100}), 0.5f, 0.5f, 0, 0, 0, end);
    EXPECT_EQ(e->curves[0].vel, 45.0f);
    EXPECT_EQ(e->curves[0].accPhase.duration, 0.0f);
    RobotState s;
    e->GetPosition(10.0f, s);
    // 10 ms is a hundredth of a second, so the position times 100 is the speed: 0.45 degrees mean
    // 45 deg/s.
    EXPECT_NEAR(s.jointSetpoints[0] * 100.0f, 45.0f, 0.5f);
    RobotState again = Joints({0});
    // An entry factor of 0.25 is neither standstill nor the element's own 0.5, and planning
    // refuses it. This is a runtime_error, unlike the invalid_argument for a zero speed.
    EXPECT_THROW(JointSet(limits, again, Joints({100}), 0.5f, 0.25f, 0, 0, 0, end), std::runtime_error);
}

TEST(PathElementJointSet, ZeroMoveTakesNoTimeAndWritesNothing)
{
    Limits limits;
    RobotState start = Joints({5, 6, 7}), end = start;
    auto e = JointSet(limits, start, Joints({5, 6, 7}), 1, 0, 0, 10, 10, end);
    EXPECT_EQ(e->GetDuration(), 0.0f);
    EXPECT_EQ(e->distance, 0.0f);
    // The ones are markers: the target would give 5, 6 and 7, so a 1 still in joint 0 shows that
    // nothing was written.
    RobotState s = Joints({1, 1, 1});
    EXPECT_EQ(e->GetPosition(0.0f, s), 0);
    EXPECT_EQ(s.jointSetpoints[0], 1.0f);
}

// A factor of 0 would never arrive: the plan is refused instead of lasting forever.
TEST(PathElementJointSet, ZeroSpeedIsRefused)
{
    Limits limits;
    RobotState start = Joints({0}), end;
    EXPECT_THROW(JointSet(limits, start, Joints({10}), 0, 0, 0, 0, 0, end), std::invalid_argument);
}

TEST(PathElementJointSet, LastJointPosHoldsTheCycleBeforeTheFinalCall)
{
    Limits limits;
    RobotState start = Joints({0}), end;
    auto e = JointSet(limits, start, Joints({20}), 1, 0, 0, 0, 0, end);
    RobotState s;
    EXPECT_EQ(e->GetPosition(100.0f, s), -1);
    // Copied because the final call overwrites s with the target, while lastJointPos must keep the
    // value of the cycle before.
    const float before = s.jointSetpoints[0];
    EXPECT_EQ(e->lastJointPos[0], before);
    EXPECT_EQ(e->GetPosition(e->GetDuration(), s), 0);
    EXPECT_EQ(e->lastJointPos[0], before);
}

// Joint 1 is slow to accelerate and times the move; joint 0 moves nearly as far with a low
// velocity limit and would run past it following joint 1.
TEST(PathElementJointSet, EveryJointStaysWithinItsOwnLimits)
{
    // At 100 deg/s^2 joint 1 needs at least 2 s for its 100 degrees and may peak near 100 deg/s.
    // Scaled by 60/100, joint 0 could then be driven at nearly 60 deg/s, twice its limit of 30.
    Limits limits;
    limits.jointVel[0] = 30;
    limits.jointAcc[0] = 1000;
    limits.jointVel[1] = 180;
    limits.jointAcc[1] = 100;
    limits.jointAccInc[1] = 300;
    RobotState start = Joints({0, 0}), end;
    auto e = JointSet(limits, start, Joints({60, 100}), 1, 0, 0, 0, 0, end);
    const auto samples = ElementKit::SampleElement(*e, start);
    for (int i = 0; i < 2; ++i) {
        double v, a;
        ElementKit::Peaks(samples, [i](const RobotState& p, const RobotState& q) { return JointChange(p, q, i); }, 5, v, a);
        // Speeds come from position differences over 5 ms. Acceleration differences those speeds
        // once more, which magnifies rounding, so it gets more slack.
        EXPECT_LE(v, limits.jointVel[i] * 1.01) << i;
        EXPECT_LE(a, limits.jointAcc[i] * 1.05) << i;
    }
    EXPECT_EQ(samples.back().state.jointSetpoints[0], 60.0f);
    EXPECT_EQ(samples.back().state.jointSetpoints[1], 100.0f);
}

// a and c are the ends, b is the middle state. The speeds are path speeds in mm/s, not fractions
// as in the joint elements.
std::unique_ptr<PathElementSpline> Spline(Limits& limits, const RobotState& a, const RobotState& b,
                                          const RobotState& c, float velIn, float velOut)
{
    auto e = std::make_unique<PathElementSpline>(2, 3);
    limits.Give(*e);
    e->InitSpline(a, b, c, 100, velIn, velOut, 1, 0, 0);
    e->PrepareAcceleration();
    return e;
}

TEST(PathElementSpline, TableRowsAreFiveMsApartAtConstantSpeed)
{
    Limits limits;
    // 50 mm at 100 mm/s last 500 ms, which makes 100 steps of 5 ms and so about 101 rows.
    auto e = Spline(limits, StateAt(0, 0, 0), StateAt(25, 0, 0), StateAt(50, 0, 0), 100, 100);
    EXPECT_NEAR(e->lookUpTable.size(), 101u, 2u);
    EXPECT_NEAR(e->GetDuration(), 500.0f, 10.0f);
    EXPECT_NEAR(e->splineLength, 50.0, 1.0);
    EXPECT_EQ(e->lookUpTable[1].timeMs - e->lookUpTable[0].timeMs, 5.0f);
    EXPECT_EQ(e->ToString(), "PathElementSpline from 0.0, 0.0, 0.0 to 50.0, 0.0, 0.0");
    EXPECT_EQ(e->name, "Spline");
}

TEST(PathElementSpline, SlowingSplineShrinksItsStepsAndStillEnds)
{
    Limits limits;
    auto e = Spline(limits, StateAt(0, 0, 0), StateAt(25, 0, 0), StateAt(50, 0, 0), 200, 0);
    const auto& t = e->lookUpTable;
    ASSERT_GT(t.size(), 10u);
    // Rows are equally spaced in time, so the length between neighbours is proportional to speed:
    // about 1 mm at the entry's 200 mm/s, less by the middle.
    EXPECT_GT(t[1].length - t[0].length, t[t.size() / 2].length - t[t.size() / 2 - 1].length);
    // Parameter 1 is the end of the curve. The table must get there although the speed, and with
    // it the step, runs down towards 0.
    EXPECT_GE(t.back().param, 1.0f);
}

TEST(PathElementSpline, PastItsEndItHandsOutTheEndPoint)
{
    Limits limits;
    const RobotState c = StateAt(50, 20, 0);
    auto e = Spline(limits, StateAt(0, 0, 0), StateAt(50, 0, 0), c, 100, 100);
    RobotState s;
    EXPECT_EQ(e->GetPosition(e->GetDuration() + 200.0f, s), 0);
    EXPECT_EQ(s.pose.GetTranslation().x, 50.0f);
    EXPECT_EQ(s.pose.GetTranslation().y, 20.0f);
    EXPECT_EQ(e->GetPosition(e->GetDuration(), s), 0);
    EXPECT_NEAR(ElementKit::Distance(s, c), 0.0, 1e-4);
}

// Both ends standing: every row has the same time, so the duration is 0 and the end point is used.
TEST(PathElementSpline, StandingSplineHasNoDurationAndADefinedPoint)
{
    Limits limits;
    auto e = Spline(limits, StateAt(0, 0, 0), StateAt(10, 0, 0), StateAt(10, 10, 0), 0, 0);
    EXPECT_EQ(e->GetDuration(), 0.0f);
    RobotState s;
    EXPECT_EQ(e->GetPosition(5.0f, s), 0);
    // Interpolating between rows of equal time would divide by zero and give NaN or infinity
    // instead of a position.
    EXPECT_TRUE(std::isfinite(s.pose.GetTranslation().x));
    EXPECT_NEAR(s.pose.GetTranslation().y, 10.0f, 1e-3);
}

TEST(PathElementSpline, FramesAreOrthonormalWithZAlongTheInterpolatedAxis)
{
    Limits limits;
    // Raised so that the turn does not stretch the time: 90 degrees over 40 mm at 100 mm/s are
    // about 225 deg/s, more than the default 100.
    limits.oriVel = 1000;
    auto e = Spline(limits, StateAt(0, 0, 0), StateAt(20, 0, 0, 0, 45, 0), StateAt(40, 0, 0, 30, 90, 0), 100, 100);
    RobotState s;
    for (float t = 0; t <= e->GetDuration(); t += 20.0f) {
        e->GetPosition(t, s);
        const auto& m = s.pose;
        const Vector3 x(m(0, 0), m(1, 0), m(2, 0)), y(m(0, 1), m(1, 1), m(2, 1)), z(m(0, 2), m(1, 2), m(2, 2));
        ASSERT_NEAR(x.Length(), 1.0f, 1e-5);
        ASSERT_NEAR(y.Length(), 1.0f, 1e-5);
        ASSERT_NEAR(z.Length(), 1.0f, 1e-5);
        ASSERT_NEAR(Vector3::Dot(x, y), 0.0f, 1e-5);
        ASSERT_NEAR(Vector3::Dot(y, z), 0.0f, 1e-5);
        ASSERT_NEAR(Vector3::Dot(x, z), 0.0f, 1e-5);
        // Lengths and right angles alone would also pass for a mirrored frame; x cross y pointing
        // along +z proves it right-handed.
        ASSERT_NEAR(Vector3::Dot(Vector3::Cross(x, y), z), 1.0f, 1e-5);
    }
}

TEST(PathElementSpline, TurnAndExternalJointsStayWithinTheirLimits)
{
    Limits limits;
    // At 100 mm/s the path would take at most 0.2 s, but 90 degrees at 20 deg/s need 4.5 s and
    // joint 6 needs 4 s for 20 degrees at 5 deg/s. The spline has to slow down for them.
    limits.oriVel = 20;
    limits.jointVel[6] = 5;
    RobotState a = StateAt(0, 0, 0), b = StateAt(10, 0, 0, 45, 0, 0), c = StateAt(10, 10, 0, 90, 0, 0);
    b.jointSetpoints[6] = 10;
    c.jointSetpoints[6] = 20;
    auto e = Spline(limits, a, b, c, 100, 100);
    const auto samples = ElementKit::SampleElement(*e, a);
    double v, acc;
    ElementKit::Peaks(samples, [](const RobotState& p, const RobotState& q) { return ElementKit::TurnDeg(p.pose, q.pose); }, 5, v, acc);
    EXPECT_LE(v, 20 * 1.02);
    ElementKit::Peaks(samples, [](const RobotState& p, const RobotState& q) { return JointChange(p, q, 6); }, 5, v, acc);
    EXPECT_LE(v, 5 * 1.02);
    ElementKit::Peaks(samples, [](const RobotState& p, const RobotState& q) { return ElementKit::Distance(p, q); }, 5, v, acc);
    EXPECT_LE(v, 100 * 1.01);
}

std::unique_ptr<PathElementSpline6> Spline6(Limits& limits, const RobotState& a, const RobotState& b,
                                            const RobotState& c, float velIn, float velOut)
{
    auto e = std::make_unique<PathElementSpline6>(2, 3);
    limits.Give(*e);
    e->InitSpline(a, b, c, 1, velIn, velOut, 1, 0, 0);
    e->PrepareAcceleration();
    return e;
}

TEST(PathElementSpline6, JointSpeedsDependOnMoveSizesNotDirections)
{
    Limits limits;
    auto up = Spline6(limits, Joints({0, 0}), Joints({20, 10}), Joints({30, 30}), 0.5f, 1);
    auto down = Spline6(limits, Joints({0, 0}), Joints({-20, 10}), Joints({-30, -10}), 0.5f, 1);
    EXPECT_DOUBLE_EQ(up->speedIn, down->speedIn);
    EXPECT_DOUBLE_EQ(up->speedOut, down->speedOut);
    // On the way in joint 0 moves most, 20 degrees, and gets 0.5 * 90 = 45 deg/s; joint 1 moves
    // half as far and gets half of that. On the way out joint 1 moves most and gets the full 90.
    // The sign follows the direction of the move.
    EXPECT_FLOAT_EQ(up->velStartJoints[0], 45.0f);
    EXPECT_FLOAT_EQ(up->velStartJoints[1], 22.5f);
    EXPECT_FLOAT_EQ(down->velStartJoints[0], -45.0f);
    EXPECT_FLOAT_EQ(up->velEndJoints[1], 90.0f);
    EXPECT_EQ(up->ToString(), "PathElementSpline6 from (0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00) to "
                              "(30.00 30.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00)");
}

TEST(PathElementSpline6, HalfTheSpeedTakesTwiceTheTime)
{
    Limits limits;
    auto full = Spline6(limits, Joints({0, 0}), Joints({20, 0}), Joints({20, 20}), 1, 1);
    auto half = Spline6(limits, Joints({0, 0}), Joints({20, 0}), Joints({20, 20}), 0.5f, 0.5f);
    EXPECT_NEAR(half->GetDuration() / full->GetDuration(), 2.0f, 0.03f);
    RobotState s;
    EXPECT_EQ(full->GetPosition(full->GetDuration(), s), 0);
    EXPECT_NEAR(s.jointSetpoints[0], 20.0f, 1e-4);
    EXPECT_NEAR(s.jointSetpoints[1], 20.0f, 1e-4);
}

// The entry speed is set by joint 0's 180 deg/s; joint 5, which only moves on the way out, may
// run at 90.
TEST(PathElementSpline6, EveryJointStaysWithinItsOwnVelocityLimit)
{
    Limits limits;
    limits.jointVel[0] = 180;
    // Joint 0 moves only on the way in and joint 5 only on the way out. If the entry's 180 deg/s
    // were simply kept, joint 5 would leave at twice its limit, so the speed has to change along
    // the blend.
    auto e = Spline6(limits, Joints({0, 0, 0, 0, 0, 0}), Joints({20, 0, 0, 0, 0, 0}),
                     Joints({20, 0, 0, 0, 0, 20}), 1, 1);
    const auto samples = ElementKit::SampleElement(*e, RobotState());
    for (int i : {0, 5}) {
        double v, a;
        ElementKit::Peaks(samples, [i](const RobotState& p, const RobotState& q) { return JointChange(p, q, i); }, 5, v, a);
        EXPECT_LE(v, limits.jointVel[i] * 1.02) << i;
    }
}

} // namespace
