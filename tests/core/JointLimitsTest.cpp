// Joint limits changed at run time on first-generation modules (16-bit positions): what the modules
// can be sent bounds them, and limits that exclude where a joint stands never make it jump on
// disable, reset and enable; it holds with the limit error and moves only back into its range.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "support/LogCapture.h"
#include "tests/core/FirstGenerationGantry.h"

namespace {

using GantryKit::WaitFor;

// raw = 100 * mm + gearZero; the modules stand at 100, 120 and 80 mm; velocities 200 mm/s.
constexpr float maxStepMm = 200.0f * 0.010f;

class V1Gantry : public GantryKit::FirstGenerationGantry {
public:
    explicit V1Gantry(int gearZero = 0) : FirstGenerationGantry({10000, 12000, 8000}, gearZero) {}

    // Cycle started, modules heard, reset and enabled.
    void StartEnabled()
    {
        Start();
        WaitMeasured();
        ResetAndEnable();
        ASSERT_TRUE(WaitFor([&] { return Fit(); }));
        WaitPeriods(5);
    }
    // Joint jog as the main loop hands it over, a fresh request every few milliseconds.
    void Jog(int joint, float value, long long periods)
    {
        float values[9] = {};
        values[joint] = value;
        const long long end = rm->Cycle().PeriodCount() + periods;
        while (rm->Cycle().PeriodCount() < end) {
            rm->SetJogValues(values);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const float zeros[9] = {};
        rm->SetJogValues(zeros);
        WaitPeriods(5);
    }
    void Limits(float (&limits)[9][2]) const { rm->Kinematic()->GetMinMaxValues(limits); }
};

// ---- what the modules can be sent ----

struct RangeCase {
    const char* name;
    float lo;
    float hi;
    const char* refusal;  // empty: taken
};

class ModuleRange : public ::testing::TestWithParam<RangeCase> {};

// Gear zero 2000: the modules take -20 to 635.35 mm.
TEST_P(ModuleRange, LimitsOfJointOneAreTakenOnlyWithinWhatItsModuleCanBeSent)
{
    const RangeCase& c = GetParam();
    V1Gantry gantry(2000);
    float before[9][2];
    gantry.Limits(before);
    float limits[9][2];
    gantry.Limits(limits);
    limits[0][0] = c.lo;
    limits[0][1] = c.hi;
    TestSupport::LogCapture log;
    std::string why;
    const bool taken = gantry.rm->SetJointLimits(limits, &why);
    float after[9][2];
    gantry.Limits(after);
    if (std::string(c.refusal).empty()) {
        EXPECT_TRUE(taken) << why;
        EXPECT_FLOAT_EQ(after[0][0], c.lo);
        EXPECT_FLOAT_EQ(after[0][1], c.hi);
        return;
    }
    EXPECT_FALSE(taken);
    EXPECT_EQ(why, c.refusal);
    EXPECT_TRUE(log.Contains(std::string("RobotMaster: joint limits refused, ") + c.refusal));
    for (int j = 0; j < 9; ++j) {
        EXPECT_EQ(after[j][0], before[j][0]) << j;
        EXPECT_EQ(after[j][1], before[j][1]) << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ModuleRange,
    ::testing::Values(RangeCase{"WholeRange", -20.0f, 635.35f, ""}, RangeCase{"Inside", 0.0f, 600.0f, ""},
                      RangeCase{"AboveTheTop", 0.0f, 636.0f, "joint 1: its module takes -20.000 to 635.350 only"},
                      RangeCase{"BelowTheBottom", -21.0f, 400.0f, "joint 1: its module takes -20.000 to 635.350 only"},
                      RangeCase{"Huge", 1e20f, 2147483648.0f, "joint 1: its module takes -20.000 to 635.350 only"},
                      RangeCase{"MinimumAboveMaximum", 400.0f, 300.0f, "joint 1: minimum 400.000 above maximum 300.000"},
                      RangeCase{"NotANumber", std::nanf(""), 300.0f, "joint 1: a limit is not a finite number"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// ---- limits that exclude where a joint stands ----

struct ExcludedCase {
    const char* name;
    int joint;
    float lo;
    float hi;
    int code;         // the limit error it holds with
    float outwards;   // a jog value that would take it further out
};

class ExcludingLimits : public ::testing::TestWithParam<ExcludedCase> {
protected:
    // Enabled, then the case's limits: the joint then stands beyond them, with their error; the
    // hub's log starts from there. Where it stands.
    static float Exclude(V1Gantry& gantry, const ExcludedCase& c)
    {
        gantry.StartEnabled();
        const float stands = gantry.ModuleMm(c.joint);
        float limits[9][2];
        gantry.Limits(limits);
        limits[c.joint][0] = c.lo;
        limits[c.joint][1] = c.hi;
        gantry.hub->ClearLog();
        EXPECT_TRUE(gantry.rm->SetJointLimits(limits));
        EXPECT_TRUE(WaitFor([&] { return gantry.rm->GetRobotState().kinematicState == c.code; }))
            << gantry.rm->GetRobotState().kinematicState;
        return stands;
    }
};

TEST_P(ExcludingLimits, DisableResetAndEnableCommandNoStepAndTheJointMovesOnlyBack)
{
    const ExcludedCase& c = GetParam();
    V1Gantry gantry;
    const float stands = Exclude(gantry, c);
    ASSERT_FALSE(HasFailure());

    gantry.rm->Operations().EnableMotors(false);
    ASSERT_TRUE(WaitFor([&] { return gantry.rm->GetRobotState().hardwareState != "NoError"; }));
    gantry.WaitPeriods(10);
    gantry.rm->Operations().Reset();
    gantry.WaitPeriods(10);
    gantry.rm->Operations().EnableMotors(true);
    ASSERT_TRUE(WaitFor([&] { return gantry.Fit(); }));
    gantry.WaitPeriods(20);
    for (int j = 0; j < 3; ++j) {
        EXPECT_LT(gantry.LargestStep(j), 0.011f) << "joint " << j;
    }
    EXPECT_NEAR(gantry.ModuleMm(c.joint), stands, 0.011f);
    EXPECT_EQ(gantry.rm->GetRobotState().kinematicState, c.code);
    EXPECT_NEAR(gantry.rm->GetRobotState().jointSetpoints[c.joint], stands, 0.011f);

    // Further out: refused, it stands.
    gantry.Jog(c.joint, c.outwards, 30);
    EXPECT_NEAR(gantry.ModuleMm(c.joint), stands, 0.011f);
    // Back towards its range, at no more than its velocity.
    gantry.Jog(c.joint, -c.outwards, 30);
    const float back = (gantry.ModuleMm(c.joint) - stands) * (c.outwards > 0.0f ? -1.0f : 1.0f);
    EXPECT_GT(back, 5.0f);
    EXPECT_LE(gantry.LargestStep(c.joint), maxStepMm + 0.011f);
}

// A direct move from beyond the new limits: into the range it goes, at no more than the joint's
// velocity; further out it is refused and nothing moves.
TEST_P(ExcludingLimits, ADirectMoveTakesTheJointOnlyBackIntoItsRange)
{
    const ExcludedCase& c = GetParam();
    V1Gantry gantry;
    const float stands = Exclude(gantry, c);
    ASSERT_FALSE(HasFailure());

    float target[9] = {100.0f, 120.0f, 80.0f};
    target[c.joint] = stands + (c.outwards > 0.0f ? 20.0f : -20.0f);
    gantry.rm->DirectInterpreter().MoveJoint(target, 100.0f);
    gantry.rm->DirectInterpreter().Start();
    gantry.WaitPeriods(30);
    ASSERT_TRUE(WaitFor([&] { return gantry.rm->DirectInterpreter().GetRunState() != IPO::RunStateRunning; }));
    EXPECT_NEAR(gantry.ModuleMm(c.joint), stands, 0.011f) << "further out: refused";

    target[c.joint] = c.outwards > 0.0f ? c.hi - 10.0f : c.lo + 10.0f;
    gantry.rm->DirectInterpreter().MoveJoint(target, 100.0f);
    gantry.rm->DirectInterpreter().Start();
    ASSERT_TRUE(WaitFor([&] { return std::fabs(gantry.ModuleMm(c.joint) - target[c.joint]) < 0.02f; }))
        << gantry.ModuleMm(c.joint);
    EXPECT_LE(gantry.LargestStep(c.joint), maxStepMm + 0.011f);
    ASSERT_TRUE(WaitFor([&] { return gantry.rm->GetRobotState().kinematicState == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ExcludingLimits,
    ::testing::Values(ExcludedCase{"BelowTheNewMinimum", 0, 150.0f, 500.0f, RobotKinematic::KinJointMin, -100.0f},
                      ExcludedCase{"AboveTheNewMaximum", 1, -5.0f, 50.0f, RobotKinematic::KinJointMax, 100.0f},
                      ExcludedCase{"LastJointBelow", 2, 200.0f, 300.0f, RobotKinematic::KinJointMin, -100.0f}),
    [](const ::testing::TestParamInfo<ExcludedCase>& info) { return std::string(info.param.name); });

} // namespace
