/*
 * Keeps two times and a list of requested sleeps behind one mutex, so a test and the threads it
 * drives can share a clock. Sleeping and advancing shift both times alike, while a real-time step
 * leaves the monotonic one alone. No call waits for time to pass: a sleeper moves time for
 * everyone and returns.
 */
#include "support/TestClock.h"

namespace TestSupport {

TestClock::TestClock()
    // Far from zero, so code that subtracts offsets from "now" never sees negative times.
    : monotonic_(MonotonicTime() + std::chrono::hours(1000)),
      realTime_(RealTime() + std::chrono::seconds(1767225600))  // 2026-01-01 00:00:00 UTC
{
}

Clock::MonotonicTime TestClock::MonotonicNow() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return monotonic_;
}

Clock::RealTime TestClock::RealTimeNow() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return realTime_;
}

void TestClock::SleepFor(std::chrono::nanoseconds duration)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the sign check, so zero and negative requests are listed too.
    sleeps_.push_back(duration);
    if (duration.count() > 0) {
        monotonic_ += duration;
        realTime_ += std::chrono::duration_cast<RealTime::duration>(duration);
    }
}

void TestClock::SleepUntil(MonotonicTime deadline)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Measured under the lock, so no other thread moves the clock in between; a deadline 5 ms past
    // is listed as -5 ms and moves nothing.
    const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - monotonic_);
    sleeps_.push_back(duration);
    if (duration.count() > 0) {
        monotonic_ = deadline;
        realTime_ += std::chrono::duration_cast<RealTime::duration>(duration);
    }
}

void TestClock::Advance(std::chrono::nanoseconds duration)
{
    std::lock_guard<std::mutex> lock(mutex_);
    monotonic_ += duration;
    realTime_ += std::chrono::duration_cast<RealTime::duration>(duration);
}

void TestClock::StepRealTime(std::chrono::nanoseconds step)
{
    std::lock_guard<std::mutex> lock(mutex_);
    realTime_ += std::chrono::duration_cast<RealTime::duration>(step);
}

std::vector<std::chrono::nanoseconds> TestClock::Sleeps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

std::chrono::nanoseconds TestClock::TotalSlept() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::chrono::nanoseconds total{0};
    for (auto sleep : sleeps_) {
        // Sleeps of 10, -5 and 20 ms total 30, not 25.
        if (sleep.count() > 0) {
            total += sleep;
        }
    }
    return total;
}

} // namespace TestSupport
