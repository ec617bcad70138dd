// A clock on real time whose sleeps are cut short: protocol pauses let the bus answer but no test waits seconds.
#pragma once

#include "foundation/Clock.h"

#include <atomic>
#include <chrono>

namespace TestSupport {

class ShortSleepClock : public Clock {
public:
    // Every sleep lasts at most cap of real time; the skipped rest is added to the monotonic time.
    explicit ShortSleepClock(std::chrono::microseconds cap = std::chrono::milliseconds(10)) : cap_(cap) {}

    MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now() + skipped(); }
    RealTime RealTimeNow() const override
    {
        return std::chrono::system_clock::now() + std::chrono::duration_cast<RealTime::duration>(skipped());
    }
    void SleepFor(std::chrono::nanoseconds duration) override;
    void SleepUntil(MonotonicTime deadline) override { SleepFor(deadline - MonotonicNow()); }

    void SetCap(std::chrono::microseconds cap) { cap_ = cap; }
    // Every sleep lasts at least floor of real time (at most the cap), so that a test that needs the
    // peers' answers within the protocol's pauses does not depend on the machine's load.
    void SetFloor(std::chrono::microseconds floor) { floor_ = floor; }

private:
    std::chrono::nanoseconds skipped() const { return std::chrono::nanoseconds(skippedNs_.load()); }

    std::atomic<std::chrono::microseconds> cap_;
    std::atomic<std::chrono::microseconds> floor_{std::chrono::microseconds(0)};
    std::atomic<long long> skippedNs_{0};
};

} // namespace TestSupport
