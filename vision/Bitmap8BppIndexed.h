// A gray camera picture read from an 8-bit palette BMP file (as smart cameras send it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vision/Image.h"

namespace Imaging {

class Bitmap8BppIndexed : public Image {
public:
    static constexpr std::size_t paletteEntries = 256;
    static constexpr std::size_t headerSize = 54;  // file header 14 bytes, information header 40
    static constexpr std::size_t kvtHeadSize = 12;

    // Reads a BMP file in memory. Throws std::invalid_argument with "invalid file type",
    // "invalid file size" (also for a palette or pixel area beyond the data, a colour count above
    // 256 or a size that does not fit the machine's numbers), "invalid image size", "bit depth not
    // supported" or "compression not supported".
    Bitmap8BppIndexed(const unsigned char* data, std::size_t size);

    void EncodeKVT(std::vector<char>& out, bool compress) const override;
    void EncodeCloud(std::vector<unsigned char>& out) const override;

    // Little-endian header fields; the caller has checked that they lie within the data.
    static std::uint16_t Read2Byte(const unsigned char* data, std::size_t offset);
    static std::uint32_t Read4Byte(const unsigned char* data, std::size_t offset);

    // The gray value of a pixel: the luminance of its palette entry's colour bytes, so a gray
    // palette gives its own value whatever the entry's reserved fourth byte holds.
    unsigned char Gray(std::size_t pixel) const;

    // Entries as the file stores them: blue, green, red, reserved; absent entries stay zero.
    std::array<unsigned char, 4 * paletteEntries> palette{};
    // width x height palette indices, rows in file order.
    std::vector<unsigned char> pixels;

private:
    std::vector<unsigned char> GrayBytes(std::size_t head) const;
};

} // namespace Imaging
