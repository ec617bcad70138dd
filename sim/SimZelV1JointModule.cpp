/*
 * Simulates a joint module that follows position frames at once. OnFrame sorts frames by their
 * first byte, updates the state and, for position frames, sends what replyLocked builds from it.
 * Values set through the test hooks show in the next reply. mutex_ guards the state on both sides,
 * and WaitForCounter lets a test block until a given position frame has been dealt with.
 */
#include "sim/SimZelV1JointModule.h"

namespace Sim {

namespace {

constexpr std::uint8_t positionFrame = 0x04;
constexpr std::uint8_t commandFrame = 0x01;
constexpr std::uint8_t commandReset = 0x06;
constexpr std::uint8_t commandSetToZero = 0x08;
constexpr std::uint8_t commandEnable = 0x09;
constexpr std::uint8_t commandDisable = 0x0A;
constexpr std::uint8_t motorNotEnabled = 0x04;

} // namespace

void SimZelV1JointModule::OnFrame(const Hardware::CanFrame& frame, Clock::MonotonicTime)
{
    // Frames under two bytes are dropped here, so d[1] can be read below without another check.
    if (frame.id != static_cast<std::uint32_t>(canId_) || frame.length < 2)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint8_t* d = frame.data;
    if (d[0] == positionFrame) {
        if (frame.length < 6)
            return;
        velocityByte_ = d[1];
        // A disabled module keeps its position but still takes the outputs and answers, so the
        // controller sees the old position together with the not-enabled bit.
        if (enabled_)
            raw_ = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
        outputs_ = d[5];
        if (!silent_) {
            lastReply_ = replyLocked();
            // SimNode::Send does not take mutex_, so it can be called with the lock held.
            Send(lastReply_);
            ++replyCount_;
        }
        // Reply and counter change under one lock, so a waiter that sees the counter also finds
        // LastReply and ReplyCount up to date.
        lastCounter_ = d[4];
        heard_.notify_all();
        return;
    }
    if (d[0] != commandFrame)
        return;
    // Recorded ahead of the switch, so commands the module does not know appear in Commands as
    // well.
    commands_.push_back(d[1]);
    switch (d[1]) {
    case commandReset:
        // enabled_ is left alone, so a disabled module still reports 0x04 after a reset.
        latchedErrors_ = 0;
        break;
    case commandEnable:
        enabled_ = true;
        break;
    case commandDisable:
        enabled_ = false;
        break;
    case commandSetToZero:
        // The frame carries the position the module takes as its own.
        if (frame.length >= 4) {
            raw_ = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
            ++zeroCount_;
        }
        break;
    default:
        break;
    }
}

Hardware::CanFrame SimZelV1JointModule::replyLocked() const
{
    Hardware::CanFrame reply;
    reply.id = static_cast<std::uint32_t>(canId_ + 1);
    reply.length = 8;
    // The caller holds mutex_. The not-enabled bit is worked out for each reply: with 0x20
    // injected, a disabled module reports 0x24 and an enabled one 0x20.
    reply.data[0] = static_cast<std::uint8_t>(latchedErrors_ | (enabled_ ? 0 : motorNotEnabled));
    reply.data[1] = 0x7F;
    reply.data[2] = static_cast<std::uint8_t>(raw_ >> 8);
    reply.data[3] = static_cast<std::uint8_t>(raw_ & 0xFF);
    reply.data[4] = current_;
    reply.data[7] = inputs_;
    return reply;
}

void SimZelV1JointModule::InjectErrorBits(std::uint8_t bits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    latchedErrors_ |= bits;
}

void SimZelV1JointModule::SetInputs(std::uint8_t inputs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_ = inputs;
}

void SimZelV1JointModule::SetCurrentRaw(std::uint8_t raw)
{
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = raw;
}

// Only the reply is held back. A silent module still moves, takes commands and wakes waiters,
// while LastReply and ReplyCount stand still.
void SimZelV1JointModule::GoSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

// Takes effect even while the motor is disabled, unlike a position frame.
void SimZelV1JointModule::SetRawPosition(std::uint16_t raw)
{
    std::lock_guard<std::mutex> lock(mutex_);
    raw_ = raw;
}

std::uint16_t SimZelV1JointModule::RawPosition() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
}

std::uint8_t SimZelV1JointModule::Outputs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

std::uint8_t SimZelV1JointModule::VelocityByte() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return velocityByte_;
}

bool SimZelV1JointModule::Enabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

int SimZelV1JointModule::ZeroCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return zeroCount_;
}

std::vector<std::uint8_t> SimZelV1JointModule::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

int SimZelV1JointModule::LastCounter() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCounter_;
}

Hardware::CanFrame SimZelV1JointModule::LastReply() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastReply_;
}

int SimZelV1JointModule::ReplyCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return replyCount_;
}

// Compares with the last counter only and returns at once if it already matches. Counters come
// from one byte, so a value above 255 can only time out with false.
bool SimZelV1JointModule::WaitForCounter(int counter, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return heard_.wait_for(lock, timeout, [&] { return lastCounter_ == counter; });
}

} // namespace Sim
