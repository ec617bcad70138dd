// A bounded wait on a condition that another thread (the control cycle, a bus peer) makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// Polls the condition until it holds; false once the time-out has passed.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace TestSupport
