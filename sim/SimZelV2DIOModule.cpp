/*
 * Simulates a digital I/O module that stores the outputs of a cyclic frame and answers through
 * ReplyLocked with its inputs, its error bits and the frame's counter byte. The two zeros stand
 * where a joint module passes position and current. While SilentLocked holds, frames change
 * nothing and commands are not recorded.
 */
#include "sim/SimZelV2DIOModule.h"

namespace Sim {

void SimZelV2DIOModule::OnFrame(const Hardware::CanFrame& frame, Clock::MonotonicTime now)
{
    if (frame.id != static_cast<std::uint32_t>(canId_) || frame.length == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (SilentLocked(now))
        return;
    if (frame.data[0] == 0x14 && frame.length >= 8) {
        outputs_ = frame.data[7];
        ReplyLocked(errors_, 0, 0, inputs_, frame.data[6]);
    } else if (frame.data[0] == 0x01 && frame.length >= 2) {
        commands_.push_back(frame.data[1]);
        if (frame.data[1] == 0x06)
            errors_ = 0;
    }
}

void SimZelV2DIOModule::SetInputs(std::uint8_t inputs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_ = inputs;
}

void SimZelV2DIOModule::InjectErrorBits(std::uint8_t bits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    errors_ |= bits;
}

std::uint8_t SimZelV2DIOModule::Outputs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

} // namespace Sim
