// The smart cameras' frames: the assembler that cuts them from the TCP stream, and the reader of one frame.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Camera {

// What one frame says.
enum SmartCameraVerdict : int {
    VerdictPass = 0,     // an object was found; the seven values follow
    VerdictFail = 1,     // no object
    VerdictUnknown = 2,  // neither PASS nor FAIL, or a PASS whose values do not all read
};

// The seven values of a PASS: value1, value2, modelClass, pixelX, pixelY, angle, value7.
struct SmartCameraValues {
    double value1 = 0;
    int value2 = 0;
    int modelClass = 0;
    int pixelX = 0;
    int pixelY = 0;
    double angle = 0;
    double value7 = 0;
};

// One frame read: verdict, values and where its picture lies within the frame.
struct SmartCameraFrame {
    SmartCameraVerdict verdict = VerdictUnknown;
    SmartCameraValues values;
    bool hasPicture = false;      // the head announces a picture ("#BMP#")
    bool pictureValid = false;    // its length reads and its bytes lie within the frame
    std::size_t pictureOffset = 0;
    std::size_t pictureLength = 0;
};

// Reads the values after "...PASS#": "#"-separated float, int, int, int, int, float, float, each
// whole, finite and in range; only the seventh may be followed by white space (a line end before
// the end mark). False when any one does not read.
bool ReadPassValues(const char* text, std::size_t length, SmartCameraValues& values);

// Reads one frame (the bytes before its end mark). Only the first 128 bytes (the head) are looked
// at for the verdict, the values and the picture's length.
SmartCameraFrame ReadSmartCameraFrame(const unsigned char* frame, std::size_t length);

// Cuts frames ("0000start" ... "stop") out of the chunks read from the sensor. The buffer is
// allocated once; picture frames are expected at full size, so their end mark is looked for only
// from pictureEndOffset on.
class SmartCameraFrameAssembler {
public:
    static constexpr std::size_t chunkSize = 8192;
    static constexpr std::size_t bufferSize = 309000;
    static constexpr std::size_t headSize = 128;
    static constexpr std::size_t pictureEndOffset = 308278;
    static constexpr std::size_t pictureSearchLimit = 8320;

    using FrameHandler = std::function<void(const unsigned char* frame, std::size_t length)>;

    // fullIsError: a fill of exactly bufferSize throws std::length_error (the IFM O2D kind).
    explicit SmartCameraFrameAssembler(bool fullIsError);

    // Takes one chunk; calls handler for every frame it completes, in order.
    void Add(const unsigned char* chunk, std::size_t length, const FrameHandler& handler);
    void Reset();
    std::size_t Fill() const { return fill_; }
    bool PictureMarked() const { return pictureMark_; }

private:
    void Evaluate(const FrameHandler& handler);

    bool fullIsError_;
    std::vector<unsigned char> buffer_;
    std::size_t fill_ = 0;
    bool pictureMark_ = false;
};

} // namespace Camera
