// Pictures and their encodings: BMP files built here (palette, row padding, bounds), the gray text
// form through zlib and Base64, the colour and cloud forms through libjpeg, and failed encodings.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "support/LogCapture.h"
#include "tests/vision/PictureKit.h"
#include "vision/Bitmap8BppIndexed.h"
#include "vision/ImageRGB24.h"
#include "vision/ImageYUV.h"

namespace {

using PictureKit::Bmp;
using PictureKit::Bytes;

// Reads a little-endian number whatever the host's byte order: 40 01 00 00 gives 0x140, or 320.
// The casts come before the shifts so that a top byte of 0x80 or more does not shift into the sign
// of an int. The four bytes from at must exist.
std::uint32_t Get4(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The bytes of a text form, after Base64 by the foundation's decoder.
Bytes Decoded(const std::vector<char>& out)
{
    return Base64::Decode(PictureKit::TextOf(out));
}

// Turns the constructor's outcome into text, so one table can list refusals and acceptances alike.
// Only std::invalid_argument is caught; another exception type fails the test.
std::string Refusal(const Bytes& file)
{
    try {
        Imaging::Bitmap8BppIndexed picture(file.data(), file.size());
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

// The expected gray payload of a Bmp: head (width, height, width) and the gray of every pixel.
Bytes GrayPayload(const Bmp& bmp)
{
    // Twelve bytes of head, then one byte per pixel with no row padding: a 3 x 3 picture gives 12
    // + 9 = 21 bytes.
    Bytes p(12, 0);
    PictureKit::Put4(p, 0, bmp.width);
    PictureKit::Put4(p, 4, bmp.height);
    PictureKit::Put4(p, 8, bmp.width);
    for (std::uint32_t r = 0; r < bmp.height; ++r) {
        for (std::uint32_t c = 0; c < bmp.width; ++c) {
            // Computed from the kit's own pattern, not from the picture under test, so a wrong row
            // step or palette offset shows up as a difference.
            p.push_back(Bmp::GrayOf(Bmp::IndexAt(r, c, bmp.width, bmp.colors)));
        }
    }
    return p;
}

// BMP rows fill up to a multiple of four bytes, so widths 3, 4 and 5 take 4, 4 and 8 bytes per row
// in the file.
TEST(Bitmap, RowsArePaddedAndGrayComesFromTheColourBytes)
{
    // Widths 3 and 5 pad their rows, 4 does not; the palette's fourth bytes are 0x5A throughout.
    for (std::uint32_t width : {3u, 4u, 5u}) {
        Bmp bmp;
        bmp.width = width;
        bmp.height = 3;
        const Bytes file = bmp.File();
        Imaging::Bitmap8BppIndexed picture(file.data(), file.size());
        EXPECT_EQ(picture.GetWidth(), width);
        EXPECT_EQ(picture.GetHeight(), 3u);

        std::vector<char> out;
        // False asks for the uncompressed form, so the payload can be compared directly.
        picture.EncodeKVT(out, false);
        const Bytes bytes = Decoded(out);
        // One marker byte and twelve of head make 13. Width 5 gives 13 + 15 = 28; with the padding
        // left in it would be 37.
        ASSERT_EQ(bytes.size(), 13u + width * 3u) << width;
        EXPECT_EQ(bytes[0], 0x10);
        EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.end()), GrayPayload(bmp)) << width;
    }
}

// In a BMP header a colour count of 0 stands for the full palette of the bit depth, here 256
// entries. Taking it literally would leave the palette empty.
TEST(Bitmap, AColourCountOfZeroReadsAllTwoHundredFiftySixEntries)
{
    Bmp bmp;
    bmp.width = 16;
    bmp.height = 16;
    bmp.colors = 256;
    bmp.colorsField = 0;
    const Bytes file = bmp.File();
    Imaging::Bitmap8BppIndexed picture(file.data(), file.size());
    for (int i = 0; i < 256; ++i) {
        // Entries are four bytes apart, so i = 255 checks bytes 1020 and 1023, the far end of the
        // 1024-byte palette.
        EXPECT_EQ(picture.palette[4 * i], 255 - i) << i;
        EXPECT_EQ(picture.palette[4 * i + 3], 0x5A) << i;
    }
    std::vector<char> out;
    picture.EncodeKVT(out, false);
    const Bytes bytes = Decoded(out);
    // Stops here on an empty result, since begin() + 1 would then be undefined.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.end()), GrayPayload(bmp));
}

// One damaged file: change edits a valid one in place, and expected is the exact exception text or
// "accepted". As change is a plain function pointer, its lambdas cannot capture anything.
struct BmpCase {
    const char* name;
    void (*change)(Bytes& file);
    const char* expected;
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

class BmpInput : public ::testing::TestWithParam<BmpCase> {};

TEST_P(BmpInput, IsCheckedBeforeAnyByteIsRead)
{
    Bytes file = Bmp().File();
    // Each case starts from a fresh valid file, so its single change is the only reason for a
    // refusal.
    GetParam().change(file);
    EXPECT_EQ(Refusal(file), GetParam().expected);
}

// The size field sits at byte 2. Cases that shorten the data must set it as well, or the size
// check would refuse them first, often with the same message, and the intended check would go
// untested.
void SetFileSize(Bytes& f, std::uint32_t v) { PictureKit::Put4(f, 2, v); }

// Header fields by offset: 10 pixel offset, 18 width, 22 height, 28 bit depth, 30 compression, 46
// colour count; the palette starts at 54. Large values aim at 32-bit wrapping: 0x80000001 squared
// wraps to 1, 0xFFFFFFFF rounded up to a multiple of four wraps to 0, and 0xFFFFFFF0 plus 16 wraps
// to 0. Each would then look small enough. PaletteBeyondTheData leaves 100 bytes where 256 entries
// need 1024.
INSTANTIATE_TEST_SUITE_P(
    Bounds, BmpInput,
    ::testing::Values(
        BmpCase{"SecondByteNotM", [](Bytes& f) { f[1] = 'X'; }, "invalid file type"},
        BmpCase{"BeginsWithM", [](Bytes& f) { f[0] = 'M'; f[1] = 'B'; }, "invalid file type"},
        BmpCase{"OneByte", [](Bytes& f) { f.resize(1); }, "invalid file type"},
        BmpCase{"SizeFieldOneMoreThanTheData",
                [](Bytes& f) { SetFileSize(f, static_cast<std::uint32_t>(f.size() + 1)); }, "invalid file size"},
        BmpCase{"DataLongerThanTheSizeField", [](Bytes& f) { f.resize(f.size() + 100, 0); }, "accepted"},
        BmpCase{"ShorterThanTheHeaders",
                [](Bytes& f) { f.resize(40); SetFileSize(f, 40); }, "invalid file size"},
        BmpCase{"ColourCountAbove256", [](Bytes& f) { PictureKit::Put4(f, 46, 257); }, "invalid file size"},
        BmpCase{"PaletteBeyondTheData",
                [](Bytes& f) { PictureKit::Put4(f, 46, 0); f.resize(54 + 100); SetFileSize(f, 154); },
                "invalid file size"},
        BmpCase{"PixelAreaBeyondTheData", [](Bytes& f) { PictureKit::Put4(f, 22, 3); }, "invalid file size"},
        BmpCase{"PixelOffsetBeyondTheData", [](Bytes& f) { PictureKit::Put4(f, 10, 0xFFFFFFF0u); },
                "invalid file size"},
        BmpCase{"WidthTimesHeightOverflows",
                [](Bytes& f) { PictureKit::Put4(f, 18, 0x80000001u); PictureKit::Put4(f, 22, 0x80000001u); },
                "invalid file size"},
        BmpCase{"HugeWidthOneRow",
                [](Bytes& f) { PictureKit::Put4(f, 18, 0xFFFFFFFFu); PictureKit::Put4(f, 22, 1); },
                "invalid file size"},
        BmpCase{"LastRowWithoutItsPadding",
                [](Bytes& f) { f.pop_back(); SetFileSize(f, static_cast<std::uint32_t>(f.size())); }, "accepted"},
        BmpCase{"WidthZero", [](Bytes& f) { PictureKit::Put4(f, 18, 0); }, "invalid image size"},
        BmpCase{"HeightZero", [](Bytes& f) { PictureKit::Put4(f, 22, 0); }, "invalid image size"},
        BmpCase{"TwentyFourBits", [](Bytes& f) { PictureKit::Put2(f, 28, 24); }, "bit depth not supported"},
        BmpCase{"RunLengthCompressed", [](Bytes& f) { PictureKit::Put4(f, 30, 1); }, "compression not supported"}),
    [](const ::testing::TestParamInfo<BmpCase>& info) { return std::string(info.param.name); });

struct GrayCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    bool noisy;
};

void PrintTo(const GrayCase& c, std::ostream* os) { *os << c.name; }

class GrayText : public ::testing::TestWithParam<GrayCase> {};

// Tiny and noisy pictures do not shrink; their gzip stream must still fit.
TEST_P(GrayText, InflatesToThePayloadAndEndsWithOneZeroByte)
{
    const GrayCase& c = GetParam();
    Bmp bmp;
    bmp.width = c.width;
    bmp.height = c.height;
    // A full palette makes every random byte below a valid index.
    bmp.colors = 256;
    bmp.colorsField = 0;
    Bytes file = bmp.File();
    if (c.noisy) {
        // A fixed seed gives the same noise in every run, so a failure can be repeated.
        std::mt19937 random(7);
        for (std::uint32_t r = 0; r < bmp.height; ++r) {
            for (std::uint32_t x = 0; x < bmp.width; ++x) {
                // Steps by the padded stride and writes only pixel bytes, leaving headers, palette
                // and padding intact.
                file[bmp.PixelOffset() + r * bmp.Stride() + x] = static_cast<unsigned char>(random());
            }
        }
    }
    Imaging::Bitmap8BppIndexed picture(file.data(), file.size());
    // Set up before the encoding, so that any error it logs is captured.
    TestSupport::LogCapture log;
    std::vector<char> out;
    picture.EncodeKVT(out, true);
    // A failed encoding leaves out empty; the message then shows how many errors were logged.
    ASSERT_FALSE(out.empty()) << log.ErrorTexts().size();
    EXPECT_TRUE(log.ErrorTexts().empty());
    const std::string text = PictureKit::TextOf(out);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // The Base64 alphabet with its padding sign and nothing else, so line breaks count as a
    // failure too.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const Bytes bytes = Base64::Decode(text);
    ASSERT_GT(bytes.size(), 1u);
    // 0x11 marks the compressed payload, where the uncompressed form has 0x10. The gzip stream
    // begins after this byte.
    EXPECT_EQ(bytes[0], 0x11);
    const Bytes payload = PictureKit::Inflate(bytes.data() + 1, bytes.size() - 1);
    ASSERT_EQ(payload.size(), 12u + c.width * c.height);
    EXPECT_EQ(Get4(payload, 0), c.width);
    EXPECT_EQ(Get4(payload, 4), c.height);
    EXPECT_EQ(Get4(payload, 8), c.width);
    for (std::uint32_t r = 0; r < c.height; ++r) {
        for (std::uint32_t x = 0; x < c.width; ++x) {
            // Compared with the picture's own Gray because noisy pixels no longer follow the kit's
            // pattern. ASSERT stops at the first mismatch instead of reporting up to 307200 of
            // them.
            ASSERT_EQ(payload[12 + r * c.width + x], picture.Gray(r * c.width + x));
        }
    }
}

// One pixel makes a 13-byte payload, less than the 18 bytes of gzip header and trailer alone, so
// the output outgrows the input. Random bytes hardly compress either, while the plain picture
// covers a normal size.
INSTANTIATE_TEST_SUITE_P(Pictures, GrayText,
                         ::testing::Values(GrayCase{"OnePixel", 1, 1, false}, GrayCase{"Noisy", 64, 48, true},
                                           GrayCase{"Plain", 640, 480, false}),
                         [](const ::testing::TestParamInfo<GrayCase>& info) { return std::string(info.param.name); });

TEST(Bitmap, TheCloudFormIsAGrayJpegBehindTwoZeroBytes)
{
    Bmp bmp;
    bmp.width = 32;
    bmp.height = 8;
    // A flat picture loses almost nothing in JPEG, so the decoded pixels can be held to a narrow
    // tolerance.
    bmp.colors = 1;  // one gray everywhere: 255
    bmp.colorsField = 1;
    const Bytes file = bmp.File();
    Imaging::Bitmap8BppIndexed picture(file.data(), file.size());
    Bytes cloud;
    picture.EncodeCloud(cloud);
    ASSERT_GT(cloud.size(), 4u);
    EXPECT_EQ(cloud[0], 0);
    EXPECT_EQ(cloud[1], 0);
    // FF D8 is the marker that starts every JPEG, here right behind the two zero bytes.
    EXPECT_EQ(cloud[2], 0xFF);
    EXPECT_EQ(cloud[3], 0xD8);
    PictureKit::Decoded d;
    ASSERT_TRUE(PictureKit::DecodeJpeg(Bytes(cloud.begin() + 2, cloud.end()), d));
    // Makes sure the file itself is stored as gray, not as three equal colour channels.
    EXPECT_EQ(d.fileColorSpace, JCS_GRAYSCALE);
    EXPECT_EQ(d.components, 1);
    EXPECT_EQ(d.width, 32u);
    EXPECT_EQ(d.height, 8u);
    for (unsigned char v : d.pixels) {
        ASSERT_NEAR(v, 255, 3);
    }
}

// A uniform frame of one colour, packed as the camera delivers it.
Bytes RgbFrame(std::uint32_t w, std::uint32_t h, unsigned char r, unsigned char g, unsigned char b)
{
    Bytes f;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        f.insert(f.end(), {r, g, b});
    }
    return f;
}

// Two pixels share four bytes, each with its own Y and both with one U and V. The division drops a
// remainder, so w * h must be even: 40 x 30 gives 600 groups, or 2400 bytes.
Bytes YuyvFrame(std::uint32_t w, std::uint32_t h, unsigned char y, unsigned char u, unsigned char v)
{
    Bytes f;
    for (std::uint32_t i = 0; i < w * h / 2; ++i) {
        f.insert(f.end(), {y, u, y, v});
    }
    return f;
}

// Components are interleaved, so i % 3 picks the expected one. The tolerance of 4 allows for JPEG
// rounding. A failed ASSERT leaves only this helper, and the calling test goes on.
void ExpectUniform(const PictureKit::Decoded& d, unsigned width, unsigned height, const unsigned char (&colour)[3])
{
    EXPECT_EQ(d.width, width);
    EXPECT_EQ(d.height, height);
    ASSERT_EQ(d.components, 3);
    for (std::size_t i = 0; i < d.pixels.size(); ++i) {
        ASSERT_NEAR(d.pixels[i], colour[i % 3], 4) << i;
    }
}

TEST(ColourPictures, BothFormsAreJpegsOfTheFrame)
{
    const Bytes rgb = RgbFrame(40, 30, 200, 40, 90);
    Imaging::ImageRGB24 rgbPicture(rgb.data(), rgb.size(), 40, 30);
    // U and V are handed over as Cb and Cr: read back without conversion they are unchanged.
    const Bytes yuv = YuyvFrame(40, 30, 150, 60, 190);
    Imaging::ImageYUV yuvPicture(yuv.data(), yuv.size(), 40, 30);

    struct Form {
        const Imaging::Image* picture;
        J_COLOR_SPACE readAs;
        unsigned char colour[3];
    };
    for (const Form& form : {Form{&rgbPicture, JCS_RGB, {200, 40, 90}}, Form{&yuvPicture, JCS_YCbCr, {150, 60, 190}}}) {
        // Unlike the gray form, both settings must give a JPEG with no marker byte in front.
        for (bool compress : {true, false}) {
            std::vector<char> out;
            form.picture->EncodeKVT(out, compress);
            const Bytes jpeg = Decoded(out);
            ASSERT_GT(jpeg.size(), 2u);
            EXPECT_EQ(jpeg[0], 0xFF);
            EXPECT_EQ(jpeg[1], 0xD8);
            PictureKit::Decoded d;
            ASSERT_TRUE(PictureKit::DecodeJpeg(jpeg, d, form.readAs));
            ExpectUniform(d, 40, 30, form.colour);
        }
        Bytes cloud;
        form.picture->EncodeCloud(cloud);
        ASSERT_GT(cloud.size(), 4u);
        EXPECT_EQ(cloud[0], 0);
        EXPECT_EQ(cloud[1], 0);
        PictureKit::Decoded d;
        // Decodes from the third byte, as the two zero bytes are not part of the JPEG.
        ASSERT_TRUE(PictureKit::DecodeJpeg(Bytes(cloud.begin() + 2, cloud.end()), d, form.readAs));
        ExpectUniform(d, 40, 30, form.colour);
    }
}

// RGB needs three bytes per pixel, 4 * 3 * 3 = 36, and YUYV two, 4 * 3 * 2 = 24; each frame is
// passed one byte short. In the last check the byte count, 0xFFFFFFFF squared times 3, would wrap
// to 3 in 32 bits, and the 36 bytes at hand would seem enough.
TEST(ColourPictures, AShortFrameIsRefusedWithBothLengths)
{
    const Bytes rgb = RgbFrame(4, 3, 1, 2, 3);
    try {
        Imaging::ImageRGB24 picture(rgb.data(), rgb.size() - 1, 4, 3);
        // FAIL records the failure and returns from the test; it throws nothing for the catch
        // below to take.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid image data length (35 < 36)");
    }
    const Bytes yuv = YuyvFrame(4, 3, 1, 2, 3);
    try {
        Imaging::ImageYUV picture(yuv.data(), yuv.size() - 1, 4, 3);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid image data length (23 < 24)");
    }
    // A size whose byte count overflows is refused the same way, not wrapped round.
    EXPECT_THROW(Imaging::ImageRGB24(rgb.data(), rgb.size(), 0xFFFFFFFFu, 0xFFFFFFFFu), std::invalid_argument);
}

TEST(ColourPictures, AnOddPixelCountStopsAtTheLastPixel)
{
    const Bytes frame = {10, 20, 11, 30, 12, 21};  // Y0 U Y1 V, then Y0 U of the third pixel
    // Six bytes are exactly two per pixel for three pixels, so the length check passes although
    // the last group is only half there.
    Imaging::ImageYUV picture(frame.data(), frame.size(), 3, 1);
    // Three, not four: unpacking whole groups would add a pixel and read past the six bytes.
    ASSERT_EQ(picture.pixels.size(), 3u);
    EXPECT_EQ(picture.pixels[0].y, 10);
    EXPECT_EQ(picture.pixels[1].y, 11);
    // The second pixel takes the V of its group. The third pixel's v goes unchecked, as the frame
    // holds no byte for it.
    EXPECT_EQ(picture.pixels[1].v, 30);
    EXPECT_EQ(picture.pixels[2].y, 12);
    EXPECT_EQ(picture.pixels[2].u, 21);
}

// The JPEG library refuses these; the encoders return nothing and the process goes on.
TEST(ColourPictures, AJpegTheLibraryRefusesGivesEmptyForms)
{
    TestSupport::LogCapture log;
    // The data has its full 210000 bytes, so the constructor accepts it and the width is first
    // refused by the JPEG library, whose limit is 65500.
    const Bytes wide = RgbFrame(70000, 1, 1, 2, 3);
    Imaging::ImageRGB24 tooWide(wide.data(), wide.size(), 70000, 1);
    // Extra data is allowed, so a 0 x 0 picture can be built from the same bytes and fails only
    // when encoded.
    Imaging::ImageRGB24 empty(wide.data(), wide.size(), 0, 0);
    for (const Imaging::Image* picture : {static_cast<const Imaging::Image*>(&tooWide),
                                          static_cast<const Imaging::Image*>(&empty)}) {
        std::vector<char> text;
        picture->EncodeKVT(text, true);
        // Empty means that no partial output is left: no marker, no zero bytes and no started
        // JPEG.
        EXPECT_TRUE(text.empty());
        Bytes cloud;
        picture->EncodeCloud(cloud);
        EXPECT_TRUE(cloud.empty());
    }
    // The wide picture fails once for its text form and once for its cloud form, hence at least
    // two.
    EXPECT_GE(log.Count("Could not encode JPEG: Maximum supported image dimension is 65500 pixels"), 2);
}

} // namespace
