// The one classic CAN frame as it travels through a bus socket: 16 bytes, the SocketCAN layout.
#pragma once

#include <cstdint>

namespace Hardware {

// Flag bits of the identifier word, as SocketCAN sets them.
constexpr std::uint32_t canExtendedFlag = 0x80000000u; // 29-bit identifier
constexpr std::uint32_t canRemoteFlag = 0x40000000u;   // remote transmission request
constexpr std::uint32_t canErrorFlag = 0x20000000u;    // error frame of the controller
constexpr std::uint32_t canStandardMask = 0x000007FFu;
constexpr std::uint32_t canExtendedMask = 0x1FFFFFFFu;
constexpr int canMaxLength = 8;

// Same bytes as the kernel's struct can_frame, so one read or write moves one frame on either bus.
struct CanFrame {
    std::uint32_t id = 0;  // identifier with the flag bits above
    std::uint8_t length = 0;
    std::uint8_t pad = 0;
    std::uint8_t reserved0 = 0;
    std::uint8_t reserved1 = 0;
    alignas(8) std::uint8_t data[canMaxLength] = {};
};
static_assert(sizeof(CanFrame) == 16, "a bus datagram is exactly one 16-byte CAN frame");

} // namespace Hardware
