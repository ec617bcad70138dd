#include "support/ShortSleepClock.h"

#include <algorithm>
#include <thread>

namespace TestSupport {

void ShortSleepClock::SleepFor(std::chrono::nanoseconds duration)
{
    if (duration.count() <= 0)
        return;
    const std::chrono::nanoseconds cap = cap_.load();
    const std::chrono::nanoseconds real = std::min(std::max<std::chrono::nanoseconds>(duration, floor_.load()), cap);
    std::this_thread::sleep_for(real);
    // A sleep stretched to the floor moves the clock by what it really lasted.
    skippedNs_ += std::max<std::chrono::nanoseconds>(duration - real, std::chrono::nanoseconds(0)).count();
}

} // namespace TestSupport
