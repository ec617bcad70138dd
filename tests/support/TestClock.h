// A clock that tests drive by hand: time moves only when advanced or slept on.
#pragma once

#include "foundation/Clock.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace TestSupport {

class TestClock : public Clock {
public:
    TestClock();

    MonotonicTime MonotonicNow() const override;
    RealTime RealTimeNow() const override;
    // Sleeping returns at once and moves both clocks on by the duration.
    void SleepFor(std::chrono::nanoseconds duration) override;
    void SleepUntil(MonotonicTime deadline) override;

    // Moves both clocks on.
    void Advance(std::chrono::nanoseconds duration);
    void AdvanceMs(long long ms) { Advance(std::chrono::milliseconds(ms)); }
    // Sets only the time of day, as an operator or time server does (may go backwards).
    void StepRealTime(std::chrono::nanoseconds step);

    // Every sleep asked for, in order.
    std::vector<std::chrono::nanoseconds> Sleeps() const;
    std::chrono::nanoseconds TotalSlept() const;

private:
    mutable std::mutex mutex_;
    MonotonicTime monotonic_;
    RealTime realTime_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

} // namespace TestSupport
