// The jog ramps and the jog values' hold and decay, step by step as the control cycle drives them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/JogAccelControlCart.h"
#include "core/JogAccelControlJoint.h"
#include "core/RobotMaster.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"

namespace {

// Checks the arithmetic of single ramp steps, then how RobotMaster holds and fades jog values. The
// table tests call Init, write the current velocity straight into the ramp, and make one
// SetTargetVel call, so each case starts from a chosen speed without running up to it. The jog
// value tests call CheckJogValues once per simulated period; no control cycle is started, and the
// number of calls stands for time.
struct JointRampCase {
    const char* name;
    bool active;
    double start;       // current velocity of joint 0
    double target;      // target of joint 0
    double otherTarget; // target of joint 1
    double expected;    // joint 0 after one step
};

class JointRampTest : public ::testing::TestWithParam<JointRampCase> {};

// 10 ms periods: acceleration 45 gives 0.45 per step, fast deceleration 180 gives 1.8.
TEST_P(JointRampTest, OneStep)
{
    const JointRampCase c = GetParam();
    JogAccelControlJoint ramp;
    float acc[9], dec[9];
    for (int j = 0; j < 9; ++j) {
        acc[j] = 45.0f;
        dec[j] = 180.0f;
    }
    ramp.Init(c.active, 10, acc, dec);
    ramp.currentVelocity[0] = c.start;
    // The joints not named here get target 0, so otherTarget alone decides whether joint 0 is
    // released while another joint is still jogged.
    double target[9] = {c.target, c.otherTarget};
    double out[9];
    ramp.SetTargetVel(target, out);
    EXPECT_NEAR(out[0], c.expected, 1e-12);
    // An active ramp stores what it put out, as the starting point of the next step. An inactive
    // one hands the target through and leaves its stored velocity alone.
    EXPECT_EQ(ramp.currentVelocity[0], c.active ? c.expected : c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, JointRampTest,
    ::testing::Values(JointRampCase{"InactiveJumps", false, 0.0, 30.0, 0.0, 30.0},
                      JointRampCase{"Accelerates", true, 0.0, 30.0, 0.0, 0.45},
                      JointRampCase{"CutAtTarget", true, 29.8, 30.0, 0.0, 30.0},
                      JointRampCase{"AcceleratesNegative", true, 0.0, -30.0, 0.0, -0.45},
                      JointRampCase{"ReleasedFastDeceleration", true, 10.0, 0.0, 0.0, 8.2},
                      JointRampCase{"FastDecelerationStopsAtZero", true, 1.0, 0.0, 0.0, 0.0},
                      // Another joint still jogged: this one slows at its acceleration only.
                      JointRampCase{"OtherJoggedSlowDecel", true, 10.0, 0.0, 5.0, 9.55},
                      JointRampCase{"ReversalThroughZero", true, 0.2, -30.0, 0.0, -0.25},
                      JointRampCase{"NonFiniteTargetStops", true, 10.0, std::numeric_limits<double>::quiet_NaN(),
                                    0.0, 8.2}),
    [](const ::testing::TestParamInfo<JointRampCase>& info) { return std::string(info.param.name); });

TEST(JointRamp, DefaultsAndResetAndReachingTheTargetTakesTargetOverRate)
{
    JogAccelControlJoint ramp;
    EXPECT_FALSE(ramp.active);
    EXPECT_EQ(ramp.acceleration[8], 45.0);
    EXPECT_EQ(ramp.fastDeceleration[0], 180.0);
    // The cycle time is kept in seconds, while Init takes milliseconds: the 10 passed below
    // becomes 0.01.
    EXPECT_EQ(ramp.cycleTime, 0.001);
    float acc[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    float dec[9] = {400, 400, 400, 400, 400, 400, 400, 400, 400};
    ramp.Init(true, 10, acc, dec);
    double target[9] = {50.0};
    double out[9];
    int steps = 0;
    // The comma expression clears out, makes one step, counts it, and then tests the result.
    // Clearing out each time shows that progress is kept in the ramp and not read back from the
    // caller's array. The limit of 1000 ends the loop if the target is never reached.
    while (out[0] = 0.0, ramp.SetTargetVel(target, out), ++steps, out[0] < 50.0 && steps < 1000) {
    }
    EXPECT_EQ(steps, 50);  // 50 / (100 * 0.01)
    ramp.Reset();
    EXPECT_EQ(ramp.currentVelocity[0], 0.0);
}

TEST(JointRamp, NonFiniteRatesKeepThePreviousOnes)
{
    JogAccelControlJoint ramp;
    // Rates are judged one by one: joint 0 (NaN) and joint 1 (negative) keep the default 45, while
    // joint 2 takes its 10. A negative rate is refused although it is finite.
    float acc[9] = {std::nanf(""), -5.0f, 10, 10, 10, 10, 10, 10, 10};
    float dec[9] = {std::numeric_limits<float>::infinity(), 20, 20, 20, 20, 20, 20, 20, 20};
    ramp.Init(true, 10, acc, dec);
    EXPECT_EQ(ramp.acceleration[0], 45.0);
    EXPECT_EQ(ramp.acceleration[1], 45.0);
    EXPECT_EQ(ramp.acceleration[2], 10.0);
    EXPECT_EQ(ramp.fastDeceleration[0], 180.0);
}

struct CartRampCase {
    const char* name;
    double linearStart, rotationalStart;
    double linear, rotational;
    double linearExpected, rotationalExpected;
};

class CartRampTest : public ::testing::TestWithParam<CartRampCase> {};

// 10 ms periods: linear 100 / 500, rotational 30 / 180 per second squared.
TEST_P(CartRampTest, OneStep)
{
    const CartRampCase c = GetParam();
    JogAccelControlCart ramp;
    // After the cycle time come the linear acceleration and fast deceleration, then the rotational
    // pair. Per step that makes 1.0 and 5.0 linear, 0.3 and 1.8 rotational.
    ramp.Init(true, 10, 100, 500, 30, 180);
    ramp.currentLinear = c.linearStart;
    ramp.currentRotational = c.rotationalStart;
    double l = 0, r = 0;
    ramp.SetTargetVel(c.linear, c.rotational, &l, &r);
    EXPECT_NEAR(l, c.linearExpected, 1e-12);
    EXPECT_NEAR(r, c.rotationalExpected, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CartRampTest,
    ::testing::Values(CartRampCase{"Accelerate", 0, 0, 100, 10, 1.0, 0.3},
                      CartRampCase{"BothReleasedFast", 20, 10, 0, 0, 15.0, 8.2},
                      // Only an exact zero sum counts as released.
                      CartRampCase{"RotationLeftSlow", 20, 10, 0, 1e-9, 19.0, 9.7},
                      CartRampCase{"NonFiniteIsRelease", 20, 0, std::numeric_limits<double>::infinity(), 0, 15.0,
                                   0.0}),
    [](const ::testing::TestParamInfo<CartRampCase>& info) { return std::string(info.param.name); });

TEST(CartRamp, InactivePassesThroughAndDefaults)
{
    JogAccelControlCart ramp;
    EXPECT_EQ(ramp.linearAcceleration, 100.0);
    EXPECT_EQ(ramp.linearFastDeceleration, 500.0);
    EXPECT_EQ(ramp.rotationalAcceleration, 30.0);
    EXPECT_EQ(ramp.rotationalFastDeceleration, 180.0);
    double l = 0, r = 0;
    // Without Init the ramp is inactive: the targets come out unchanged and currentLinear stays 0.
    ramp.SetTargetVel(80, 20, &l, &r);
    EXPECT_EQ(l, 80.0);
    EXPECT_EQ(r, 20.0);
    EXPECT_EQ(ramp.currentLinear, 0.0);
}

// ---- hold and decay of the jog values ----

std::vector<float> Values(const RobotMaster& rm)
{
    std::vector<float> v;
    for (int j = 0; j < JogControl::jointCount; ++j) {
        v.push_back(rm.Jog().Value(j));
    }
    return v;
}

TEST(JogValues, HeldFor30PeriodsThenFadeByFiveHundredths)
{
    RobotMaster rm;
    const float jog[9] = {50.0f, -20.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 250.0f};
    rm.SetJogValues(jog);
    EXPECT_EQ(Values(rm), (std::vector<float>{50, -20, 0, 0, 0, 0, 0, 0, 100}));  // clamped
    for (int i = 0; i < 30; ++i) {
        RobotMasterTestAccess::CheckJogValues(rm);
    }
    EXPECT_EQ(rm.Jog().Value(0), 50.0f);
    // The 31st call is the first to fade, moving each value by 0.05 towards zero whatever its
    // sign.
    RobotMasterTestAccess::CheckJogValues(rm);
    EXPECT_NEAR(rm.Jog().Value(0), 49.95f, 1e-4f);
    EXPECT_NEAR(rm.Jog().Value(1), -19.95f, 1e-4f);
    // From 100 %: about 2000 further periods to 0 (float steps of 0.05).
    int periods = 1;
    while (rm.Jog().Value(8) != 0.0f && periods < 3000) {
        RobotMasterTestAccess::CheckJogValues(rm);
        ++periods;
    }
    EXPECT_NEAR(periods, 2000, 2);
    EXPECT_FALSE(IsJogRequested(Values(rm).data()));
}

TEST(JogValues, NonFiniteValuesAreRefusedWholeWithOneLogLine)
{
    RobotMaster rm;
    const float good[9] = {10.0f};
    rm.SetJogValues(good);
    // Thirty calls use up the hold and the 31st fades 10 to 9.95, so a renewed hold would show in
    // the checks below.
    for (int i = 0; i < 31; ++i) {
        RobotMasterTestAccess::CheckJogValues(rm);
    }
    TestSupport::LogCapture log;
    // Only joint 1 is bad, yet the valid 50 for joint 0 must not be taken either.
    float bad[9] = {50.0f, std::nanf("")};
    rm.SetJogValues(bad);
    rm.SetJogValues(bad);
    EXPECT_EQ(log.Count("RobotMaster: jog values refused, not a finite number"), 1);
    // Nothing taken, the hold not renewed: the old value goes on fading.
    EXPECT_NEAR(rm.Jog().Value(0), 9.95f, 1e-4f);
    EXPECT_EQ(rm.Jog().Value(1), 0.0f);
    RobotMasterTestAccess::CheckJogValues(rm);
    EXPECT_NEAR(rm.Jog().Value(0), 9.90f, 1e-4f);
    bad[1] = std::numeric_limits<float>::infinity();
    // An accepted set between two refusals lets the next refusal log again, hence the count of 2.
    // Without it, repeated refusals stay at one line.
    rm.SetJogValues(good);
    rm.SetJogValues(bad);
    EXPECT_EQ(log.Count("RobotMaster: jog values refused, not a finite number"), 2);
}

TEST(JogValues, RequestedAboveAThousandth)
{
    float v[9] = {};
    EXPECT_FALSE(IsJogRequested(v));
    // The last axis counts like the others, and the sign does not matter. The threshold itself,
    // 0.001, is not yet a request.
    v[8] = -0.0011f;
    EXPECT_TRUE(IsJogRequested(v));
    v[8] = 0.001f;
    EXPECT_FALSE(IsJogRequested(v));
}

} // namespace
