// Reading the values of a "CONFIG" request word by word, and the number and flag words of its replies.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ComServerConfig {

// "True" or "False".
const char* TrueFalse(bool value);
std::string Lower(std::string text);
// A number as a text stream writes it in its default notation with that many significant digits.
std::string Number(double value, int precision = 6);

// The values after the item word (word 5 on), in order. A value that is missing, is the end token,
// holds the end token or does not read as its kind (a text: UTF-8 text without control characters)
// fails the scan, and every value after it fails too.
// Numbers that read but are not finite pass here and are reported by Finite(), so the caller refuses
// the whole request.
class WordScan {
public:
    explicit WordScan(const std::vector<std::string>& words, std::size_t first = 4) : words_(words), pos_(first) {}

    bool Text(std::string& out, std::size_t maxLength = 1023);
    bool Int(int& out);
    bool Double(double& out);
    bool Float(float& out);
    // Unsigned hexadecimal, an optional "0x" allowed.
    bool Hex(unsigned long long& out);
    bool Skip();
    // True when a next value exists (not the end token).
    bool More() const;

    bool Ok() const { return !failed_; }
    bool Finite() const { return finite_; }
    int Count() const { return count_; }

private:
    const std::string* Next();

    const std::vector<std::string>& words_;
    std::size_t pos_;
    bool failed_ = false;
    bool finite_ = true;
    int count_ = 0;
};

} // namespace ComServerConfig
