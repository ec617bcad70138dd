/*
 * Turns a packed RGB frame into pixel structs and encodes them again as JPEG. Because ColorRGB24
 * is exactly three bytes, the vector can be handed to the shared encoders of Image as one byte
 * array without a copy.
 */
#include "vision/ImageRGB24.h"

namespace Imaging {

ImageRGB24::ImageRGB24(const unsigned char* data, std::size_t size, std::uint32_t w, std::uint32_t h) : Image(w, h)
{
    // Must precede the loop, which reads data up to index 3 x count - 1 without a check of its
    // own.
    CheckFrameLength(size, w, h, 3);
    const std::size_t count = static_cast<std::size_t>(w) * h;
    pixels.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        pixels[i] = ColorRGB24{data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    }
}

void ImageRGB24::EncodeKVT(std::vector<char>& out, bool /*compress*/) const
{
    out.clear();
    std::vector<unsigned char> jpeg;
    if (ImageDataToJPEG(reinterpret_cast<const unsigned char*>(pixels.data()), jpeg, JpegRGB, 3)) {
        EncodeDataB64(jpeg.data(), jpeg.size(), out);
    }
}

void ImageRGB24::EncodeCloud(std::vector<unsigned char>& out) const
{
    ImageDataToCloudRGB24(reinterpret_cast<const unsigned char*>(pixels.data()), 3 * pixels.size(), out);
}

} // namespace Imaging
