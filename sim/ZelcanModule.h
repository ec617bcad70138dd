// A simulated first-generation joint module: takes position and command frames on its identifier, answers on the next.
#pragma once

#include "hardware/CanFrame.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Sim {

class VirtualCanPeer;

// Frame in, state, reply out. The module follows the commanded position at once while its motor is
// enabled; it starts disabled at raw position 0x7D00. Hooks let a test inject what a real module
// reports: error bits (held until a reset command), inputs, current, silence.
class ZelcanModule {
public:
    static constexpr std::uint16_t zeroPosition = 0x7D00;

    explicit ZelcanModule(std::uint8_t canId, std::uint16_t rawPosition = zeroPosition);
    ~ZelcanModule();
    ZelcanModule(const ZelcanModule&) = delete;
    ZelcanModule& operator=(const ZelcanModule&) = delete;

    // One frame heard on the bus; the replies it causes (none for frames of other identifiers).
    std::vector<Hardware::CanFrame> Handle(const Hardware::CanFrame& frame);
    // The reply the module sends now: [err, 0x7F, pos_hi, pos_lo, current, 0, 0, inputs].
    Hardware::CanFrame Reply() const;

    // Joins the virtual bus at endpoint and answers there until destroyed.
    void Attach(const std::string& endpoint);

    // ---- hooks ----
    void InjectErrors(std::uint8_t bits); // ORed into the held error bits
    void SetInputs(std::uint8_t inputs);
    void SetCurrent(std::uint8_t raw);
    void SetSilent(bool silent); // no replies while set
    void SetRawPosition(std::uint16_t raw);

    // ---- what the module holds ----
    std::uint8_t CanId() const { return canId_; }
    std::uint16_t RawPosition() const;
    std::uint8_t Outputs() const;
    bool Enabled() const;
    std::uint8_t ErrorBits() const; // as replied: held bits, plus "motor not enabled"
    int LastFrameCounter() const;   // -1 before the first position frame
    int PositionFrames() const;
    std::vector<std::uint8_t> Commands() const; // command codes heard, in order

private:
    Hardware::CanFrame ReplyLocked() const;

    const std::uint8_t canId_;
    mutable std::mutex mutex_;
    std::uint16_t rawPosition_;
    std::uint8_t outputs_ = 0;
    std::uint8_t heldErrors_ = 0;
    std::uint8_t inputs_ = 0;
    std::uint8_t current_ = 0;
    bool enabled_ = false;
    bool silent_ = false;
    int lastCounter_ = -1;
    int positionFrames_ = 0;
    std::vector<std::uint8_t> commands_;
    std::unique_ptr<VirtualCanPeer> peer_;
};

} // namespace Sim
