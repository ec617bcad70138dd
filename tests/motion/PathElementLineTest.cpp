// Line and arc elements: cuts for blending, the dominant curve, followers within their own limits,
// the end-of-element contract, and a blend into an orientation-dominated line.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "PathElementKit.h"
#include "motion/PathElementCircular.h"
#include "motion/PathElementLine.h"
#include "motion/PathElementSpline.h"
#include "support/StateAt.h"

using DataTypes::RobotState;
using DataTypes::Vector3;
using ElementKit::Limits;
using Programs::PathElementCircular;
using Programs::PathElementLine;
using TestSupport::StateAt;

namespace {

// Same calling order as for the joint element, but the speeds are path speeds in mm/s and the
// distances are cuts in mm. start is moved to the cut point and end is filled in.
std::unique_ptr<PathElementLine> Line(Limits& limits, RobotState& start, const RobotState& target, float vel,
                                      float velStart, float velEnd, float distStart, float distEnd, RobotState& end)
{
    auto e = std::make_unique<PathElementLine>(3, 4);
    limits.Give(*e);
    e->Init(target, vel, velStart, velEnd, 1.0f, 0, 0);
    e->PrepareGeometry(start, distStart, distEnd, end);
    e->PrepareAcceleration();
    return e;
}

// Exact comparison of the rotation and translation part of the pose and of the external joints 6
// to 8. Joints 0 to 5 are not compared.
void ExpectSameState(const RobotState& a, const RobotState& b)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(a.pose(r, c), b.pose(r, c)) << r << "," << c;
    for (int k = 6; k < 9; ++k)
        EXPECT_EQ(a.jointSetpoints[k], b.jointSetpoints[k]) << k;
}

TEST(PathElementLine, CutIsLimitedToAThirdOfTheLine)
{
    Limits limits;
    RobotState start = StateAt(0, 0, 0), end;
    // The requested 150 mm exceed a third of the 300 mm line, so the start moves to x = 100 and
    // 200 mm are left to plan.
    auto e = Line(limits, start, StateAt(300, 0, 0), 100, 0, 0, 150, 0, end);
    EXPECT_NEAR(start.pose.GetTranslation().x, 100.0f, 1e-3);
    EXPECT_NEAR(e->lengths[0], 200.0f, 1e-3);
    EXPECT_NEAR(e->curves[0].length, 200.0f, 1e-3);
    EXPECT_NEAR(end.pose.GetTranslation().x, 300.0f, 1e-3);
    EXPECT_NEAR(e->startDir.x, 1.0f, 1e-6);
    EXPECT_NEAR(e->endDir.x, 1.0f, 1e-6);
    EXPECT_EQ(e->name, "Line");
    EXPECT_EQ(e->ToString(), "PathElementLine from 100.0, 0.0, 0.0 to 300.0, 0.0, 0.0");
}

TEST(PathElementLine, OrientationDominatesAShortTurningLineAndThePositionFollowsIt)
{
    Limits limits;
    RobotState start = StateAt(0, 0, 0), end;
    // 10 mm at 100 mm/s take about 0.1 s, 90 degrees at 100 deg/s at least 0.9 s. Curve 1, the
    // orientation, therefore sets the duration.
    auto e = Line(limits, start, StateAt(10, 0, 0, 90, 0, 0), 100, 0, 0, 0, 0, end);
    ASSERT_EQ(e->dominant, 1);
    EXPECT_FLOAT_EQ(e->GetDuration(), e->curves[1].GetDurationInMs());
    RobotState s;
    for (float t : {200.f, 500.f, 900.f}) {
        e->GetPosition(t, s);
        // With no start cut, start is still the original pose, so the turned share of 90 degrees
        // must equal the travelled share of 10 mm.
        const double turned = ElementKit::TurnDeg(start.pose, s.pose);
        EXPECT_NEAR(s.pose.GetTranslation().x / 10.0, turned / 90.0, 1e-3) << t;
    }
    // Path speed at full speed in mm/s: the orientation's 100 deg/s over 90 deg carry 10 mm.
    EXPECT_NEAR(e->GetVel(), e->curves[1].velReached * 10.0f / 90.0f, 1e-3);
}

TEST(PathElementLine, TieKeepsTheTranslationDominant)
{
    Limits limits;
    RobotState start = StateAt(0, 0, 0), end;
    // 100 mm at 100 mm/s and 100 degrees at 100 deg/s, with equal acceleration figures, take the
    // same time; index 0 wins the tie.
    auto e = Line(limits, start, StateAt(100, 0, 0, 100, 0, 0), 100, 0, 0, 0, 0, end);
    EXPECT_EQ(e->dominant, 0);
}

// A pure turn on the spot has no tangent; it is planned, not refused.
TEST(PathElementLine, OrientationOnlyLineGetsZeroTangentsAndRuns)
{
    Limits limits;
    RobotState start = StateAt(50, 20, 10), end;
    const RobotState target = StateAt(50, 20, 10, 0, 0, 45);
    std::unique_ptr<PathElementLine> e;
    // Cuts of 10 mm are asked of a line with no length, so neither they nor the tangents may
    // divide by it.
    ASSERT_NO_THROW(e = Line(limits, start, target, 100, 0, 0, 10, 10, end));
    EXPECT_EQ(e->startDir.Length(), 0.0f);
    EXPECT_EQ(e->endDir.Length(), 0.0f);
    EXPECT_EQ(e->dominant, 1);
    // GetVel is a path speed in mm/s: the dominant curve turns, but no distance is covered.
    EXPECT_EQ(e->GetVel(), 0.0f);
    RobotState s;
    EXPECT_EQ(e->GetPosition(e->GetDuration(), s), 0);
    EXPECT_NEAR(ElementKit::TurnDeg(target.pose, s.pose), 0.0, 1e-3);
    EXPECT_NEAR(ElementKit::Distance(s, target), 0.0, 1e-4);
}

TEST(PathElementLine, EndOfElementIsTheEndStateExactlyAndANullElementWritesNothing)
{
    Limits limits;
    RobotState start = StateAt(0, 0, 0), end;
    // Uneven values in position, angles and an external joint make it unlikely that an
    // interpolated pose would match end bit for bit.
    RobotState target = StateAt(123.4f, -56.7f, 8.9f, 10, 20, 30);
    target.jointSetpoints[6] = 40;
    auto e = Line(limits, start, target, 100, 0, 0, 0, 0, end);
    RobotState s;
    EXPECT_EQ(e->GetPosition(e->GetDuration() + 50.0f, s), 0);
    ExpectSameState(s, end);

    RobotState here = StateAt(5, 5, 5);
    // The target is a separate copy because the helper takes start by writable reference and
    // planning may move it.
    RobotState same = here, nothing;
    auto still = Line(limits, here, same, 100, 0, 0, 0, 0, nothing);
    RobotState untouched = StateAt(1, 2, 3);
    EXPECT_EQ(still->GetPosition(10.0f, untouched), 0);
    EXPECT_EQ(untouched.pose.GetTranslation().x, 1.0f);
}

TEST(PathElementLine, LearnsTheCycleAndEndsOneCycleEarly)
{
    Limits limits;
    RobotState start = StateAt(0, 0, 0), end;
    auto e = Line(limits, start, StateAt(100, 0, 0), 100, 0, 0, 0, 0, end);
    const float d = e->GetDuration();
    RobotState s;
    EXPECT_EQ(e->GetPosition(0.0f, s), -1);
    EXPECT_EQ(e->GetPosition(10.0f, s), -1);
    // The second call does not yet set the cycle time; after the third, at 20 ms, it is 10.
    EXPECT_EQ(e->lastCycleMs, 0.0f);
    EXPECT_EQ(e->GetPosition(20.0f, s), -1);
    EXPECT_EQ(e->lastCycleMs, 10.0f);
    EXPECT_EQ(e->GetPosition(d - 11.0f, s), -1);
    // With a cycle of 10 ms the next call would come at d + 1, past the end, so the element
    // finishes now. At d - 11 one more call still fitted in.
    EXPECT_EQ(e->GetPosition(d - 9.0f, s), 0);
}

// Translation dominates (300 mm at 100 mm/s against 60 deg at 100 deg/s), but the orientation's own
// acceleration limit is low: following the translation's 1000 mm/s^2 it would reach 200 deg/s^2.
TEST(PathElementLine, FollowersStayWithinTheirOwnVelocityAndAcceleration)
{
    Limits limits;
    limits.oriAcc = 90;
    limits.oriAccInc = 300;
    // Tied to the translation, joint 6 would reach 1000 * 50 / 300, about 167 deg/s^2, far above
    // this limit.
    limits.jointAcc[6] = 20;
    RobotState start = StateAt(0, 0, 0), end;
    RobotState target = StateAt(300, 0, 0, 60, 0, 0);
    target.jointSetpoints[6] = 50;
    auto e = Line(limits, start, target, 100, 0, 0, 0, 0, end);
    // Joint 6 needs at least 3.16 s for 50 degrees at 20 deg/s^2, close to the line's 3 s plus its
    // ramps. The checks below treat both as followers, so this must hold first.
    ASSERT_EQ(e->dominant, 0);
    const auto samples = ElementKit::SampleElement(*e, start);
    double v, a;
    ElementKit::Peaks(samples, [](const RobotState& p, const RobotState& q) { return ElementKit::Distance(p, q); }, 5, v, a);
    EXPECT_LE(v, 100 * 1.01);
    EXPECT_LE(a, 1000 * 1.02);
    ElementKit::Peaks(samples, [](const RobotState& p, const RobotState& q) { return ElementKit::TurnDeg(p.pose, q.pose); }, 5, v, a);
    EXPECT_LE(v, 100 * 1.01);
    EXPECT_LE(a, 90 * 1.05);
    // A lower bound as well, so that an orientation that hardly accelerates does not pass.
    EXPECT_GT(a, 20.0);
    ElementKit::Peaks(samples, [](const RobotState& p, const RobotState& q) { return double(q.jointSetpoints[6]) - p.jointSetpoints[6]; }, 5, v, a);
    EXPECT_LE(v, 60 * 1.01);
    EXPECT_LE(a, 20 * 1.05);
    ExpectSameState(samples.back().state, end);
}

TEST(PathElementLine, ExternalJointsTakeTheirLimitsFromJointsSixToEight)
{
    Limits limits;
    limits.jointVel[7] = 10;
    RobotState start = StateAt(0, 0, 0), end;
    RobotState target = StateAt(10, 0, 0);
    target.jointSetpoints[7] = 100;
    auto e = Line(limits, start, target, 100, 0, 0, 0, 0, end);
    // Joint 7 is planned by curve 3 with its own limits. 100 degrees at 10 deg/s take 10 s before
    // any ramps, far longer than the 10 mm line.
    EXPECT_EQ(e->dominant, 3);
    EXPECT_GT(e->GetDuration(), 10000.0f);
    EXPECT_EQ(e->curves[3].vel, 10.0f);
    EXPECT_EQ(e->curves[3].acc, 120.0f);
}

// The blend before a line that turns 90 degrees over 10 mm: the line's path speed is a few mm/s, its
// turn 40 deg/s. The blend must neither run faster than the program's 30 mm/s nor turn faster than
// 40 deg/s, and each element must start where the one before ended.
TEST(PathElementBlend, BlendIntoAnOrientationDominatedLineKeepsEachQuantityInItsUnit)
{
    Limits limits;
    limits.oriVel = 40;
    const float v = 30, smooth = 20;
    RobotState p0 = StateAt(0, 0, 0), e1, t1 = StateAt(100, 0, 0), t2 = StateAt(110, 0, 0, 90, 0, 0);
    auto first = std::make_unique<PathElementLine>(1, 2);
    limits.Give(*first);
    first->Init(t1, v, 0, v, 1, 0, 0);
    first->PrepareGeometry(p0, 0, smooth, e1);
    auto second = std::make_unique<PathElementLine>(2, 3);
    limits.Give(*second);
    second->Init(t2, v, v, 0, 1, 0, 0);
    // Starts as the corner t1; PrepareGeometry moves it forward along the second line. The 20 mm
    // asked for are limited to a third of that line, 3.33 mm.
    RobotState s2 = t1, end2;
    second->PrepareGeometry(s2, smooth, 0, end2);
    auto blend = std::make_unique<Programs::PathElementSpline>(2, 3);
    limits.Give(*blend);
    blend->InitSpline(e1, t1, s2, v, v, v, 1, 0, 0);
    first->PrepareAcceleration();
    blend->PrepareAcceleration();
    second->PrepareAcceleration();
    ASSERT_EQ(second->dominant, 1);
    // The path speeds come from the planned curves, so both lines must be prepared before GetVel
    // is read. The blend was first planned with 30 mm/s at both ends and has to be prepared again
    // to use the new speeds.
    blend->velIn = first->GetVel();
    blend->velOut = second->GetVel();
    blend->PrepareAcceleration();
    EXPECT_NEAR(blend->velIn, 30.0f, 1e-3);
    // At most 40 deg/s over 90 degrees carry 10 mm, which is about 4.4 mm/s. A turning speed taken
    // for a path speed would give 40 here.
    EXPECT_LT(blend->velOut, 10.0f);

    RobotState state = p0;
    std::vector<std::vector<ElementKit::Sample>> parts;
    for (Programs::PathElement* e : {static_cast<Programs::PathElement*>(first.get()),
                                     static_cast<Programs::PathElement*>(blend.get()),
                                     static_cast<Programs::PathElement*>(second.get())})
        parts.push_back(ElementKit::SampleElement(*e, state));
    EXPECT_NEAR(ElementKit::Distance(parts[0].back().state, parts[1].front().state), 0.0, 1e-3);
    EXPECT_NEAR(ElementKit::Distance(parts[1].back().state, parts[2].front().state), 0.0, 1e-3);
    EXPECT_NEAR(ElementKit::TurnDeg(parts[1].back().state.pose, parts[2].front().state.pose), 0.0, 0.05);
    for (const auto& part : parts) {
        double vel, acc;
        ElementKit::Peaks(part, [](const RobotState& p, const RobotState& q) { return ElementKit::Distance(p, q); }, 5, vel, acc);
        EXPECT_LE(vel, 30 * 1.01);
        ElementKit::Peaks(part, [](const RobotState& p, const RobotState& q) { return ElementKit::TurnDeg(p.pose, q.pose); }, 5, vel, acc);
        EXPECT_LE(vel, 40 * 1.02);
    }
}

// Three points at 100 mm from the origin: from +x over +y to -x, so angles run from 0 to pi.
std::shared_ptr<const CircleParameters> HalfCircle()
{
    return std::make_shared<const CircleParameters>(Vector3(100, 0, 0), Vector3(0, 100, 0), Vector3(-100, 0, 0));
}

std::unique_ptr<PathElementCircular> Arc(Limits& limits, std::shared_ptr<const CircleParameters> circle,
                                         RobotState& start, const RobotState& target, float distStart, float distEnd,
                                         RobotState& end)
{
    auto e = std::make_unique<PathElementCircular>(5, 6, std::move(circle));
    limits.Give(*e);
    e->Init(target, 100, 0, 0, 1, 0, 0);
    e->PrepareGeometry(start, distStart, distEnd, end);
    e->PrepareAcceleration();
    return e;
}

TEST(PathElementCircular, HalfCircleCutsBothEndsToAThird)
{
    Limits limits;
    auto circle = HalfCircle();
    RobotState start = StateAt(100, 0, 0), end;
    RobotState target = StateAt(-100, 0, 0);
    target.jointSetpoints[6] = 30;
    // The arc is pi * 100 = 314.16 mm long, so both cuts of 150 shrink to 104.72 mm, or pi/3.
    // Joint 6 is cut by the same share: 10 and 20 of its 30 degrees.
    auto e = Arc(limits, circle, start, target, 150, 150, end);
    EXPECT_NEAR(e->startAngle, M_PI / 3, 1e-5);
    EXPECT_NEAR(e->endAngle, 2 * M_PI / 3, 1e-5);
    EXPECT_NEAR(e->lengths[0], M_PI * 100 / 3, 1e-2);
    EXPECT_NEAR(ElementKit::Distance(start, StateAt(50, 86.6025f, 0)), 0.0, 1e-3);
    EXPECT_NEAR(ElementKit::Distance(end, StateAt(-50, 86.6025f, 0)), 0.0, 1e-3);
    EXPECT_NEAR(start.jointSetpoints[6], 10.0f, 1e-3);
    EXPECT_NEAR(end.jointSetpoints[6], 20.0f, 1e-3);
    // Every point lies on the circle, and the last is the end state.
    const auto samples = ElementKit::SampleElement(*e, start);
    for (const auto& s : samples)
        ASSERT_NEAR(s.state.pose.GetTranslation().Length(), 100.0f, 1e-3);
    ExpectSameState(samples.back().state, end);
    EXPECT_EQ(e->name, "Circular");
}

TEST(PathElementCircular, ClockwiseArcRunsBackwardsAndNeverPassesItsEnd)
{
    Limits limits;
    auto circle = std::make_shared<const CircleParameters>(Vector3(100, 0, 0), Vector3(0, 100, 0),
                                                           Vector3(-100, 0, 0), -90.0);
    RobotState start = StateAt(100, 0, 0), end;
    // 30 mm are 0.3 rad at radius 100 and less than a third of the 157 mm arc, so neither cut is
    // limited. Angles run negative because of the -90.
    auto e = Arc(limits, circle, start, StateAt(0, -100, 0), 30, 30, end);
    EXPECT_LT(e->startAngle, 0.0);
    EXPECT_LT(e->endAngle, e->startAngle);
    // On a clockwise arc a smaller angle lies ahead, so startDir must point the same way as this
    // small step.
    const Vector3 ahead = circle->CalculatePosition(e->startAngle - 0.01) - circle->CalculatePosition(e->startAngle);
    EXPECT_GT(Vector3::Dot(ahead, e->startDir), 0.0f);
    EXPECT_LT(start.pose.GetTranslation().y, 0.0f);
    const Vector3 last = circle->CalculatePosition(e->endAngle);
    RobotState s;
    for (float t : {e->GetDuration() - 1.0f, e->GetDuration(), e->GetDuration() + 100.0f}) {
        e->GetPosition(t, s);
        // On a quarter arc the straight distance from the start grows with the angle, so a point
        // farther away than the last one would have run past the end.
        EXPECT_LE((s.pose.GetTranslation() - circle->CalculatePosition(e->startAngle)).Length(),
                  (last - circle->CalculatePosition(e->startAngle)).Length() + 1e-3f);
    }
    EXPECT_NEAR((s.pose.GetTranslation() - last).Length(), 0.0f, 1e-4);
}

TEST(PathElementCircular, LargeTurnAtLowOrientationSpeedDominates)
{
    Limits limits;
    limits.oriVel = 10;
    RobotState start = StateAt(100, 0, 0), end;
    // 90 degrees at 10 deg/s need at least 9 s, the 314 mm arc at 100 mm/s only a little over 3 s.
    auto e = Arc(limits, HalfCircle(), start, StateAt(-100, 0, 0, 0, 0, 90), 0, 0, end);
    EXPECT_EQ(e->dominant, 1);
    RobotState s;
    e->GetPosition(e->GetDuration() / 2, s);
    const double turned = ElementKit::TurnDeg(start.pose, s.pose);
    const double angle = std::atan2(s.pose.GetTranslation().y, s.pose.GetTranslation().x);
    EXPECT_NEAR(angle / M_PI, turned / 90.0, 1e-3);
}

} // namespace
