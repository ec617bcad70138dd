#include "foundation/Clock.h"

#include <thread>

namespace {

class SystemClock final : public Clock {
public:
    MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
    RealTime RealTimeNow() const override { return std::chrono::system_clock::now(); }
    void SleepFor(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
    void SleepUntil(MonotonicTime deadline) override { std::this_thread::sleep_until(deadline); }
};

} // namespace

Clock& Clock::System()
{
    // Never destroyed: threads that outlive main may still ask for the time.
    static SystemClock* clock = new SystemClock();
    return *clock;
}
