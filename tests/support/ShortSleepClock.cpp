#include "support/ShortSleepClock.h"

#include <algorithm>
#include <thread>

namespace TestSupport {

void ShortSleepClock::SleepFor(std::chrono::nanoseconds duration)
{
    if (duration.count() <= 0)
        return;
    const std::chrono::nanoseconds real = std::min<std::chrono::nanoseconds>(duration, cap_.load());
    std::this_thread::sleep_for(real);
    skippedNs_ += (duration - real).count();
}

} // namespace TestSupport
