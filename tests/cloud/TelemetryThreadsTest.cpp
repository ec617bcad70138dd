// Telemetry collected on its own thread while the controller runs a program on each bus protocol; run under ThreadSanitizer too.
#include "core/GantryKit.h"

#include "cloud/TelemetryData.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "sim/SimBusRunner.h"
#include "sim/SimCANopenRobot.h"
#include "sim/SimZelV1Robot.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"
#include "support/CommandRunner.h"
#include "support/ScratchDataRoot.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using TestSupport::WaitFor;

class TelemetryBesideTheCycle : public ::testing::TestWithParam<const char*> {};

TEST_P(TelemetryBesideTheCycle, ReadsTheProtocolAndTheInterpreterWhileAProgramRunsAndReloads)
{
    const std::string protocolKey = GetParam();
    TestSupport::ScratchDataRoot root;
    LogSingleton& log = LogSingleton::instance();
    log.SetWorkingDirectory(root.Path().string());
    // ProcessHealth is shared by the whole process, so a failure left by an earlier test would
    // otherwise still be there when the controller starts.
    ProcessHealth::instance().set_opMode(opModeNormal);
    ProcessHealth::instance().set_seriousFailReason("na");
    const std::string file = root.Write("Data/Robots/robot.xml", GantryKit::RobotFile(protocolKey, true));
    root.Write("Data/Programs/loop.xml",
               GantryKit::ProgramText(GantryKit::Joint(1, 40, 30, 20) + GantryKit::Joint(2, 0, 0, 0)));

    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("telemetry"));
    hub.Start();
    Sim::SimBusRunner runner(hub.Endpoint());
    Sim::SimZelV1Robot v1;
    Sim::SimZelV2Robot v2;
    Sim::SimCANopenRobot canopen;
    std::string error;
    if (protocolKey == "ZELCAN") {
        ASSERT_TRUE(v1.Load(runner, file, &error)) << error;
    } else if (protocolKey == "ZELCANV2") {
        ASSERT_TRUE(v2.Load(runner, file, {}, &error)) << error;
    } else {
        // The CANopen robot is given the hub's endpoint itself, where the other two are loaded
        // into the runner.
        ASSERT_TRUE(canopen.Load(hub.Endpoint(), file, {}, &error)) << error;
    }
    runner.Start();

    auto rm = std::make_unique<RobotMaster>();
    // The program has only two short moves; repeating it keeps the interpreter busy for as long as
    // the collector needs.
    rm->MotionInterpreter().replayMode.store(IPO::ReplayRepeat);
    rm->Init("Cell", "Robots/Cell", "robot.xml");
    ASSERT_EQ(ProcessHealth::instance().get_seriousFailReason(), "na");
    // The endpoint has to be set before Connect, which would otherwise not reach this test's own
    // hub.
    rm->Protocol()->can.SetEndpoint(hub.Endpoint());
    ASSERT_TRUE(rm->Protocol()->Connect());
    rm->FinishInit();
    auto mainLoop = std::make_unique<TestSupport::CommandRunner>(*rm, true);

    std::atomic<bool> stop{false};
    std::atomic<int> collections{0};
    std::mutex seenMutex;
    std::set<std::string> commandsSeen;
    std::thread telemetry([&] {
        while (!stop.load()) {
            Cloud::TelemetryData t;
            t.CollectData(rm.get());
            {
                // Guards only the set of texts. CollectData stays outside the lock, so the test
                // adds no ordering of its own that could hide a race.
                std::lock_guard<std::mutex> lock(seenMutex);
                commandsSeen.insert(t.CurrentCommand);
            }
            collections.fetch_add(1);
            std::this_thread::sleep_for(1ms);
        }
    });

    rm->Operations().Reset();
    rm->Operations().EnableMotors(true);
    for (int load = 0; load < 3; ++load) {
        ASSERT_EQ(rm->MotionInterpreter().LoadProgram("loop.xml", true), 0);
        // LoadProgram returns before the loading is finished. Starting has to wait until the
        // loading flag is down and a program is there.
        ASSERT_TRUE(WaitFor(
            [&] { return !rm->MotionInterpreter().flagLoading.load() && rm->MotionInterpreter().IsProgramLoaded(); }));
        rm->StartProgram();
        const int from = collections.load();
        // Counts from the start of this load, so each round gets at least 51 further collections.
        // The long limit allows for slow runs under ThreadSanitizer.
        ASSERT_TRUE(WaitFor([&] { return collections.load() > from + 50; }, 60s));
    }
    stop.store(true);
    telemetry.join();

    mainLoop.reset();
    rm->Snapshot().Publish(ComposeSnapshot(*rm));
    Cloud::TelemetryData last;
    last.CollectData(rm.get());
    EXPECT_EQ(last.ProgramRunning, "loop.xml");
    std::lock_guard<std::mutex> lock(seenMutex);
    // Which statement is caught depends on timing, so one text with the right count of 2 is
    // enough.
    EXPECT_TRUE(commandsSeen.count("Cmd 0 of 2 in Prog 0") + commandsSeen.count("Cmd 1 of 2 in Prog 0") +
                    commandsSeen.count("Cmd 2 of 2 in Prog 0") >
                0)
        << ::testing::PrintToString(commandsSeen);
    rm.reset();
    runner.Stop();
}

INSTANTIATE_TEST_SUITE_P(Protocols, TelemetryBesideTheCycle, ::testing::Values("ZELCAN", "ZELCANV2", "CANopen"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
