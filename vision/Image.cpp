/*
 * Turns raw pixel data into two transport forms: a JPEG behind two zero bytes, or a marked,
 * optionally gzipped payload as base64 text. The ImageDataToCloud variants check the data length
 * and pass through ImageDataToJPEG to CompressJpeg, while ImageDataToKVTGrayScale goes through
 * GZipBound and CompressDataGZip to EncodeDataB64. Both paths clear the output first and leave it
 * empty when compression fails, so callers detect failure by an empty vector. CheckFrameLength
 * stands apart: it throws when a frame is too short for its dimensions.
 */
#include "vision/Image.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <jpeglib.h>
#include <zlib.h>

#include "foundation/LogSingleton.h"
#include "foundation/cencode.h"

namespace Imaging {

namespace {

// The JPEG library's default error handler ends the process; this one returns to the caller.
struct JpegErrorManager {
    // Must stay the first member: the library knows only this part, and JpegErrorExit casts its
    // address back to the whole structure.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// The library requires that this handler does not return. The message is formatted before the
// jump, while the compressor still holds the error's details.
void JpegErrorExit(j_common_ptr cinfo)
{
    JpegErrorManager* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    std::longjmp(manager->jump, 1);
}

// Warnings (corrupt-data notes of the decoder side) are not ours to print.
void JpegOutputMessage(j_common_ptr) {}

// Kept free of C++ objects with destructors: the error path leaves the library by longjmp.
// On failure *buffer may hold the library's buffer; the caller frees it.
bool CompressJpeg(JSAMPROW* rows, JDIMENSION width, JDIMENSION height, J_COLOR_SPACE colorSpace, int components,
                  unsigned char** buffer, unsigned long* size, char* message, std::size_t messageSize)
{
    jpeg_compress_struct cinfo;
    JpegErrorManager error;
    // Zeroed so that the error path can destroy the structure even if creating it fails.
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = JpegErrorExit;
    error.pub.output_message = JpegOutputMessage;
    error.message[0] = '\0';
    // Set before the first library call that can fail. It yields 0 on the direct pass and 1 when
    // JpegErrorExit jumps back here.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        std::snprintf(message, messageSize, "%s", error.message);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    // Colour space and component count must be set before jpeg_set_defaults, which derives the
    // file's colour space from them.
    cinfo.in_color_space = colorSpace;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    JDIMENSION written = 0;
    while (written < height) {
        // The library may take fewer rows than offered, so the loop continues from the rows
        // already written.
        const JDIMENSION n = jpeg_write_scanlines(&cinfo, rows + written, height - written);
        if (n == 0) {
            break;
        }
        written += n;
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return written == height;
}

// The step picks the table because the same zlib code means different things in each:
// Z_STREAM_ERROR is a bad parameter at init but a broken state later. Codes without a text are not
// logged.
void LogGZipFailure(const char* step, int result)
{
    const char* text = nullptr;
    if (std::strcmp(step, "init") == 0) {
        switch (result) {
        case Z_VERSION_ERROR: text = "Could not compress image: incompatible library version"; break;
        case Z_MEM_ERROR: text = "Could not compress image: not enough memory"; break;
        case Z_STREAM_ERROR: text = "Could not compress image: invalid parameter"; break;
        default: break;
        }
    } else {
        switch (result) {
        case Z_BUF_ERROR: text = "Could not compress image: buffer error"; break;
        case Z_STREAM_ERROR: text = "Could not compress image: inconsistent stream state"; break;
        // After Z_FINISH this means the output space ran out before the stream was complete.
        case Z_OK: text = "Could not compress image: not done yet"; break;
        default: break;
        }
    }
    if (text != nullptr) {
        LogSingleton::instance().addError(text);
    }
}

int InitGZip(z_stream& stream)
{
    // Null allocator fields make zlib use its own default allocation.
    std::memset(&stream, 0, sizeof stream);
    // Default level, deflate, 32 KiB window with the gzip wrapper (15 + 16), memory level 8.
    return deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
}

} // namespace

Image::Image(std::uint32_t w, std::uint32_t h)
    : width(w), height(h), creationTime(static_cast<std::int32_t>(std::time(nullptr)))
{
}

// For 800x600 at 2 bytes a pixel 960000 bytes are needed, so 959999 throws and a longer buffer
// passes.
void Image::CheckFrameLength(std::size_t size, std::uint32_t w, std::uint32_t h, std::uint64_t bytesPerPixel)
{
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), &needed) ||
        __builtin_mul_overflow(needed, bytesPerPixel, &needed)) {
        // A product beyond 64 bits becomes the largest value, so the length check fails instead of
        // passing on a wrapped small number.
        needed = UINT64_MAX;
    }
    if (needed > size) {
        char text[128];
        std::snprintf(text, sizeof text, "invalid image data length (%llu < %llu)",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed));
        throw std::invalid_argument(text);
    }
}

// Appends to out, so bytes already there stay in front of the JPEG. The pixel length is not known
// here: the caller must ensure width * height * components bytes, as ImageDataToCloud does.
bool Image::ImageDataToJPEG(const unsigned char* pixels, std::vector<unsigned char>& out, JpegColorSpace colorSpace,
                            int components) const
{
    if (pixels == nullptr && static_cast<std::uint64_t>(width) * height > 0) {
        LogSingleton::instance().addError("Could not encode JPEG: no pixel data");
        return false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
    std::vector<JSAMPROW> rows(height);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The library takes non-const row pointers but only reads them when compressing. For RGB
        // at width 800, row 2 starts at byte 4800.
        rows[i] = const_cast<JSAMPROW>(pixels + i * rowBytes);
    }
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    char message[JMSG_LENGTH_MAX];
    const bool ok = CompressJpeg(rows.data(), width, height, static_cast<J_COLOR_SPACE>(colorSpace), components,
                                 &buffer, &size, message, sizeof message);
    if (ok && buffer != nullptr) {
        out.insert(out.end(), buffer, buffer + size);
    } else {
        LogSingleton::instance().addFormat("Could not encode JPEG: %s", ok ? "no output" : message);
    }
    // The library allocated this buffer with malloc. It is freed on success and failure alike, and
    // a null pointer does no harm.
    std::free(buffer);
    return ok && size > 0;
}

// Surplus pixel data is ignored. The two zero bytes go in before the JPEG is appended, and a
// failed encoding removes them again, so out never holds a bare prefix.
void Image::ImageDataToCloud(const unsigned char* pixels, std::size_t size, std::vector<unsigned char>& out,
                             JpegColorSpace colorSpace, int components) const
{
    out.clear();
    const std::uint64_t needed = static_cast<std::uint64_t>(width) * height * static_cast<std::uint64_t>(components);
    if (size < needed) {
        LogSingleton::instance().addError("Could not encode JPEG: pixel data too short");
        return;
    }
    out.push_back(0x00);
    out.push_back(0x00);
    if (!ImageDataToJPEG(pixels, out, colorSpace, components)) {
        out.clear();
    }
}

void Image::ImageDataToCloudGrayScale(const unsigned char* pixels, std::size_t size,
                                      std::vector<unsigned char>& out) const
{
    ImageDataToCloud(pixels, size, out, JpegGrayScale, 1);
}

void Image::ImageDataToCloudRGB24(const unsigned char* pixels, std::size_t size, std::vector<unsigned char>& out) const
{
    ImageDataToCloud(pixels, size, out, JpegRGB, 3);
}

// Expects three full bytes a pixel, 1440000 for 800x600; YUYV data with its 2 bytes a pixel is too
// short and gives an empty result.
void Image::ImageDataToCloudYCbCr(const unsigned char* pixels, std::size_t size, std::vector<unsigned char>& out) const
{
    ImageDataToCloud(pixels, size, out, JpegYCbCr, 3);
}

// Uses the same InitGZip settings as CompressDataGZip, without which the bound would not hold for
// its output. A result of 0 means failure.
std::size_t Image::GZipBound(std::size_t inSize)
{
    z_stream stream;
    const int result = InitGZip(stream);
    if (result != Z_OK) {
        LogGZipFailure("init", result);
        return 0;
    }
    const std::size_t bound = deflateBound(&stream, static_cast<uLong>(inSize));
    deflateEnd(&stream);
    return bound;
}

// Zero can stand for failure because even empty input yields a gzip header and trailer.
std::size_t Image::CompressDataGZip(const unsigned char* in, std::size_t inSize, unsigned char* out,
                                    std::size_t outSize)
{
    // One call over the whole input: zlib counts in unsigned int.
    if (inSize > UINT_MAX || outSize > UINT_MAX || out == nullptr || (in == nullptr && inSize > 0)) {
        LogGZipFailure("deflate", Z_BUF_ERROR);
        return 0;
    }
    z_stream stream;
    int result = InitGZip(stream);
    if (result != Z_OK) {
        LogGZipFailure("init", result);
        deflateEnd(&stream);
        return 0;
    }
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(inSize);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(outSize);
    result = deflate(&stream, Z_FINISH);
    // Read before deflateEnd releases the stream.
    const std::size_t written = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        LogGZipFailure("deflate", result);
        return 0;
    }
    return written;
}

std::size_t Image::EncodeDataB64(const unsigned char* in, std::size_t length, std::vector<char>& out)
{
    // Four characters for each started group of three bytes, plus the terminator: 4 input bytes
    // give 6 / 3 * 4 + 1 = 9.
    out.assign((length + 2) / 3 * 4 + 1, '\0');
    base64_encoder_state state;
    base64_init_encodestate(&state);
    // The block encoder counts in int: whole groups of 3 bytes at a time.
    constexpr std::size_t chunk = 3 * 4 * 4096;
    std::size_t written = 0;
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(chunk, length - done);
        written += static_cast<std::size_t>(base64_encode_block(reinterpret_cast<const char*>(in) + done,
                                                                static_cast<int>(piece), &out[written], &state));
        done += piece;
    }
    // Writes what the encoder still holds from the last incomplete group, with its padding.
    written += static_cast<std::size_t>(base64_encode_blockend(&out[written], &state));
    out[written] = '\0';
    out.resize(written + 1);
    // The count includes the terminating zero, as does the size of out.
    return written + 1;
}

// The marker byte is encoded together with the payload, so a reader has to decode the base64
// before it can tell gzipped from raw data. Uncompressed, a 2-byte payload becomes 3 bytes, then 4
// characters and a terminator.
void Image::ImageDataToKVTGrayScale(const unsigned char* payload, std::size_t size, std::vector<char>& out,
                                    bool compress)
{
    out.clear();
    std::vector<unsigned char> data;
    if (compress) {
        // Sized by the library's own bound, so small and noisy pictures always fit.
        const std::size_t bound = GZipBound(size);
        if (bound == 0) {
            return;
        }
        data.assign(1 + bound, 0);
        data[0] = markerGrayGZip;
        const std::size_t n = CompressDataGZip(payload, size, data.data() + 1, bound);
        if (n == 0) {
            return;
        }
        // Cuts off the unused part of the bound, which would otherwise be encoded as trailing
        // zeros.
        data.resize(1 + n);
    } else {
        data.reserve(1 + size);
        data.push_back(markerGrayRaw);
        data.insert(data.end(), payload, payload + size);
    }
    EncodeDataB64(data.data(), data.size(), out);
}

} // namespace Imaging
