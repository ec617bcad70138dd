/*
 * Simulates a joint module driven by three kinds of cyclic frame, each answered through
 * replyLocked with the state the frame leaves behind. Commands that take time only set a deadline
 * in OnFrame; OnTick completes them, so referencing and restarts need regular ticks to finish.
 * OnTick also sends the periodic temperature frame. mutex_ guards the state, and the methods
 * ending in Locked expect the caller to hold it.
 */
#include "sim/SimZelV2JointModule.h"

#include <algorithm>
#include <cmath>

namespace Sim {

namespace {

// The bytes are widened to unsigned first, because shifting 0x80 or more left by 24 does not fit a
// signed int. FF FF FF FE gives -2.
std::int32_t bigEndian32(const std::uint8_t* b)
{
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
                                     (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]));
}

} // namespace

// Bit 0x04 follows enabled_, so enabling clears it without a reset, unless a test injected that
// same bit.
std::uint8_t SimZelV2JointModule::errorByteLocked() const
{
    return static_cast<std::uint8_t>(latchedErrors_ | (enabled_ ? 0 : 0x04));
}

void SimZelV2JointModule::replyLocked(int counter)
{
    // Bit 7 is reserved for the referenced flag, so a test's own bit 7 is masked off: inputs 0xFF
    // give 0x7F unreferenced, and 0x01 gives 0x81 referenced.
    const std::uint8_t inputs = static_cast<std::uint8_t>((inputs_ & 0x7F) | (referenced_ ? 0x80 : 0));
    ReplyLocked(errorByteLocked(), raw_, settings_.currentRaw, inputs, counter);
}

void SimZelV2JointModule::OnFrame(const Hardware::CanFrame& frame, Clock::MonotonicTime now)
{
    if (frame.id != static_cast<std::uint32_t>(canId_) || frame.length == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted ahead of the silence check, so a request the silent module ignores is still seen.
    if (frame.length >= 2 && frame.data[0] == 0x01 && frame.data[1] == 0xCF)
        ++restartRequests_;
    if (SilentLocked(now))
        return;
    const std::uint8_t* d = frame.data;
    switch (d[0]) {
    case 0x14:
        if (frame.length < 8)
            return;
        velocityByte_ = d[1];
        // The position is taken over at once, whether or not the module is enabled.
        raw_ = bigEndian32(d + 2);
        outputs_ = d[7];
        kind_ = 'P';
        // Clearing the flag makes the next velocity frame start a new time base, so the time spent
        // under position frames is not added as motion.
        haveVelocityFrame_ = false;
        replyLocked(d[6]);
        break;
    case 0x25: {
        if (frame.length < 4)
            return;
        // The module moves at the commanded raw velocity (per second) between frames.
        if (haveVelocityFrame_) {
            // The step is held between 0 and 0.1 s, so a long gap between frames moves the joint
            // by a tenth of a second's travel at most. A velocity of 1000 and a gap of 20 ms add
            // 20.
            const double dt = std::min(0.1, std::chrono::duration<double>(now - lastVelocityFrame_).count());
            raw_ = static_cast<std::int32_t>(std::lround(raw_ + velocity_ * std::max(0.0, dt)));
        }
        // Stored after the step above, since the previous velocity applies up to now. The 16-bit
        // cast restores the sign: FF 38 becomes -200.
        velocity_ = static_cast<std::int16_t>((d[1] << 8) | d[2]);
        lastVelocityFrame_ = now;
        haveVelocityFrame_ = true;
        kind_ = 'V';
        replyLocked(d[3]);
        break;
    }
    case 0x16:
        if (frame.length < 4)
            return;
        // The value bytes are not read: the module answers but stays where it is.
        kind_ = 'T';
        haveVelocityFrame_ = false;
        replyLocked(d[3]);
        break;
    case 0x01:
        if (frame.length < 2)
            return;
        commands_.push_back(d[1]);
        switch (d[1]) {
        case 0x06:
            latchedErrors_ = 0;
            // Breaks off a referencing run; referenced_ was cleared when the run started, so it
            // stays false.
            referencing_ = false;
            break;
        case 0x09:
            enabled_ = true;
            break;
        case 0x0A:
            enabled_ = false;
            break;
        case 0x0B:
            // A repeat during a run is ignored and does not extend it. A new run drops the
            // referenced flag until OnTick sets it again.
            if (!referencing_) {
                referencing_ = true;
                referenced_ = false;
                referencedAt_ = now + settings_.referencingTime;
            }
            break;
        case 0x08:
            raw_ = 0;
            ++zeroCount_;
            break;
        case 0x0C:
            ++alignCount_;
            break;
        case 0xCF:
            ++restartCount_;
            // Enable, reference and error state keep their values until OnTick finds the deadline
            // passed.
            restarting_ = true;
            silentUntil_ = now + settings_.restartSilence;
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

void SimZelV2JointModule::OnTick(Clock::MonotonicTime now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the referencing check, so a run that would end in this same tick is dropped,
    // not completed. The position is kept.
    if (restarting_ && now >= silentUntil_) {
        // Back from a restart as after power-on.
        restarting_ = false;
        enabled_ = false;
        referenced_ = false;
        referencing_ = false;
        latchedErrors_ = 0;
    }
    if (referencing_ && now >= referencedAt_) {
        referencing_ = false;
        referenced_ = true;
    }
    // The deadlines above are handled even in silence; only the temperature frame is held back.
    if (SilentLocked(now) || now < nextTemperature_)
        return;
    // Counted from this tick, not from the old due time, so a silence leaves no backlog of frames
    // to send.
    nextTemperature_ = now + settings_.temperaturePeriod;
    Hardware::CanFrame frame;
    frame.id = static_cast<std::uint32_t>(canId_ + 3);
    frame.length = 8;
    frame.data[0] = 0x12;
    frame.data[6] = static_cast<std::uint8_t>(settings_.temperatureRaw >> 8);
    frame.data[7] = static_cast<std::uint8_t>(settings_.temperatureRaw);
    Send(frame);
}

void SimZelV2JointModule::InjectErrorBits(std::uint8_t bits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    latchedErrors_ |= bits;
}

void SimZelV2JointModule::SetInputs(std::uint8_t inputs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_ = inputs;
}

// Applies to later restarts; one already under way keeps its deadline.
void SimZelV2JointModule::SetRestartSilence(std::chrono::milliseconds silence)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.restartSilence = silence;
}

void SimZelV2JointModule::SetCurrentRaw(std::uint16_t raw)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.currentRaw = raw;
}

void SimZelV2JointModule::SetTemperatureRaw(std::uint16_t raw)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.temperatureRaw = raw;
    // Makes the frame due at once, so the new value goes out on the next tick that is not silent
    // instead of up to a period later.
    nextTemperature_ = Clock::MonotonicTime{};
}

// Sends a position frame on the module's own identifier, as a second controller would. The
// module's state is not touched. The unsigned copy gives plain byte shifts: -2 goes out as FF FF
// FF FE.
void SimZelV2JointModule::SendForeignPositionFrame(std::int32_t raw)
{
    const auto u = static_cast<std::uint32_t>(raw);
    Hardware::CanFrame frame;
    frame.id = static_cast<std::uint32_t>(canId_);
    frame.length = 8;
    const std::uint8_t bytes[8] = {0x14, 0x80, static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                                   static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u), 0, 0};
    std::copy(bytes, bytes + 8, frame.data);
    Send(frame);
}

std::int32_t SimZelV2JointModule::RawPosition() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
}

std::int16_t SimZelV2JointModule::RawVelocity() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return velocity_;
}

std::uint8_t SimZelV2JointModule::Outputs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

std::uint8_t SimZelV2JointModule::VelocityByte() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return velocityByte_;
}

// Frames that are too short or arrive during silence do not change the kind.
char SimZelV2JointModule::LastCyclicKind() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return kind_;
}

bool SimZelV2JointModule::Enabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

bool SimZelV2JointModule::Referenced() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return referenced_;
}

int SimZelV2JointModule::ZeroCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return zeroCount_;
}

int SimZelV2JointModule::AlignCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return alignCount_;
}

// Can exceed RestartCount: two requests, the second within the silence of the first, give 2 here
// and 1 there.
int SimZelV2JointModule::RestartRequestCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restartRequests_;
}

int SimZelV2JointModule::RestartCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restartCount_;
}

} // namespace Sim
