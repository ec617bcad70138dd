// Little-endian fields of CANopen frames, read and written without sign or promotion surprises.
#pragma once

#include <cstdint>
#include <cstring>

namespace Hardware {

// CANopen node IDs; 0 addresses all nodes in NMT only.
constexpr int canopenFirstNode = 1;
constexpr int canopenLastNode = 127;
// This is the gate before a node number is used as an index into the node table: 0 and 128 are
// refused, 1 and 127 pass.
inline bool IsCANopenNode(int nodeId) { return nodeId >= canopenFirstNode && nodeId <= canopenLastNode; }

inline std::uint16_t ReadU16LE(const unsigned char* p)
{
    // The high byte is widened to unsigned before the shift, so bytes 34 12 give 0x1234 on a host
    // of either byte order.
    return static_cast<std::uint16_t>(p[0] | (static_cast<unsigned>(p[1]) << 8));
}

inline std::int16_t ReadS16LE(const unsigned char* p)
{
    const std::uint16_t u = ReadU16LE(p);
    std::int16_t s;
    // Copying the bits keeps the two's complement value without a narrowing conversion: FE FF
    // reads as 0xFFFE and becomes -2.
    std::memcpy(&s, &u, sizeof s);
    return s;
}

inline std::uint32_t ReadU32LE(const unsigned char* p)
{
    // Each byte becomes 32 bits wide before its shift; a plain int would overflow for a top byte
    // of 0x80 or more.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::int32_t ReadS32LE(const unsigned char* p)
{
    const std::uint32_t u = ReadU32LE(p);
    std::int32_t s;
    std::memcpy(&s, &u, sizeof s);
    return s;
}

inline void WriteU32LE(unsigned char* p, std::uint32_t value)
{
    // Each cast keeps the low 8 bits of what the shift leaves, so 0x12345678 is written as 78 56
    // 34 12.
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

} // namespace Hardware
