// A text that one thread replaces whole while others read it: every read is a copy under a short lock.
#pragma once

#include <mutex>
#include <string>

namespace Hardware {

class SharedText {
public:
    SharedText() = default;
    SharedText(const char* text) : text_(text) {}
    SharedText(const std::string& text) : text_(text) {}
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    SharedText& operator=(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = text;
        return *this;
    }
    SharedText& operator=(const char* text) { return *this = std::string(text); }

    std::string get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    operator std::string() const { return get(); }
    bool operator==(const std::string& other) const { return get() == other; }
    bool operator!=(const std::string& other) const { return !(*this == other); }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

} // namespace Hardware
