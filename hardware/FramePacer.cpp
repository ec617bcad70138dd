/*
 * Keeps one running deadline per period: Start sets it to now, and each pause moves it on by its
 * gap and sleeps only if it is still ahead.
 */
#include "hardware/FramePacer.h"

namespace Hardware {

void FramePacer::Start()
{
    next_ = clock_.MonotonicNow();
    started_ = true;
}

void FramePacer::StartUnlessStarted()
{
    if (!started_)
        Start();
}

void FramePacer::Pause(std::chrono::nanoseconds gap)
{
    if (gap.count() <= 0)
        return;
    StartUnlessStarted();
    // The gap is added to the old deadline, not to the current time: gaps of 2 and 3 ms end 2 and
    // 5 ms after the start.
    next_ += gap;
    if (clock_.MonotonicNow() < next_)
        clock_.SleepUntil(next_);
}

void FramePacer::PauseMs(double gapMs)
{
    if (gapMs > 0.0)
        Pause(std::chrono::nanoseconds(static_cast<long long>(gapMs * 1.0e6)));
}

} // namespace Hardware
