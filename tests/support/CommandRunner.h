// Runs a controller's command path and publishes its snapshot as the main loop does, for tests without a main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "core/ControllerSnapshot.h"
#include "core/RobotMaster.h"

namespace TestSupport {

class CommandRunner {
public:
    explicit CommandRunner(RobotMaster& rm) : rm_(rm), thread_([this] { Run(); }) {}
    ~CommandRunner()
    {
        stop_.store(true);
        thread_.join();
    }
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

private:
    void Run()
    {
        const auto publish = [this] { rm_.snapshot.Publish(ComposeSnapshot(rm_)); };
        while (!stop_.load()) {
            rm_.commands.RunPending(true, publish);
            publish();
            // Bounded, so the stop flag is seen; a request wakes it at once.
            rm_.commands.WaitForRequest(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        }
    }

    RobotMaster& rm_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace TestSupport
