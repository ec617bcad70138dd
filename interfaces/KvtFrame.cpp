/*
 * Finds frames in a byte stream and splits text into words or escaped pieces. Feed slides a window
 * over the input until the start token appears, then collects bytes until the end token or the
 * length limit. A finished frame stays in the buffer only until the next Feed, which resets the
 * reader, so it must be used or copied before that.
 */
#include "interfaces/KvtFrame.h"

#include <cstring>

void KvtFrameReader::Reset()
{
    length_ = 0;
    inFrame_ = false;
    complete_ = false;
    std::memset(window_, 0, sizeof window_);
    buffer_[0] = '\0';
}

KvtFrameReader::Result KvtFrameReader::Feed(char byte)
{
    if (complete_) {
        // The frame handed out last is done with; the next head scan starts afresh.
        Reset();
    }
    if (!inFrame_) {
        std::memmove(window_, window_ + 1, sizeof window_ - 1);
        window_[sizeof window_ - 1] = byte;
        if (std::memcmp(window_, startToken, 8) == 0) {
            std::memcpy(buffer_, startToken, 8);
            length_ = 8;
            buffer_[length_] = '\0';
            inFrame_ = true;
        }
        return Result::None;
    }
    buffer_[length_++] = byte;
    buffer_[length_] = '\0';
    // 14 is the length of both tokens together, the shortest possible frame.
    if (length_ >= 14 && std::memcmp(buffer_ + length_ - 6, endToken, 6) == 0) {
        inFrame_ = false;
        complete_ = true;
        return Result::Frame;
    }
    // Stopping at 1019 leaves room in the 1024 bytes for the closing zero.
    if (length_ >= maxFrameLength) {
        Reset();
        return Result::Dropped;
    }
    return Result::None;
}

std::vector<std::string> SplitKvtWords(const char* text, std::size_t length)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < length && text[i] != '\0') {
        while (i < length && text[i] == ' ') {
            ++i;
        }
        const std::size_t start = i;
        while (i < length && text[i] != ' ' && text[i] != '\0') {
            ++i;
        }
        if (i > start) {
            words.emplace_back(text + start, i - start);
        }
    }
    return words;
}

namespace {

std::string CollapseBackslashes(std::string piece)
{
    std::size_t at;
    while ((at = piece.find("\\\\")) != std::string::npos) {
        piece.erase(at, 1);
    }
    return piece;
}

} // namespace

// With ';' as separator, "a;b\;c" gives "a" and "b\;c": the escaping backslash is kept. Empty
// pieces between separators are kept too, but a separator at the very end adds none.
std::vector<std::string> SplitIgnoreEscaped(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            escaped = !escaped;
        } else if (c == separator) {
            if (!escaped) {
                pieces.push_back(CollapseBackslashes(text.substr(start, i - start)));
                start = i + 1;
            }
        } else {
            escaped = false;
        }
    }
    if (start < text.size()) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}
