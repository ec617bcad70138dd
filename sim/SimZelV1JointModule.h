// A simulated first-generation joint module: takes position and command frames on its identifier, answers on the next.
#pragma once

#include "sim/SimNode.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

namespace Sim {

// Follows the commanded position at once while its motor is enabled; starts disabled ("motor not
// enabled" set) at raw position 0x7D00. Each position frame is answered on canId + 1 with
// [error, 0x7F, position high, position low, current, 0, 0, inputs]. Commands give no answer.
class SimZelV1JointModule : public SimNode {
public:
    static constexpr std::uint16_t zeroPosition = 0x7D00;

    explicit SimZelV1JointModule(int canId, std::uint16_t rawPosition = zeroPosition)
        : canId_(canId), raw_(rawPosition)
    {
    }

    void OnFrame(const Hardware::CanFrame& frame, Clock::MonotonicTime now) override;

    int CanId() const { return canId_; }

    // Test hooks. Injected error bits stay until the next reset command.
    void InjectErrorBits(std::uint8_t bits);
    void SetInputs(std::uint8_t inputs);
    void SetCurrentRaw(std::uint8_t raw);
    void GoSilent(bool silent); // hears frames, answers none
    void SetRawPosition(std::uint16_t raw);

    // What the module was told, and what it answered.
    std::uint16_t RawPosition() const;
    std::uint8_t Outputs() const;
    std::uint8_t VelocityByte() const;
    bool Enabled() const;
    int ZeroCount() const;
    std::vector<std::uint8_t> Commands() const; // second byte of each command frame, in order
    // Frame counter of the last position frame heard; -1 before the first.
    int LastCounter() const;
    Hardware::CanFrame LastReply() const;
    int ReplyCount() const;
    // Waits until a position frame with this counter has been heard (and answered unless silent).
    bool WaitForCounter(int counter, std::chrono::milliseconds timeout) const;

private:
    Hardware::CanFrame replyLocked() const;

    const int canId_;
    std::uint16_t raw_;
    std::uint8_t outputs_ = 0;
    std::uint8_t velocityByte_ = 0;
    std::uint8_t latchedErrors_ = 0;
    std::uint8_t inputs_ = 0;
    std::uint8_t current_ = 0;
    bool enabled_ = false;
    bool silent_ = false;
    int zeroCount_ = 0;
    int lastCounter_ = -1;
    int replyCount_ = 0;
    Hardware::CanFrame lastReply_{};
    std::vector<std::uint8_t> commands_;
    mutable std::condition_variable heard_;
};

} // namespace Sim
