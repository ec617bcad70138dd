/*
 * Cuts frames out of a byte stream that arrives in arbitrary chunks, and reads the verdict, values
 * and picture position of one frame. Add collects bytes in a fixed buffer and Evaluate hands each
 * finished frame to the handler; SmartCamera::ProcessFrame, reached that way, calls
 * ReadSmartCameraFrame, which uses ReadPassValues for the numbers. While fill_ is not zero the
 * buffer begins with a start mark. Reset must run when a new stream begins, and the assembler has
 * no lock of its own.
 */
#include "vision/SmartCameraFrame.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Camera {

namespace {

const char startMark[] = "0000start";
const std::size_t startMarkLength = 9;
const char endMark[] = "stop";
const std::size_t endMarkLength = 4;

// First occurrence of pattern in [from, to) of data; npos when none.
std::size_t Find(const unsigned char* data, std::size_t from, std::size_t to, const char* pattern,
                 std::size_t patternLength)
{
    // The order test comes first because the unsigned subtraction would wrap.
    if (to < from || to - from < patternLength) {
        return std::string::npos;
    }
    const unsigned char* begin = data + from;
    const unsigned char* end = data + to;
    const unsigned char* found = std::search(begin, end, pattern, pattern + patternLength);
    return found == end ? std::string::npos : static_cast<std::size_t>(found - data);
}

// One "#"-introduced field: the text up to the next "#" (or the end).
bool NextField(const char*& at, const char* end, std::string& field)
{
    // On return, at stands on the next #, which opens the following field: #12#7 gives 12, then 7.
    // An empty field, as in ##, counts as a failure.
    if (at >= end || *at != '#') {
        return false;
    }
    ++at;
    const char* stop = std::find(at, end, '#');
    field.assign(at, stop);
    at = stop;
    return !field.empty();
}

bool ReadDouble(const std::string& field, double& out)
{
    // strtod sets errno on overflow but does not clear it, so it is cleared first. The whole field
    // must be a number: 1.5x fails, and so do inf and nan; out then keeps its value.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(field.c_str(), &end);
    if (end == field.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(value) ||
        std::fabs(value) > 3.4e38) {
        return false;
    }
    out = value;
    return true;
}

bool ReadInt(const std::string& field, int& out)
{
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(field.c_str(), &end, 10);
    // long may be wider than int, so the range is tested before the cast. 3.0 fails because
    // parsing stops at the dot.
    if (end == field.c_str() || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

} // namespace

bool ReadPassValues(const char* text, std::size_t length, SmartCameraValues& values)
{
    const char* at = text;
    const char* end = text + length;
    std::string f[7];
    for (std::string& field : f) {
        if (!NextField(at, end, field)) {
            return false;
        }
    }
    // The value list ends at the end of the text, at a picture ("#BMP#...") or at the end mark.
    SmartCameraValues read;
    // For #0.9#1#2#420#240#270#5.5 the class is 2, the pixel 420, 240 and the angle 270. Reading
    // into a local leaves values untouched when a field fails.
    if (!ReadDouble(f[0], read.value1) || !ReadInt(f[1], read.value2) || !ReadInt(f[2], read.modelClass) ||
        !ReadInt(f[3], read.pixelX) || !ReadInt(f[4], read.pixelY) || !ReadDouble(f[5], read.angle)) {
        return false;
    }
    // The last value runs up to the next "#" or the end mark; a sensor may end its line before the
    // mark, and the blanks after the number are no part of it.
    std::string last = f[6];
    const std::size_t stop = last.find(endMark);
    if (stop != std::string::npos) {
        last.resize(stop);
    }
    while (!last.empty() && std::isspace(static_cast<unsigned char>(last.back())) != 0) {
        last.pop_back();
    }
    if (!ReadDouble(last, read.value7)) {
        return false;
    }
    values = read;
    return true;
}

SmartCameraFrame ReadSmartCameraFrame(const unsigned char* frame, std::size_t length)
{
    SmartCameraFrame result;
    const std::size_t head = std::min(length, SmartCameraFrameAssembler::headSize);
    const char* text = reinterpret_cast<const char*>(frame);
    if (Find(frame, 0, head, "0000startFAIL", 13) != std::string::npos) {
        result.verdict = VerdictFail;
    } else {
        const std::size_t pass = Find(frame, 0, head, "0000startPASS", 13);
        if (pass != std::string::npos) {
            const std::size_t from = pass + 13;
            std::size_t to = head;
            const std::size_t picture = Find(frame, from, head, "#BMP#", 5);
            if (picture != std::string::npos) {
                to = picture;
            }
            result.verdict = ReadPassValues(text + from, to - from, result.values) ? VerdictPass : VerdictUnknown;
        }
    }

    const std::size_t mark = Find(frame, 0, head, "#BMP#", 5);
    if (mark != std::string::npos) {
        result.hasPicture = true;
        const std::size_t digits = mark + 5;
        const std::size_t hash = Find(frame, digits, head, "#", 1);
        // One to nine digits keep the length below 1000000000, so the sum cannot overflow. With
        // #BMP#1024# found at 100, digits is 105, hash 109 and offset 110, and the frame needs at
        // least 1134 bytes.
        if (hash != std::string::npos && hash > digits && hash - digits <= 9) {
            std::size_t pictureLength = 0;
            bool allDigits = true;
            for (std::size_t i = digits; i < hash; ++i) {
                if (frame[i] < '0' || frame[i] > '9') {
                    allDigits = false;
                    break;
                }
                pictureLength = pictureLength * 10 + static_cast<std::size_t>(frame[i] - '0');
            }
            const std::size_t offset = hash + 1;
            // The picture must end within the frame: a length beyond it would read past the data.
            if (allDigits && offset <= length && pictureLength <= length - offset) {
                result.pictureValid = true;
                result.pictureOffset = offset;
                result.pictureLength = pictureLength;
            }
        }
    }
    return result;
}

SmartCameraFrameAssembler::SmartCameraFrameAssembler(bool fullIsError)
    : fullIsError_(fullIsError), buffer_(bufferSize)
{
}

void SmartCameraFrameAssembler::Reset()
{
    // The bytes stay in the buffer but no longer count. The picture mark must go too, or the next
    // frame's end mark would be looked for only from pictureEndOffset on.
    fill_ = 0;
    pictureMark_ = false;
}

void SmartCameraFrameAssembler::Add(const unsigned char* chunk, std::size_t length, const FrameHandler& handler)
{
    if (length == 0) {
        return;
    }
    if (fill_ == 0) {
        const std::size_t start = Find(chunk, 0, length, startMark, startMarkLength);
        if (start == std::string::npos) {
            return;  // garbage before a start mark
        }
        const std::size_t copied = std::min(length - start, bufferSize);
        std::memcpy(buffer_.data(), chunk + start, copied);
        fill_ = copied;
    } else {
        // A chunk that does not fit is dropped together with the collected bytes: 300809 plus 8192
        // is 309001. 300808 plus 8192 fills the buffer exactly, which throws below if fullIsError_
        // is set.
        if (fill_ + length > bufferSize) {
            Reset();
            return;
        }
        std::memcpy(buffer_.data() + fill_, chunk, length);
        fill_ += length;
        if (fullIsError_ && fill_ == bufferSize) {
            Reset();
            throw std::length_error("CameraItf: Received message is bigger than buffer (2)");
        }
    }
    Evaluate(handler);
}

void SmartCameraFrameAssembler::Evaluate(const FrameHandler& handler)
{
    // One chunk can complete several frames, so the loop goes on until no end mark is left.
    for (;;) {
        const std::size_t L = fill_;
        std::size_t stop = std::string::npos;
        if (!pictureMark_ && L < pictureSearchLimit && L >= 5 &&
            Find(buffer_.data(), 0, std::min(L, headSize), "#BMP#", 5) != std::string::npos) {
            pictureMark_ = true;
            if (L < pictureEndOffset + endMarkLength) {
                return;
            }
        }
        if (pictureMark_) {
            if (L < pictureEndOffset + endMarkLength) {
                return;
            }
            // Picture bytes may happen to spell the end mark, so the search skips them; a match
            // nearer the front would cut the picture short.
            stop = Find(buffer_.data(), pictureEndOffset, L, endMark, endMarkLength);
        } else {
            stop = Find(buffer_.data(), 0, L, endMark, endMarkLength);
        }
        if (stop == std::string::npos) {
            return;
        }
        // The length leaves out the end mark. The handler must be done with the pointer when it
        // returns, as the bytes are moved or overwritten afterwards.
        handler(buffer_.data(), stop);
        pictureMark_ = false;
        const std::size_t next = Find(buffer_.data(), stop, L, startMark, startMarkLength);
        if (next == std::string::npos) {
            fill_ = 0;
            return;
        }
        // The next frame moves to the front: with L 200 and next 64, 136 bytes remain. Source and
        // target may overlap, hence memmove.
        std::memmove(buffer_.data(), buffer_.data() + next, L - next);
        fill_ = L - next;
    }
}

} // namespace Camera
