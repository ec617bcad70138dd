// The jog dead-man end to end: a text client jogs the controller on simulated modules and falls
// silent, its socket left open, while the main loop runs on or is held up; the jog stops within the
// dead-man time of its last "ALIVEJOG" on the controller's monotonic clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MainLoop.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "interfaces/ComServerManager.h"
#include "support/KvtClient.h"
#include "support/LogCapture.h"
#include "tests/core/RobotOperationsKit.h"
#include "tests/interfaces/TextServerKit.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::KvtClient;

// One control period as the probe saw it: when it started, and the setpoint of the first joint
// when it ended.
struct Period {
    Clock::MonotonicTime start;
    float joint1;
};

struct DeadManCase {
    const char* name;
    bool mainLoopHeld;  // no pass after the jog was handed over
};

class JogDeadMan : public ::testing::TestWithParam<DeadManCase> {
protected:
    // The probe is set before FinishInit, and the server starts after three periods have run, so
    // the client meets a controller that is already cycling.
    JogDeadMan()
    {
        const double home[9] = {100, 100, 100, 0, 0, 0, 0, 0, 0};
        robot.rm->SetHomePos(home);
        // The probe runs twice per period. The start call keeps the time, the end call reads the
        // joint and stores both as one entry.
        robot.rm->Cycle().SetPeriodProbe([this](bool start, std::int64_t) {
            if (start) {
                startedAt = robot.rm->CycleClock().MonotonicNow();
                return;
            }
            const float joint1 = robot.rm->GetRobotState().jointSetpoints[0];
            // The cycle thread appends while the test thread will read, so the list is locked. The
            // start time needs no lock, as the probe alone uses it.
            std::lock_guard<std::mutex> lock(mutex);
            periods.push_back({startedAt, joint1});
        });
        robot.rm->FinishInit();
        robot.WaitPeriods(3);

        TextServerKit::StartOnFreePort(manager, loop, *robot.rm, pm);
    }
    ~JogDeadMan() override
    {
        // The cycle must be stopped in this body: the list and its mutex are declared after the
        // robot and so are destroyed before it, while the probe uses both.
        client.reset();
        manager.Stop();
        robot.rm->StopMainLoop();
    }
    // Drives the main loop from the test thread until the condition holds. It is tested before the
    // first pass, and after 20 seconds the result is false, so a hang becomes a failed assertion.
    bool PassUntil(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            loop.Pass();
        }
        return true;
    }

    TestSupport::LogCapture log;
    OpsTest::SimRobot robot;
    ProjectManager pm;
    TextServerKit::CodeRecorder target;
    MainLoop loop{*robot.rm, pm, target};
    ComServerManager manager;
    std::unique_ptr<KvtClient> client;
    Clock::MonotonicTime startedAt;  // cycle thread
    std::mutex mutex;
    std::vector<Period> periods;
};

TEST_P(JogDeadMan, ASilentClientsJogStopsWithinTheDeadManTime)
{
    const DeadManCase& c = GetParam();
    RobotMaster& rm = *robot.rm;
    client = std::make_unique<KvtClient>(manager.BoundPort());
    ASSERT_TRUE(client->Connected());
    ASSERT_TRUE(PassUntil([&] { return client->Count("STATUS ") > 0; }));
    // The only jog telegram of the test. The client stays connected but never repeats it.
    client->SendFrame(1, "ALIVEJOG 50 0 0 0 0 0 0 0 0");
    // Taking over the jog needs main loop passes, so the loop runs up to here even in the case
    // that holds it up later.
    ASSERT_TRUE(PassUntil([&] { return rm.Jog().Value(0) == 50.0f; }));
    // The telegram arrived before this: the jog may last until the dead-man time after it.
    const Clock::MonotonicTime seen = rm.CycleClock().MonotonicNow();
    const Clock::MonotonicTime deadline = seen + std::chrono::milliseconds(RobotMaster::jogDeadManMs);
    // Watching goes on for 1.5 seconds so that enough periods fall after the deadline to prove
    // standstill.
    const Clock::MonotonicTime watchedUntil = deadline + 1500ms;
    while (rm.CycleClock().MonotonicNow() < watchedUntil) {
        if (c.mainLoopHeld) {
            // Without passes the main loop cannot end the jog, so the stop has to come from the
            // controller itself.
            std::this_thread::sleep_for(10ms);
        } else {
            loop.Pass();
        }
    }
    // The cycle ends before the evaluation, so the list no longer grows.
    rm.StopMainLoop();

    std::lock_guard<std::mutex> lock(mutex);
    int moving = 0;
    int afterDeadline = 0;
    for (std::size_t k = 1; k < periods.size(); ++k) {
        const bool moved = periods[k].joint1 != periods[k - 1].joint1;
        // A period counts by its start, so one that began just before the deadline may still move.
        if (periods[k].start >= deadline) {
            ++afterDeadline;
            EXPECT_FALSE(moved) << "period " << k << " started "
                                << Clock::MillisecondsBetween(deadline, periods[k].start)
                                << " ms after the dead-man time and still moved";
        } else if (moved && periods[k].start > seen) {
            ++moving;
        }
    }
    // Guards against an empty success: a jog that never moved, or a watch that ended early, would
    // otherwise pass.
    EXPECT_GT(moving, 10) << "the jog ran until then";
    EXPECT_GT(afterDeadline, 10) << "periods were watched after it";
    // The log shows which of the two ways stopped the jog: the controller's own time limit, or the
    // server's watchdog closing the connection.
    if (c.mainLoopHeld) {
        EXPECT_TRUE(log.Contains("RobotMaster: jog stopped, its source has gone silent"));
    } else {
        EXPECT_TRUE(log.Contains("KVT-Server: client does not send anymore (watchdog), closing connection"));
    }
}

// The case name becomes part of the test's name, so it must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(MainLoop, JogDeadMan,
                         ::testing::Values(DeadManCase{"Running", false}, DeadManCase{"HeldUp", true}),
                         [](const ::testing::TestParamInfo<DeadManCase>& info) { return std::string(info.param.name); });

} // namespace
