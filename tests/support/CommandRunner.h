// Runs the controller's command path as the main loop would, for tests that drive clients without a main loop.
#pragma once

#include "core/MainLoop.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace TestSupport {

// A thread that runs what the clients post, in normal or reduced passes by the operation mode, as
// the main loop does between its passes, until destroyed. Destroy it before the controller, and
// before anything the requests use.
class CommandRunner {
public:
    // publishEveryRound: also publishes the snapshot in every round, as the main loop does in every
    // pass, for a test that reads it while the controller runs (only once the controller is set up:
    // publishing reads what start-up writes).
    explicit CommandRunner(RobotMaster& rm, bool publishEveryRound = false)
        : rm_(rm), publishEveryRound_(publishEveryRound), thread_([this] { Run(); })
    {
    }
    ~CommandRunner()
    {
        stop_.store(true);
        thread_.join();
    }
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // While held nothing runs here; an operation mode switched while holding counts for every
    // request the runner takes after.
    std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(holdMutex_); }

private:
    void Run()
    {
        while (!stop_.load()) {
            bool blocked = false;
            {
                std::lock_guard<std::mutex> hold(holdMutex_);
                const int mode = ProcessHealth::instance().get_opMode();
                const int run = RunCommandRequests(rm_, mode != opModeSeriousFailure && mode != opModeCanBridge);
                if (publishEveryRound_) {
                    PublishSnapshot(rm_);
                }
                // Operator requests held in a reduced pass count as waiting.
                blocked = run == 0 && rm_.commands.Pending() > 0;
            }
            if (blocked) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else {
                rm_.commands.WaitForRequest(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
            }
        }
    }

    RobotMaster& rm_;
    const bool publishEveryRound_;
    std::atomic<bool> stop_{false};
    std::mutex holdMutex_;
    std::thread thread_;
};

} // namespace TestSupport
