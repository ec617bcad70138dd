// A colour camera picture of three bytes a pixel (red, green, blue), made from a packed RGB frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vision/Image.h"

namespace Imaging {

struct ColorRGB24 {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
};
static_assert(sizeof(ColorRGB24) == 3, "pixels are handed to the encoder as packed bytes");

class ImageRGB24 : public Image {
public:
    // Throws std::invalid_argument "invalid image data length (<size> < <3 x width x height>)"
    // when the frame is too short; bytes beyond the picture are ignored.
    ImageRGB24(const unsigned char* data, std::size_t size, std::uint32_t width, std::uint32_t height);

    // A JPEG in Base64; the compress flag has no effect.
    void EncodeKVT(std::vector<char>& out, bool compress) const override;
    void EncodeCloud(std::vector<unsigned char>& out) const override;

    std::vector<ColorRGB24> pixels;
};

} // namespace Imaging
