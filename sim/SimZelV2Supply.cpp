/*
 * Builds the supply frame from settings_ and sends it on a timer and after each change, all under
 * mutex_; shutdown frames use no shared state and go out without the lock or the count.
 */
#include "sim/SimZelV2Supply.h"

#include <algorithm>

namespace Sim {

void SimZelV2Supply::sendSupplyLocked()
{
    // 48000 mV becomes 4800, sent as 12 C0; 500 mA becomes 3800, sent as 0E D8. The 3300 offset
    // lets currents down to -3300 mA fit an unsigned field; lower ones are sent as 0.
    const int voltage = std::clamp(settings_.voltageMv / 10, 0, 0xFFFF);
    const int current = std::clamp(settings_.currentMa + 3300, 0, 0xFFFF);
    Hardware::CanFrame frame;
    frame.id = 6;
    frame.length = 8;
    frame.data[2] = static_cast<std::uint8_t>(voltage >> 8);
    frame.data[3] = static_cast<std::uint8_t>(voltage);
    frame.data[4] = static_cast<std::uint8_t>(current >> 8);
    frame.data[5] = static_cast<std::uint8_t>(current);
    frame.data[6] = settings_.circuit1Closed ? 0x80 : 0x00;
    frame.data[7] = settings_.circuit2Closed ? 0x80 : 0x00;
    Send(frame);
    ++sent_;
}

void SimZelV2Supply::OnTick(Clock::MonotonicTime now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (now < next_)
        return;
    // Counted from now, so a late tick delays the next frame instead of causing a burst.
    next_ = now + settings_.period;
    sendSupplyLocked();
}

void SimZelV2Supply::SetSupply(int voltageMv, int currentMa)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.voltageMv = voltageMv;
    settings_.currentMa = currentMa;
    sendSupplyLocked();
}

void SimZelV2Supply::SetEmergencyStop(bool circuit1Closed, bool circuit2Closed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.circuit1Closed = circuit1Closed;
    settings_.circuit2Closed = circuit2Closed;
    sendSupplyLocked();
}

void SimZelV2Supply::SendShutdownRequest(int stage)
{
    // Any stage other than 2 sends 0x0C.
    SendShutdownFrame(0x01, stage == 2 ? 0x29 : 0x0C, 0x71);
}

void SimZelV2Supply::SendShutdownFrame(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2)
{
    Hardware::CanFrame frame;
    frame.id = 255;
    frame.length = 8;
    frame.data[0] = b0;
    frame.data[1] = b1;
    frame.data[2] = b2;
    Send(frame);
}

int SimZelV2Supply::FramesSent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

} // namespace Sim
