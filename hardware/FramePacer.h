// The pauses between the frames of one period: each ends at its own deadline counted from the period's start.
#pragma once

#include "foundation/Clock.h"

#include <chrono>

namespace Hardware {

// Chained relative sleeps stretch on a loaded machine and each late wake-up adds to the next; here
// pause k ends at start + the sum of the first k gaps, so a late wake-up only shortens the pauses
// after it, and a deadline already past is not waited for at all. Used by the control cycle's
// thread only.
class FramePacer {
public:
    explicit FramePacer(Clock& clock) : clock_(clock) {}

    // The period starts now (or its first frame goes out): its pauses count from here.
    void Start();
    // Start, unless Start was called since the last Finish (the period's start, or its SYNC).
    void StartUnlessStarted();
    // The pause after a frame: sleeps until the previous deadline plus gap, if that is still ahead.
    void Pause(std::chrono::nanoseconds gap);
    void PauseMs(double gapMs);
    // The period's frames are out; the next period starts afresh.
    void Finish() { started_ = false; }

private:
    Clock& clock_;
    Clock::MonotonicTime next_{};
    bool started_ = false;
};

} // namespace Hardware
