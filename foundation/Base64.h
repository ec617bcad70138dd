// Base64 text form of binary data (standard alphabet, "=" padding, one unbroken line).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class Base64 {
public:
    static std::string Encode(const char* data, unsigned int length);

    // Number of bytes the text decodes to (characters outside the alphabet are skipped).
    static std::size_t DecodedSize(const std::string& text);
    // Decodes the whole text.
    static std::vector<unsigned char> Decode(const std::string& text);
    // Decodes into out, which holds capacity bytes. Returns the byte count, or -1 (nothing written)
    // when the result would not fit; DecodedSize tells the room needed.
    static int Decode(const std::string& text, char* out, std::size_t capacity);
};
