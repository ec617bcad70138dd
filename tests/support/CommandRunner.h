// Runs the controller's command path as the main loop would, for tests that drive clients without a main loop.
#pragma once

#include "core/MainLoop.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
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

    // Returns once a snapshot composed after the call is published, so what a test set on the
    // controller directly is what clients read; false if none came within the bound.
    bool Settle()
    {
        if (!settleSource_) {
            settleSource_ = rm_.Commands().Open("Test");
        }
        auto done = std::make_shared<Done>();
        CommandRequest request;
        request.action = [] {};
        request.after = [done] {
            std::lock_guard<std::mutex> lock(done->mutex);
            done->flag = true;
            done->changed.notify_all();
        };
        if (!settleSource_->PostWaiting(std::move(request), std::chrono::seconds(10))) {
            return false;
        }
        std::unique_lock<std::mutex> lock(done->mutex);
        return done->changed.wait_for(lock, std::chrono::seconds(10), [&] { return done->flag; });
    }

private:
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool flag = false;
    };
    void Run()
    {
        while (!stop_.load()) {
            {
                std::lock_guard<std::mutex> hold(holdMutex_);
                const int mode = ProcessHealth::instance().get_opMode();
                RunCommandRequests(rm_, mode != opModeSeriousFailure && mode != opModeCanBridge);
                if (publishEveryRound_) {
                    PublishSnapshot(rm_);
                }
            }
            // Bounded, so the stop flag is seen; a request wakes it at once.
            rm_.Commands().WaitForRequest(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        }
    }

    RobotMaster& rm_;
    const bool publishEveryRound_;
    std::shared_ptr<CommandSource> settleSource_;  // the test's thread only
    std::atomic<bool> stop_{false};
    std::mutex holdMutex_;
    std::thread thread_;
};

} // namespace TestSupport
