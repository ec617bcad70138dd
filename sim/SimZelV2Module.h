// What every simulated second-generation module shares: its identifier, the reply to each cyclic frame, silence.
#pragma once

#include "sim/SimNode.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

namespace Sim {

class SimZelV2Module : public SimNode {
public:
    explicit SimZelV2Module(int canId) : canId_(canId) {}

    int CanId() const { return canId_; }

    // Test hooks.
    void GoSilent(bool silent);
    // Frame counter of the last cyclic frame answered; -1 before the first.
    int LastCounter() const;
    // The last reply sent on canId + 1, and how many were sent.
    Hardware::CanFrame LastReply() const;
    int ReplyCount() const;
    // Waits until a cyclic frame with this counter has been answered.
    bool WaitForReply(int counter, std::chrono::milliseconds timeout) const;
    // Command frames (first byte 0x01) heard, their second byte, in order.
    std::vector<std::uint8_t> Commands() const;

protected:
    // Called with mutex_ held: the reply to a cyclic frame, [error, raw BE32, current BE16, inputs].
    void ReplyLocked(std::uint8_t error, std::int32_t raw, std::uint16_t current, std::uint8_t inputs, int counter);
    bool SilentLocked(Clock::MonotonicTime now) const;

    const int canId_;
    bool silent_ = false;
    Clock::MonotonicTime silentUntil_{};
    std::vector<std::uint8_t> commands_;

private:
    int lastCounter_ = -1;
    int replyCount_ = 0;
    Hardware::CanFrame lastReply_{};
    mutable std::condition_variable replied_;
};

} // namespace Sim
