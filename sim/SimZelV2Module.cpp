/*
 * Holds the reply bookkeeping of a module: ReplyLocked sends a reply, records it with its counter
 * and wakes WaitForReply, while the getters copy the state out under the same mutex_.
 */
#include "sim/SimZelV2Module.h"

namespace Sim {

void SimZelV2Module::GoSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

int SimZelV2Module::LastCounter() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCounter_;
}

Hardware::CanFrame SimZelV2Module::LastReply() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastReply_;
}

int SimZelV2Module::ReplyCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return replyCount_;
}

bool SimZelV2Module::WaitForReply(int counter, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Compares with the last counter only: a match that already stands returns at once, and a
    // later reply replaces it.
    return replied_.wait_for(lock, timeout, [&] { return lastCounter_ == counter; });
}

std::vector<std::uint8_t> SimZelV2Module::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

bool SimZelV2Module::SilentLocked(Clock::MonotonicTime now) const
{
    // GoSilent lasts until it is undone, while the deadline lapses by itself, at the very instant
    // silentUntil_.
    return silent_ || now < silentUntil_;
}

void SimZelV2Module::ReplyLocked(std::uint8_t error, std::int32_t raw, std::uint16_t current, std::uint8_t inputs,
                                 int counter)
{
    Hardware::CanFrame reply;
    reply.id = static_cast<std::uint32_t>(canId_ + 1);
    reply.length = 8;
    // Unsigned, so the shifts are plain bit moves for negative positions too: -2 goes out as FF FF
    // FF FE.
    const auto u = static_cast<std::uint32_t>(raw);
    reply.data[0] = error;
    reply.data[1] = static_cast<std::uint8_t>(u >> 24);
    reply.data[2] = static_cast<std::uint8_t>(u >> 16);
    reply.data[3] = static_cast<std::uint8_t>(u >> 8);
    reply.data[4] = static_cast<std::uint8_t>(u);
    reply.data[5] = static_cast<std::uint8_t>(current >> 8);
    reply.data[6] = static_cast<std::uint8_t>(current);
    reply.data[7] = inputs;
    Send(reply);
    lastReply_ = reply;
    lastCounter_ = counter;
    ++replyCount_;
    replied_.notify_all();
}

} // namespace Sim
