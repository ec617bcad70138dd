// The text protocol's frames: the reader that cuts a byte stream into "KVTSTART ... KVTEND" frames, and the word splitters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Fed byte by byte; bytes outside frames are skipped. A frame is held in a fixed buffer, so no
// input of any length or content can overflow it.
class KvtFrameReader {
public:
    static constexpr int bufferSize = 1024;
    // A frame that reaches this many bytes without its end token is dropped.
    static constexpr int maxFrameLength = 1019;
    static constexpr const char* startToken = "KVTSTART";
    static constexpr const char* endToken = "KVTEND";

    enum class Result {
        None,     // byte taken, no frame complete
        Frame,    // Frame() holds a complete frame
        Dropped,  // the frame in progress reached maxFrameLength and was dropped
    };

    Result Feed(char byte);
    // True between a start token and the end of its frame.
    bool InFrame() const { return inFrame_; }
    // The last complete frame, start token to end token inclusive, followed by a zero byte.
    char* Frame() { return buffer_; }
    int Length() const { return length_; }
    void Reset();

private:
    char buffer_[bufferSize] = {};
    int length_ = 0;
    char window_[8] = {};
    bool inFrame_ = false;
    bool complete_ = false;
};

// The words of a frame text: runs of blanks separate them; other white space belongs to a word.
std::vector<std::string> SplitKvtWords(const char* text, std::size_t length);

// Pieces of text cut at every separator that no backslash escapes; in every piece but the last,
// runs of backslashes become one (the cloud settings' quoted values).
std::vector<std::string> SplitIgnoreEscaped(const std::string& text, char separator);
