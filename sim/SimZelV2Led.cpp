/*
 * Keeps the colour of each accepted frame in arrival order and wakes waiting callers.
 */
#include "sim/SimZelV2Led.h"

namespace Sim {

void SimZelV2Led::OnFrame(const Hardware::CanFrame& frame, Clock::MonotonicTime)
{
    // The length must reach 6 because the colour lies in bytes 3 to 5; a shorter or different
    // frame is ignored without waking waiters.
    if (frame.id != 1 || frame.length < 6 || frame.data[0] != 0x01 || frame.data[1] != 0x30)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    colours_.push_back({frame.data[3], frame.data[4], frame.data[5]});
    changed_.notify_all();
}

std::vector<SimZelV2Led::Colour> SimZelV2Led::Colours() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return colours_;
}

bool SimZelV2Led::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return colours_.size() >= count; });
}

} // namespace Sim
