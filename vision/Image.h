// A camera picture that never changes after construction, with the encoders of its text-protocol and cloud forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Imaging {

// Colour spaces of the JPEG encoder, numbered as the JPEG library numbers them.
enum JpegColorSpace : int {
    JpegGrayScale = 1,  // one component
    JpegRGB = 2,        // red, green, blue
    JpegYCbCr = 3,      // Y, Cb, Cr, taken as they are
};

class Image {
public:
    // Marker bytes of the text-protocol form of a gray picture (the first byte before Base64).
    static constexpr unsigned char markerGrayRaw = 0x10;
    static constexpr unsigned char markerGrayGZip = 0x11;

    // A picture is held through shared pointers of its base, so the destructor is virtual.
    virtual ~Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // The text-protocol form: Base64 text followed by one zero byte (which counts in the size);
    // empty when the encoding failed.
    virtual void EncodeKVT(std::vector<char>& out, bool compress) const = 0;
    // The cloud form: two zero bytes and a JPEG file; empty when the encoding failed.
    virtual void EncodeCloud(std::vector<unsigned char>& out) const = 0;

    std::uint32_t GetWidth() const { return width; }
    std::uint32_t GetHeight() const { return height; }
    // Seconds since the epoch when the picture was made.
    std::int32_t GetCreationTime() const { return creationTime; }

    // ---- shared encoders; no state between calls, so any thread may call them ----
    // Appends a JPEG (quality 75) of width x height pixels, rows one after another, each
    // width x components bytes. False, with out unchanged and a log line, when the JPEG library
    // reports an error; the library never ends the process.
    bool ImageDataToJPEG(const unsigned char* pixels, std::vector<unsigned char>& out, JpegColorSpace colorSpace,
                         int components) const;
    // Empty out, two zero bytes, then the JPEG; out ends empty when the JPEG failed.
    void ImageDataToCloudGrayScale(const unsigned char* pixels, std::size_t size,
                                   std::vector<unsigned char>& out) const;
    void ImageDataToCloudRGB24(const unsigned char* pixels, std::size_t size, std::vector<unsigned char>& out) const;
    void ImageDataToCloudYCbCr(const unsigned char* pixels, std::size_t size, std::vector<unsigned char>& out) const;
    // The text form of a gray payload: marker 0x11 and its gzip stream, or 0x10 and the payload.
    static void ImageDataToKVTGrayScale(const unsigned char* payload, std::size_t size, std::vector<char>& out,
                                        bool compress);
    // One gzip compression into outSize bytes; the compressed length, 0 after a failure (logged).
    static std::size_t CompressDataGZip(const unsigned char* in, std::size_t inSize, unsigned char* out,
                                        std::size_t outSize);
    // The room that CompressDataGZip needs for any input of inSize bytes.
    static std::size_t GZipBound(std::size_t inSize);
    // Base64 of the input into out (resized), then a zero byte; the character count with the zero byte.
    static std::size_t EncodeDataB64(const unsigned char* in, std::size_t length, std::vector<char>& out);

protected:
    // Sets the size and the creation time from the system clock.
    Image(std::uint32_t width, std::uint32_t height);
    // Throws std::invalid_argument "invalid image data length (<size> < <needed>)" when a frame
    // of bytesPerPixel x width x height bytes does not fit into size.
    static void CheckFrameLength(std::size_t size, std::uint32_t width, std::uint32_t height,
                                 std::uint64_t bytesPerPixel);

    std::uint32_t width;
    std::uint32_t height;
    std::int32_t creationTime;

private:
    void ImageDataToCloud(const unsigned char* pixels, std::size_t size, std::vector<unsigned char>& out,
                          JpegColorSpace colorSpace, int components) const;
};

} // namespace Imaging
