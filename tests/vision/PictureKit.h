// Pictures built in the tests: 8-bit palette BMP files, and decoders of what the encoders give (zlib, libjpeg, Base64).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "foundation/Base64.h"

namespace PictureKit {

using Bytes = std::vector<unsigned char>;

inline void Put4(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    }
}

inline void Put2(Bytes& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

// An 8-bit palette BMP as cameras write it: 54 header bytes, the palette, then the rows, each
// padded to 4 bytes. Palette entry i is the gray 255 - i in its colour bytes and 0x5A in its fourth
// byte; pixel (r, c) is palette index (r * width + c) % colors.
struct Bmp {
    std::uint32_t width = 3;
    std::uint32_t height = 2;
    std::uint32_t colors = 16;       // entries written
    std::uint32_t colorsField = 16;  // the colours-used field (0 means 256)
    std::uint16_t bits = 8;
    std::uint32_t compression = 0;

    static unsigned char IndexAt(std::uint32_t r, std::uint32_t c, std::uint32_t width, std::uint32_t colors)
    {
        return static_cast<unsigned char>((r * width + c) % (colors == 0 ? 1 : colors));
    }
    static unsigned char GrayOf(unsigned char index) { return static_cast<unsigned char>(255 - index); }
    std::uint32_t Stride() const { return (width + 3) / 4 * 4; }
    std::uint32_t PixelOffset() const { return 54 + 4 * colors; }

    Bytes File() const
    {
        Bytes b(PixelOffset() + static_cast<std::size_t>(Stride()) * height, 0);
        b[0] = 'B';
        b[1] = 'M';
        Put4(b, 2, static_cast<std::uint32_t>(b.size()));
        Put4(b, 10, PixelOffset());
        Put4(b, 14, 40);
        Put4(b, 18, width);
        Put4(b, 22, height);
        Put2(b, 26, 1);
        Put2(b, 28, bits);
        Put4(b, 30, compression);
        Put4(b, 46, colorsField);
        for (std::uint32_t i = 0; i < colors; ++i) {
            const unsigned char g = GrayOf(static_cast<unsigned char>(i));
            b[54 + 4 * i] = g;
            b[54 + 4 * i + 1] = g;
            b[54 + 4 * i + 2] = g;
            b[54 + 4 * i + 3] = 0x5A;
        }
        for (std::uint32_t r = 0; r < height; ++r) {
            for (std::uint32_t c = 0; c < width; ++c) {
                b[PixelOffset() + r * Stride() + c] = IndexAt(r, c, width, colors);
            }
            // The padding holds a value no pixel has, so reading it shows.
            for (std::uint32_t c = width; c < Stride(); ++c) {
                b[PixelOffset() + r * Stride() + c] = 0xEE;
            }
        }
        return b;
    }
};

// The text of an encoder's output vector: everything before its one trailing zero byte.
inline std::string TextOf(const std::vector<char>& out)
{
    if (out.empty() || out.back() != '\0') {
        throw std::runtime_error("encoded text does not end with its zero byte");
    }
    return std::string(out.begin(), out.end() - 1);
}

inline Bytes Inflate(const unsigned char* data, std::size_t size)
{
    z_stream s;
    std::memset(&s, 0, sizeof s);
    if (inflateInit2(&s, 15 + 16) != Z_OK) {  // gzip wrapper only
        throw std::runtime_error("inflateInit2");
    }
    Bytes out;
    unsigned char buffer[65536];
    s.next_in = const_cast<unsigned char*>(data);
    s.avail_in = static_cast<uInt>(size);
    int r = Z_OK;
    while (r == Z_OK) {
        s.next_out = buffer;
        s.avail_out = sizeof buffer;
        r = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
    }
    const bool ended = r == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    if (!ended) {
        throw std::runtime_error("not one complete gzip stream");
    }
    return out;
}

struct Decoded {
    unsigned width = 0;
    unsigned height = 0;
    int components = 0;
    J_COLOR_SPACE fileColorSpace = JCS_UNKNOWN;
    Bytes pixels;  // in the colour space asked for
};

struct DecodeError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

inline void DecodeErrorExit(j_common_ptr c)
{
    std::longjmp(reinterpret_cast<DecodeError*>(c->err)->jump, 1);
}

// Decodes a JPEG file with libjpeg; outSpace JCS_UNKNOWN keeps the library's default output.
inline bool DecodeJpeg(const Bytes& file, Decoded& out, J_COLOR_SPACE outSpace = JCS_UNKNOWN)
{
    jpeg_decompress_struct c;
    DecodeError e;
    c.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = DecodeErrorExit;
    if (setjmp(e.jump) != 0) {
        jpeg_destroy_decompress(&c);
        return false;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&c, TRUE);
    out.fileColorSpace = c.jpeg_color_space;
    if (outSpace != JCS_UNKNOWN) {
        c.out_color_space = outSpace;
    }
    jpeg_start_decompress(&c);
    out.width = c.output_width;
    out.height = c.output_height;
    out.components = c.output_components;
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * static_cast<std::size_t>(out.components), 0);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(c.output_scanline) * out.width *
                                               static_cast<std::size_t>(out.components);
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return true;
}

} // namespace PictureKit
