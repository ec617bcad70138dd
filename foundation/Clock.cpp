#include "foundation/Clock.h"

#include <cerrno>
#include <ctime>
#include <thread>

namespace {

class SystemClock final : public Clock {
public:
    MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
    RealTime RealTimeNow() const override { return std::chrono::system_clock::now(); }
    void SleepFor(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
    // An absolute deadline on the monotonic clock (the steady clock's own): a wake-up delayed by the
    // scheduler, or a signal that interrupts the sleep, never moves the deadline on.
    void SleepUntil(MonotonicTime deadline) override
    {
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        if (since <= 0)
            return;
        timespec at{};
        at.tv_sec = static_cast<time_t>(since / 1000000000);
        at.tv_nsec = static_cast<long>(since % 1000000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
};

} // namespace

Clock& Clock::System()
{
    // Never destroyed: threads that outlive main may still ask for the time.
    static SystemClock* clock = new SystemClock();
    return *clock;
}
