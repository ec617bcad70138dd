/*
 * Unpacks a 4:2:2 frame into one Y, U, V triple per pixel, so that the shared encoders of Image
 * can read the pixel vector as packed three-byte rows.
 */
#include "vision/ImageYUV.h"

#include <stdexcept>

namespace Imaging {

ImageYUV::ImageYUV(const unsigned char* data, std::size_t size, std::uint32_t w, std::uint32_t h) : Image(w, h)
{
    CheckFrameLength(size, w, h, 2);
    const std::size_t count = static_cast<std::size_t>(w) * h;
    pixels.reserve(count);
    // Each group of 4 bytes gives two pixels with the same U and V. With 3 pixels in 6 bytes, the
    // group at 0 fills pixels 0 and 1; at 4 only bytes 4 and 5 are left, which is accepted because
    // just one pixel is missing, and its V becomes 0.
    for (std::size_t at = 0; pixels.size() < count; at += 4) {
        if (at + 4 > size && !(at + 2 <= size && pixels.size() + 1 == count)) {
            throw std::invalid_argument("invalid image data length while parsing");
        }
        const unsigned char u = data[at + 1];
        // An odd pixel count ends on the first half of a group, whose V byte may be absent.
        const unsigned char v = at + 3 < size ? data[at + 3] : 0;
        pixels.push_back(ColorYUV{data[at], u, v});
        if (pixels.size() < count) {
            pixels.push_back(ColorYUV{data[at + 2], u, v});
        }
    }
}

void ImageYUV::EncodeKVT(std::vector<char>& out, bool /*compress*/) const
{
    out.clear();
    std::vector<unsigned char> jpeg;
    if (ImageDataToJPEG(reinterpret_cast<const unsigned char*>(pixels.data()), jpeg, JpegYCbCr, 3)) {
        EncodeDataB64(jpeg.data(), jpeg.size(), out);
    }
}

void ImageYUV::EncodeCloud(std::vector<unsigned char>& out) const
{
    ImageDataToCloudYCbCr(reinterpret_cast<const unsigned char*>(pixels.data()), 3 * pixels.size(), out);
}

} // namespace Imaging
