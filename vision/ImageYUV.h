// A colour camera picture of three bytes a pixel (Y, U, V), made from a packed 4:2:2 frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vision/Image.h"

namespace Imaging {

struct ColorYUV {
    unsigned char y;
    unsigned char u;
    unsigned char v;
};
static_assert(sizeof(ColorYUV) == 3, "pixels are handed to the encoder as packed bytes");

class ImageYUV : public Image {
public:
    // A frame of 2 bytes a pixel in groups Y0 U Y1 V. Throws std::invalid_argument
    // "invalid image data length (<size> < <2 x width x height>)" when it is too short. Filling
    // stops at width x height pixels, also when the count is odd.
    ImageYUV(const unsigned char* data, std::size_t size, std::uint32_t width, std::uint32_t height);

    // A JPEG in Base64 (Y, U, V taken as Y, Cb, Cr); the compress flag has no effect.
    void EncodeKVT(std::vector<char>& out, bool compress) const override;
    void EncodeCloud(std::vector<unsigned char>& out) const override;

    std::vector<ColorYUV> pixels;
};

} // namespace Imaging
