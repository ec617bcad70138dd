// How controller values become register words and back: scaling, two's complement, 32-bit pairs and bit fields.
#pragma once

#include <cmath>
#include <cstdint>

namespace Modbus {
namespace Values {

// The value times k toward zero, as an integer; a value that is not a finite number gives 0 and
// one beyond 64 bits is cut to that range, so no conversion is undefined.
inline std::int64_t Scaled(double value, double k)
{
    // Values kept as floats (100.1 as 100.0999985) read back as the integer they were written as: a
    // product that falls short of an integer by no more than float rounding counts as that integer.
    const double product = value * k;
    const double v = std::trunc(product + std::copysign(std::fabs(product) * 5e-7, product));
    if (!std::isfinite(v)) {
        return 0;
    }
    if (v >= 9.2e18) {
        return INT64_MAX;
    }
    if (v <= -9.2e18) {
        return INT64_MIN;
    }
    return static_cast<std::int64_t>(v);
}

// Signed: the low 16 bits of the two's complement.
inline uint16_t Signed16(double value, double k = 1.0)
{
    return static_cast<uint16_t>(static_cast<std::uint64_t>(Scaled(value, k)) & 0xFFFFu);
}

// Unsigned: negative values give 0, else the low 16 bits.
inline uint16_t Unsigned16(double value, double k = 1.0)
{
    const std::int64_t v = Scaled(value, k);
    return v < 0 ? 0 : static_cast<uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFFu);
}

// A 32-bit value: low word first.
inline void Put32(uint16_t* registers, double value, double k)
{
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(Scaled(value, k)) & 0xFFFFFFFFu);
    registers[0] = static_cast<uint16_t>(bits & 0xFFFFu);
    registers[1] = static_cast<uint16_t>(bits >> 16);
}

inline std::int32_t Get32(const uint16_t* registers)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(registers[0]) |
                                     (static_cast<std::uint32_t>(registers[1]) << 16));
}

// To the nearest integer, halves away from zero.
inline double Rounded(double value)
{
    return std::round(value);
}

// Packs count flags into registers, 16 a register, bit j of register k being flag 16k + j.
inline void PackBits(uint16_t* registers, const bool* flags, int count)
{
    for (int k = 0; k * 16 < count; ++k) {
        uint16_t word = 0;
        for (int j = 0; j < 16 && 16 * k + j < count; ++j) {
            if (flags[16 * k + j]) {
                word = static_cast<uint16_t>(word | (1u << j));
            }
        }
        registers[k] = word;
    }
}

} // namespace Values
} // namespace Modbus
