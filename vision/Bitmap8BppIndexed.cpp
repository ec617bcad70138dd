/*
 * Parses an uncompressed 8-bit BMP held in memory and turns its pixels to gray for two encoders.
 * The header is checked before the Image base gets its size; the constructor then checks palette
 * and pixel extents before it copies either. Pixels stay palette indices until GrayBytes looks up
 * each one, so both encoders start from the same gray values.
 */
#include "vision/Bitmap8BppIndexed.h"

#include <stdexcept>

namespace Imaging {

namespace {

// The header fields that give the picture's size; read before the base is built.
struct BmpHead {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

BmpHead CheckHead(const unsigned char* data, std::size_t size)
{
    if (data == nullptr || size < 2 || data[0] != 'B' || data[1] != 'M') {
        throw std::invalid_argument("invalid file type");
    }
    // The length test comes first, so the size field at offset 2 is not read from shorter input.
    // Bytes beyond the declared size are accepted.
    if (size < Bitmap8BppIndexed::headerSize || Bitmap8BppIndexed::Read4Byte(data, 2) > size) {
        throw std::invalid_argument("invalid file size");
    }
    BmpHead head;
    head.width = Bitmap8BppIndexed::Read4Byte(data, 18);
    // Read as unsigned: the negative height of a top-down BMP becomes a huge row count, which the
    // extent check in the constructor rejects for any input of ordinary size.
    head.height = Bitmap8BppIndexed::Read4Byte(data, 22);
    return head;
}

} // namespace

std::uint16_t Bitmap8BppIndexed::Read2Byte(const unsigned char* data, std::size_t offset)
{
    return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

std::uint32_t Bitmap8BppIndexed::Read4Byte(const unsigned char* data, std::size_t offset)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 128 or more would not
    // fit after the shift by 24.
    return static_cast<std::uint32_t>(data[offset]) | (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(data[offset + 2]) << 16) | (static_cast<std::uint32_t>(data[offset + 3]) << 24);
}

Bitmap8BppIndexed::Bitmap8BppIndexed(const unsigned char* data, std::size_t size)
    : Image(CheckHead(data, size).width, CheckHead(data, size).height)
{
    const std::uint32_t pixelOffset = Read4Byte(data, 10);
    const std::uint16_t bitsPerPixel = Read2Byte(data, 28);
    const std::uint32_t compression = Read4Byte(data, 30);
    const std::uint32_t colorsUsed = Read4Byte(data, 46);
    // Must precede the extent check, where a height of 0 would make height - 1 wrap.
    if (width == 0 || height == 0) {
        throw std::invalid_argument("invalid image size");
    }
    if (bitsPerPixel != 8) {
        throw std::invalid_argument("bit depth not supported");
    }
    if (compression != 0) {
        throw std::invalid_argument("compression not supported");
    }
    // Network input: the palette and every padded row must lie within the data, and their sizes
    // must be computed without overflow.
    const std::uint64_t colors = colorsUsed == 0 ? paletteEntries : colorsUsed;
    if (colors > paletteEntries || headerSize + 4 * colors > size) {
        throw std::invalid_argument("invalid file size");
    }
    // Rows are padded to a multiple of 4 bytes in the file.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) + 3) / 4 * 4;
    std::uint64_t area = 0;
    std::uint64_t end = 0;
    std::uint64_t count = 0;
    // The last row may lack its padding. Width 5, height 3 and pixel offset 1078 give stride 8 and
    // an end of 8 * 2 + 5 + 1078 = 1099.
    if (__builtin_mul_overflow(stride, static_cast<std::uint64_t>(height - 1), &area) ||
        __builtin_add_overflow(area, static_cast<std::uint64_t>(width), &area) ||
        __builtin_add_overflow(area, static_cast<std::uint64_t>(pixelOffset), &end) || end > size ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), &count)) {
        throw std::invalid_argument("invalid file size");
    }
    for (std::size_t i = 0; i < 4 * colors; ++i) {
        palette[i] = data[headerSize + i];
    }
    // The count cannot exceed the data size after the check above, so a forged header cannot force
    // a huge allocation.
    pixels.resize(static_cast<std::size_t>(count));
    // Drops the padding but keeps the file's row order, without flipping.
    for (std::uint64_t r = 0; r < height; ++r) {
        const unsigned char* row = data + pixelOffset + r * stride;
        std::copy(row, row + width, pixels.begin() + static_cast<std::ptrdiff_t>(r * width));
    }
}

unsigned char Bitmap8BppIndexed::Gray(std::size_t pixel) const
{
    const unsigned char* entry = &palette[4 * static_cast<std::size_t>(pixels[pixel])];
    const unsigned blue = entry[0];
    const unsigned green = entry[1];
    const unsigned red = entry[2];
    // The weights add up to 256 and 128 rounds: white gives (65280 + 128) >> 8 = 255, pure red 77.
    return static_cast<unsigned char>((77 * red + 150 * green + 29 * blue + 128) >> 8);
}

std::vector<unsigned char> Bitmap8BppIndexed::GrayBytes(std::size_t head) const
{
    std::vector<unsigned char> bytes(head + pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        bytes[head + i] = Gray(i);
    }
    return bytes;
}

void Bitmap8BppIndexed::EncodeKVT(std::vector<char>& out, bool compress) const
{
    std::vector<unsigned char> payload = GrayBytes(kvtHeadSize);
    // Width, height and the width a second time, as the clients read it.
    const std::uint32_t head[3] = {width, height, width};
    // Low byte first: a width of 640 is written as 128, 2, 0, 0.
    for (int f = 0; f < 3; ++f) {
        for (int b = 0; b < 4; ++b) {
            payload[static_cast<std::size_t>(4 * f + b)] = static_cast<unsigned char>(head[f] >> (8 * b));
        }
    }
    ImageDataToKVTGrayScale(payload.data(), payload.size(), out, compress);
}

void Bitmap8BppIndexed::EncodeCloud(std::vector<unsigned char>& out) const
{
    const std::vector<unsigned char> gray = GrayBytes(0);
    ImageDataToCloudGrayScale(gray.data(), gray.size(), out);
}

} // namespace Imaging
