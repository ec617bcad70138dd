/*
 * Turns the words of a split request into typed values and formats values for replies. The readers
 * share one position and one failure flag: each takes its word from Next(), and the first failure
 * sticks, so a caller can read a whole row of values and check once at the end. A failed read
 * leaves the caller's variable unchanged, and the count covers just the values that were stored.
 */
#include "interfaces/ComServerConfigWords.h"

#include "foundation/XmlDocumentText.h"
#include "interfaces/KvtFrame.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace ComServerConfig {

const char* TrueFalse(bool value)
{
    return value ? "True" : "False";
}

std::string Lower(std::string text)
{
    // The unsigned char matters: std::tolower is undefined for negative values, which bytes above
    // 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Large values switch to exponent form: 1234567 with precision 6 becomes "1.23457e+06".
std::string Number(double value, int precision)
{
    std::ostringstream out;
    out.precision(precision);
    out << value;
    return out.str();
}

const std::string* WordScan::Next()
{
    if (failed_ || pos_ >= words_.size() || words_[pos_].find(KvtFrameReader::endToken) != std::string::npos) {
        failed_ = true;
        return nullptr;
    }
    // Points into the caller's vector, which must outlive the scan.
    return &words_[pos_++];
}

bool WordScan::More() const
{
    // Compares the whole word, where Next() searches inside it: for a value with the end token
    // attached this says true, yet the read fails.
    return !failed_ && pos_ < words_.size() && words_[pos_] != KvtFrameReader::endToken;
}

bool WordScan::Text(std::string& out, std::size_t maxLength)
{
    const std::string* word = Next();
    // A text may be stored in the project file: bytes that are not UTF-8 text would spoil it.
    if (word == nullptr || word->size() > maxLength || !DataTypes::IsXmlText(*word)) {
        failed_ = true;
        return false;
    }
    out = *word;
    ++count_;
    return true;
}

bool WordScan::Skip()
{
    std::string ignored;
    return Text(ignored);
}

bool WordScan::Int(int& out)
{
    const std::string* word = Next();
    if (word == nullptr) {
        return false;
    }
    // strtol reports overflow through errno but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(word->c_str(), &end, 10);
    // An empty word needs its own test, since its end is '\0' too. "12x" stops at the x and fails;
    // 3000000000 exceeds INT_MAX and fails.
    if (word->empty() || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) {
        failed_ = true;
        return false;
    }
    out = static_cast<int>(value);
    ++count_;
    return true;
}

bool WordScan::Double(double& out)
{
    const std::string* word = Next();
    if (word == nullptr) {
        return false;
    }
    char* end = nullptr;
    const double value = std::strtod(word->c_str(), &end);
    if (word->empty() || *end != '\0') {
        failed_ = true;
        return false;
    }
    // "1e999" reads as infinity: the scan stays good and finite_ drops.
    if (!std::isfinite(value)) {
        finite_ = false;
    }
    out = value;
    ++count_;
    return true;
}

bool WordScan::Float(float& out)
{
    double value = 0.0;
    if (!Double(value)) {
        return false;
    }
    // 1e39 is finite as a double but too large for a float.
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        finite_ = false;
    }
    out = static_cast<float>(value);
    return true;
}

bool WordScan::Hex(unsigned long long& out)
{
    const std::string* word = Next();
    if (word == nullptr) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // strtoull accepts a minus and wraps, so "-1" would give the largest value.
    const bool signed_ = !word->empty() && ((*word)[0] == '-' || (*word)[0] == '+');
    const unsigned long long value = std::strtoull(word->c_str(), &end, 16);
    if (word->empty() || signed_ || *end != '\0' || errno != 0) {
        failed_ = true;
        return false;
    }
    out = value;
    ++count_;
    return true;
}

} // namespace ComServerConfig
