// Velocity profiles: the phase planning cases, the mirrored deceleration, refusals and texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "motion/PathBasicCurve.h"
#include "motion/PathBasicCurveAcc.h"

using Programs::PathBasicCurve;
using Programs::PathBasicCurveAcc;

namespace {

struct ProfileCase {
    const char* name;
    float vel, velStart, velEnd, acc, accInc, length;
};

PathBasicCurve Prepared(const ProfileCase& c)
{
    PathBasicCurve p;
    p.vel = c.vel;
    p.velStart = c.velStart;
    p.velEnd = c.velEnd;
    p.acc = c.acc;
    p.accInc = c.accInc;
    p.length = c.length;
    p.PrepareAcceleration();
    return p;
}

std::ostream& operator<<(std::ostream& os, const ProfileCase& c)
{
    return os << c.name;
}

class ProfileTable : public ::testing::TestWithParam<ProfileCase> {};

// What every plan must show a user of the profile: it starts at 0, never runs backwards, ends exactly
// at its length, and keeps velocity and acceleration within what it was given.
TEST_P(ProfileTable, RunsFromZeroToLengthWithinItsLimits)
{
    const ProfileCase c = GetParam();
    PathBasicCurve p = Prepared(c);
    const float d = p.GetDurationInMs();
    ASSERT_TRUE(std::isfinite(d));
    ASSERT_GE(d, 0.0f);
    EXPECT_FLOAT_EQ(p.GetValue(d), c.length);
    EXPECT_FLOAT_EQ(p.GetValue(d + 100.0f), c.length);
    EXPECT_EQ(p.GetValue(-1.0f), 0.0f);
    float prev = p.GetValue(0.0f);
    for (float t = 1.0f; t <= d + 1.0f; t += 1.0f) {
        const float next = p.GetValue(t);
        ASSERT_GE(next, prev - 1e-3f) << "at " << t;
        prev = next;
    }
    // Central differences over a few ms keep float noise of the positions far below the limits.
    const double h = 2.0, w = 5.0;
    // Speed in units/s from positions 4 ms apart: 0.4 units over that span is 100.
    auto speed = [&](double t) { return (double(p.GetValue(float(t + h))) - p.GetValue(float(t - h))) * 1000.0 / (2 * h); };
    double maxVel = 0, maxAcc = 0;
    // The samples reach h + w = 7 ms to either side, so the loop keeps that far from both ends. A
    // profile shorter than 14 ms gives no samples and both maxima stay 0, as with the length of
    // 0.005.
    for (double t = h + w; t <= d - h - w; t += 1.0) {
        maxVel = std::max(maxVel, speed(t));
        // Magnitude of the speed change over 10 ms, so deceleration is held to the same limit as
        // acceleration.
        maxAcc = std::max(maxAcc, std::fabs(speed(t + w) - speed(t - w)) * 1000.0 / (2 * w));
    }
    EXPECT_LE(maxVel, c.vel * 1.001 + 0.05);
    EXPECT_LE(maxAcc, c.acc * 1.01 + 2.0);
}

// Start and end speed pick the shape: 0 to 0 needs both ramps, 0 to 200 or 200 to 0 only one, and
// 50 to 50 none. Among the rest-to-rest rows, length and limits decide which planning case
// applies.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileTable,
    ::testing::Values(ProfileCase{"Test1_fullAccelerationNotReached", 100, 0, 0, 1000, 3000, 500},
                      ProfileCase{"Test2_jerkPhasesTooLong", 100, 0, 0, 1000, 3000, 10},
                      ProfileCase{"Test3_constantAccelerationTooLong", 500, 0, 0, 1000, 3000, 400},
                      ProfileCase{"Test2Boundary_fallsIntoTest3", 1000, 0, 0, 1000, 1000, 2000},
                      ProfileCase{"AcceleratesToFullSpeed", 200, 0, 200, 1000, 3000, 300},
                      ProfileCase{"DeceleratesFromFullSpeed", 200, 200, 0, 1000, 3000, 300},
                      ProfileCase{"ConstantOnly", 50, 50, 50, 1000, 3000, 100},
                      ProfileCase{"ShortDistanceNotPlanned", 100, 0, 0, 1000, 3000, 0.005f}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

TEST(PathBasicCurve, ShortDistanceIsNeverPreparedAndIsThereAtOnce)
{
    PathBasicCurve p = Prepared({"", 100, 0, 0, 1000, 3000, 0.005f});
    EXPECT_EQ(p.GetDurationInMs(), 0.0f);
    EXPECT_FLOAT_EQ(p.GetValue(0.0f), 0.005f);
}

TEST(PathBasicCurve, Test1UsesTheReachableAccelerationAndCoversTheRestAtFullSpeed)
{
    PathBasicCurve p = Prepared({"", 100, 0, 0, 1000, 3000, 500});
    // Time in seconds until the speed is reached by jerk alone: accInc * t1 * t1 = 100 gives
    // 0.1826 s. The acceleration peaks at 3000 * 0.1826 = 548, below the 1000 allowed, so phase 2
    // is empty.
    const float t1 = std::sqrt(100.0f / 3000.0f);
    EXPECT_NEAR(p.accPhase.durPhase1, t1, 1e-6);
    EXPECT_NEAR(p.accPhase.durPhase2, 0.0f, 1e-6);
    EXPECT_NEAR(p.accPhase.lengthReached, 3000.0f * t1 * t1 * t1, 1e-3);
    EXPECT_NEAR(p.decPhase.lengthReached, 18.257f, 1e-3);
    EXPECT_NEAR(p.velReached, 100.0f, 1e-3);
    EXPECT_NEAR(p.constPhase.length, 500.0f - 2 * 18.257f, 1e-2);
    // The remaining 463.49 units at 100 units/s take 4634.9 ms. The factor 10 is 1000 / 100,
    // because this duration is in ms whereas durPhase1 is in seconds.
    EXPECT_NEAR(p.constPhase.duration, (500.0f - 2 * 18.257f) * 10.0f, 0.1);
}

TEST(PathBasicCurve, Test2EndsWithoutPhaseTwoAtHalfTheLength)
{
    PathBasicCurve p = Prepared({"", 100, 0, 0, 1000, 3000, 10});
    EXPECT_EQ(p.accPhase.durPhase2, 0.0f);
    // Each ramp may use half of the 10 units. Solving accInc * t^3 = 5 gives t = 0.1186 s, and the
    // speed then peaks near 42, well short of 100.
    EXPECT_NEAR(p.accPhase.lengthReached, 5.0f, 1e-4);
    EXPECT_NEAR(p.accPhase.durPhase1, std::cbrt(5.0 / 3000.0), 1e-6);
    EXPECT_NEAR(p.constPhase.length, 0.0f, 1e-4);
    EXPECT_NEAR(p.constPhase.duration, 0.0f, 1e-2);
}

TEST(PathBasicCurve, Test3StepsPhaseTwoDownInHundredthsUntilItFits)
{
    PathBasicCurve p = Prepared({"", 500, 0, 0, 1000, 3000, 400});
    const PathBasicCurveAcc& a = p.accPhase;
    EXPECT_LE(a.lengthReached, 200.0f);
    EXPECT_GT(a.lengthReached, 190.0f);
    // The start value of the steps, from the simplified length equation.
    const float t1 = 1000.0f / 3000.0f;
    // The speed after the first jerk phase is 166.7. The equation below then starts phase 2 at
    // about 0.287 s, too long for 200 units; 14 steps of 0.01 s bring it to 0.147 s and the ramp
    // to about 195 units.
    const float v1 = 0.5f * 3000.0f * t1 * t1;
    const double d = double(v1) * v1 + 2.0 * 1000.0 * (200.0 - 3000.0 * double(t1) * t1 * t1);
    const float start = (float(std::sqrt(d)) - v1) / 1000.0f;
    const float steps = (start - a.durPhase2) / 0.01f;
    // At least one step must have been taken; the bound lies just under 1 because the float
    // subtraction is not exact.
    EXPECT_GE(steps, 0.99f);
    EXPECT_NEAR(steps, std::round(steps), 1e-3);
    EXPECT_LT(a.velocityReached, 500.0f);
    EXPECT_FLOAT_EQ(p.velReached, a.velocityReached);
}

// Rest to rest on Test 2's boundary: the jerk phases fit exactly, the float sum of the phases lies a
// hair above, so Test 3 starts from a phase 2 of 0. It must end, with no negative phase.
TEST(PathBasicCurve, Test2BoundaryEndsWithPhaseTwoClampedAtZero)
{
    // Each jerk phase lasts 1 s, so a ramp covers 1000 * 1^3 = 1000, exactly half of 2000, and two
    // ramps of 2 s give the 4000 ms.
    PathBasicCurve p = Prepared({"", 1000, 0, 0, 1000, 1000, 2000});
    EXPECT_EQ(p.accPhase.durPhase2, 0.0f);
    EXPECT_EQ(p.decPhase.durPhase2, 0.0f);
    EXPECT_NEAR(p.accPhase.lengthReached, 1000.0f, 1e-3);
    EXPECT_NEAR(p.GetDurationInMs(), 4000.0f, 0.1f);
    EXPECT_GE(p.constPhase.length, 0.0f);
    EXPECT_GE(p.constPhase.duration, 0.0f);
}

TEST(PathBasicCurveAcc, MirroredPartCoversTheSameDistanceBackwardsInTime)
{
    PathBasicCurveAcc up;
    up.vel = 300;
    up.acc = 1000;
    up.accInc = 3000;
    up.maxLength = 1000;
    // Copied before planning, so both parts plan from the same limits and only mirror differs.
    PathBasicCurveAcc down = up;
    down.mirror = true;
    const float d = up.PrepareAcceleration();
    EXPECT_FLOAT_EQ(down.PrepareAcceleration(), d);
    EXPECT_FLOAT_EQ(down.lengthReached, up.lengthReached);
    EXPECT_FLOAT_EQ(down.GetValue(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(down.GetValue(d), down.lengthReached);
    // Falling speed: fast at the start, standing at the end.
    const float early = down.GetValue(10.0f) - down.GetValue(0.0f);
    const float late = down.GetValue(d) - down.GetValue(d - 10.0f);
    EXPECT_NEAR(early * 100.0f, 300.0f, 3.0f);
    EXPECT_LT(late * 100.0f, 1.0f);
    // A point 5 ms away from standstill is equally far from it in both parts, so the two values
    // add up to the whole length.
    EXPECT_NEAR(up.GetValue(5.0f) + down.GetValue(d - 5.0f), up.lengthReached, 1e-3);
}

TEST(PathBasicCurve, RefusesWhatItCannotPlan)
{
    PathBasicCurve p;
    p.vel = 100;
    p.length = 50;
    p.velStart = -100;
    try {
        p.PrepareAcceleration();
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PathBasicCurve: not planned motion type!");
    }
    // The same object is planned again after the refusal, now with a valid start speed, so the
    // zero jerk is what gets refused.
    p.velStart = 0;
    p.accInc = 0;
    try {
        p.PrepareAcceleration();
        FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PathBasicCurveAcc: accInc must not be 0!");
    }
    EXPECT_EQ(p.accPhase.duration, 0.0f);
    EXPECT_EQ(p.GetDurationInMs(), 0.0f);
}

// Divisions by a zero or non-finite limit end in a refusal, never in an infinite or NaN plan.
TEST(PathBasicCurve, ZeroOrNonFiniteLimitsAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The row velInfConst has equal start, end and top speed, the shape of a constant run, so its
    // refusal cannot depend on a ramp being planned.
    const ProfileCase bad[] = {{"vel0", 0, 0, 0, 1000, 3000, 100},       {"acc0", 100, 0, 0, 0, 3000, 100},
                               {"accNaN", 100, 0, 0, nan, 3000, 100},   {"jerkInf", 100, 0, 0, 1000, inf, 100},
                               {"constVel0", 0, 0, 0, 1000, 3000, 100}, {"lengthNaN", 100, 0, 0, 1000, 3000, nan},
                               {"velInfConst", inf, inf, inf, 1000, 3000, 100}};
    for (const ProfileCase& c : bad) {
        EXPECT_THROW(Prepared(c), std::invalid_argument) << c.name;
    }
    // A constant stretch at velocity 0 over no distance takes no time.
    PathBasicCurve still = Prepared({"", 0, 0, 0, 1000, 3000, 0});
    // Zero length over zero speed would be NaN if divided, so this pair is a permitted case apart
    // from the refusals above.
    EXPECT_EQ(still.GetDurationInMs(), 0.0f);
}

TEST(PathBasicCurve, ToStringTexts)
{
    PathBasicCurve p = Prepared({"", 100, 0, 0, 1000, 3000, 500});
    char expected[128];
    // The duration is taken from the plan, so this text checks the format only. The phase texts
    // below are fixed and show two significant digits: 18.257 becomes 18 and 463.49 becomes
    // 4.6e+02.
    std::snprintf(expected, sizeof expected, "PathBasicCurve from 0 to 500.00 with 100.00 units/s in %.2f ms",
                  static_cast<double>(p.GetDurationInMs()));
    EXPECT_EQ(p.ToString(), expected);
    EXPECT_EQ(p.accPhase.ToString(), "From 0 to 18 with 1e+02 units/s in 3.7e+02 ms");
    EXPECT_EQ(p.constPhase.ToString(), "From 0 to 4.6e+02 with 1e+02 units/s in 4.6e+03 ms");
}

} // namespace
