// The controller on first-generation modules whose bus fails: silent, deaf and false modules, a cut
// bus, another controller, a restarted hub. What counts is what the modules are told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/RobotMaster.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolZELCAN.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV1JointModule.h"
#include "sim/VirtualCanHub.h"
#include "sim/VirtualCanPeer.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/ScratchDataRoot.h"
#include "tests/core/FirstGenerationGantry.h"
#include "tests/core/GantryKit.h"

namespace {

using namespace std::chrono_literals;
using GantryKit::Joint;
using GantryKit::jointIds;
using GantryKit::WaitFor;

// The gantry's modules: raw = 100 * mm, gear zero 0; soft limits -5..500, -5..500, -5..300 mm.
const float softMax[3] = {500.0f, 500.0f, 300.0f};
constexpr float softMin = -5.0f;

// The system clock, counting the cycle's idle sleeps of a serious failure.
class IdleCountingClock : public Clock {
public:
    MonotonicTime MonotonicNow() const override { return Clock::System().MonotonicNow(); }
    RealTime RealTimeNow() const override { return Clock::System().RealTimeNow(); }
    void SleepFor(std::chrono::nanoseconds d) override
    {
        if (d == std::chrono::milliseconds(ControlCycle::idleSleepMs))
            ++idleSleeps;
        Clock::System().SleepFor(d);
    }
    void SleepUntil(MonotonicTime t) override { Clock::System().SleepUntil(t); }
    std::atomic<int> idleSleeps{0};
};

class FaultyBus : public GantryKit::FirstGenerationGantry {
public:
    explicit FaultyBus(std::vector<std::uint16_t> startRaw = {10000, 12000, 8000})
        : FirstGenerationGantry(std::move(startRaw))
    {
        Start(&clock);
    }
    // The cycle goes before its clock.
    ~FaultyBus() override { rm.reset(); }

    void ExpectToldWithinLimits() const
    {
        for (int j = 0; j < 3; ++j)
            for (float mm : Told(j)) {
                EXPECT_GE(mm, softMin) << "joint " << j;
                EXPECT_LE(mm, softMax[j]) << "joint " << j;
            }
    }

    IdleCountingClock clock;
};

TEST(BusFaults, NothingMovesBeforeResetAndEnableAndTheModulesAreToldWhereTheyAre)
{
    FaultyBus bus;
    bus.WaitMeasured();
    EXPECT_EQ(bus.rm->GetRobotState().hardwareState, "MNE");
    bus.Program(Joint(1, 150, 150, 150));
    bus.rm->StartProgram();
    bus.WaitPeriods(20);
    EXPECT_EQ(bus.rm->MotionInterpreter().GetRunState(), IPO::RunStateStopped) << "refused while the motors are off";

    bus.hub->ClearLog();
    bus.ResetAndEnable();
    ASSERT_TRUE(WaitFor([&] { return bus.Fit(); }));
    bus.WaitPeriods(5);
    EXPECT_FLOAT_EQ(bus.ModuleMm(0), 100.0f);
    EXPECT_FLOAT_EQ(bus.ModuleMm(1), 120.0f);
    EXPECT_FLOAT_EQ(bus.ModuleMm(2), 80.0f);
    // Only where they are: never the table's never-heard bytes (0x8080), never 0.
    for (int j = 0; j < 3; ++j)
        EXPECT_THAT(bus.Told(j), ::testing::Each(::testing::FloatEq(bus.ModuleMm(j)))) << j;
}

TEST(BusFaults, ACutBusStopsTheProgramAndLatchesUntilResetAndEnable)
{
    FaultyBus bus;
    bus.WaitMeasured();
    bus.ResetAndEnable();
    ASSERT_TRUE(WaitFor([&] { return bus.Fit(); }));
    bus.Program(Joint(1, 400, 400, 250));
    bus.rm->StartProgram();
    ASSERT_TRUE(WaitFor([&] { return bus.ModuleMm(0) > 150.0f; }));

    // The bus is cut: no frame gets through in either direction.
    bus.hub->SetDropRule([](const Hardware::CanFrame&) { return true; });
    ASSERT_TRUE(WaitFor([&] { return bus.rm->GetRobotState().hardwareState == "_CAN"; }));
    ASSERT_TRUE(WaitFor([&] { return bus.rm->MotionInterpreter().GetRunState() != IPO::RunStateRunning; }));
    EXPECT_EQ(bus.rm->MotionInterpreter().lastStopReason.load(), IPO::StopHardwareError);
    // The controller holds where it last measured the module. A set-point that got through just
    // before the cut, its reply not, left the module up to one period's travel further on.
    const float where = bus.rm->GetRobotState().jointPositions[0];
    EXPECT_LE(where, bus.ModuleMm(0) + 0.01f);
    EXPECT_LT(bus.ModuleMm(0) - where, 5.0f);
    bus.WaitPeriods(20); // well below the hundred silent cycles after which the bus is left

    bus.hub->ClearLog();
    bus.hub->SetDropRule({});
    ASSERT_TRUE(WaitFor([&] { return bus.rm->GetRobotState().hardwareState == "NoError"; }))
        << "the modules answer again";
    EXPECT_TRUE(RobotMasterTestAccess::FaultLatched(*bus.rm).load());
    // Back: the modules are told where they were last measured, not where the program had got to.
    bus.WaitPeriods(10);
    EXPECT_NEAR(bus.ModuleMm(0), where, 0.005f);
    EXPECT_LT(bus.LargestStep(0), 0.01f);

    // Reset alone and start: refused, the fault holds.
    bus.rm->Operations().Reset();
    bus.rm->StartProgram();
    bus.WaitPeriods(20);
    EXPECT_NE(bus.rm->MotionInterpreter().GetRunState(), IPO::RunStateRunning);
    EXPECT_NEAR(bus.ModuleMm(0), where, 0.005f);

    bus.ResetAndEnable();
    ASSERT_TRUE(WaitFor([&] { return bus.Fit(); }));
    bus.rm->StartProgram();
    ASSERT_TRUE(WaitFor([&] { return std::fabs(bus.ModuleMm(0) - 400.0f) < 0.05f; }))
        << "after reset and enable the program goes on";
    for (int j = 0; j < 3; ++j)
        EXPECT_LT(bus.LargestStep(j), 5.0f) << "no jump on joint " << j;
}

TEST(BusFaults, AFalseReadingNeverBecomesASetPointBeyondTheLimits)
{
    FaultyBus bus;
    bus.WaitMeasured();
    bus.ResetAndEnable();
    ASSERT_TRUE(WaitFor([&] { return bus.Fit(); }));
    bus.hub->ClearLog();

    // Module 3 falls silent and something else answers in its place: an encoder error with a
    // false position, then healthy-looking replies carrying a position beyond its soft maximum.
    bus.modules[2]->GoSilent(true);
    Sim::VirtualCanPeer liar(bus.endpoint);
    for (int k = 0; k < 20; ++k) {
        liar.Send(jointIds[2] + 1, {0x20, 0x7F, 0x00, 0x05, 0, 0, 0, 0});
        bus.WaitPeriods(1);
    }
    for (int k = 0; k < 20; ++k) {
        liar.Send(jointIds[2] + 1, {0x00, 0x7F, 0xC3, 0x50, 0, 0, 0, 0}); // 500 mm on a 0..300 joint
        bus.WaitPeriods(1);
    }
    // Silent after the lies: an error once the silence has lasted.
    EXPECT_TRUE(WaitFor([&] { return bus.rm->GetRobotState().hardwareState != "NoError"; }));
    for (float mm : bus.Told(2)) {
        EXPECT_GE(mm, softMin);
        EXPECT_LE(mm, softMax[2]);
    }
    EXPECT_THAT(bus.Told(2), ::testing::Not(::testing::Contains(::testing::FloatEq(0.05f))))
        << "the encoder error's position is no set-point";
    bus.ExpectToldWithinLimits();
}

TEST(BusFaults, AnotherControllerOnTheBusIsDetectedAndNothingMoves)
{
    TestSupport::LogCapture log;
    FaultyBus bus;
    bus.WaitMeasured();
    bus.ResetAndEnable();
    ASSERT_TRUE(WaitFor([&] { return bus.Fit(); }));
    Sim::VirtualCanPeer other(bus.endpoint);
    other.Send(jointIds[1], {0x04, 0x80, 0x00, 0x00, 0x00, 0x00});
    ASSERT_TRUE(WaitFor([] { return ProcessHealth::instance().get_opMode() == opModeSeriousFailure; }));
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "79 alien CAN msg");
    EXPECT_TRUE(log.Contains("ERROR - alien position command detected - ABORT!"));
    // The cycle idles from its next period on; frames of the period that saw it may still be on
    // their way.
    ASSERT_TRUE(WaitFor([&] { return bus.clock.idleSleeps.load() >= 1; }));
    // The hub takes datagrams in the order they came: once this marker is in its log, so is every
    // frame the controller sent before it idled.
    other.Send(0x7F0, {0xAA});
    ASSERT_TRUE(bus.hub->WaitForFrame([](const Hardware::CanFrame& f) { return f.id == 0x7F0; }, 5000ms));
    bus.hub->ClearLog();
    const int idle = bus.clock.idleSleeps.load();
    ASSERT_TRUE(WaitFor([&] { return bus.clock.idleSleeps.load() >= idle + 5; }));
    for (int j = 0; j < 3; ++j)
        EXPECT_TRUE(bus.Told(j).empty()) << "the controller stops sending to module " << j;
}

TEST(BusFaults, ARestartedHubIsJoinedAgainAndItsModulesWaitForResetAndEnable)
{
    TestSupport::LogCapture log;
    FaultyBus bus;
    bus.WaitMeasured();
    bus.ResetAndEnable();
    ASSERT_TRUE(WaitFor([&] { return bus.Fit(); }));

    bus.StopHub();
    ASSERT_TRUE(WaitFor([&] { return !bus.rm->Protocol()->GetConnectionStatus(); }));
    EXPECT_TRUE(log.Contains("ProtocolZELCAN: no module answered for 100 cycles, disconnecting"));
    bus.StartHub();
    // As the main loop does while the protocol reports no connection.
    ASSERT_TRUE(bus.rm->Protocol()->Connect());
    ASSERT_TRUE(WaitFor([&] { return bus.modules[0]->ReplyCount() > 3; })) << "the new hub's modules are reached";
    bus.WaitPeriods(10);
    EXPECT_EQ(bus.rm->GetRobotState().hardwareState, "MNE") << "the restarted modules are not enabled";
    for (int j = 0; j < 3; ++j)
        EXPECT_FALSE(bus.modules[j]->Enabled());
    bus.ResetAndEnable();
    ASSERT_TRUE(WaitFor([&] { return bus.Fit(); }));
}

} // namespace
