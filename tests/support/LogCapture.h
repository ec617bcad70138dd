// Records the console lines of a log (the process-wide one by default) while it lives.
#pragma once

#include "foundation/LogSingleton.h"
#include "support/TestLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class LogCapture {
public:
    // echo: also pass each line on to the console output that was in place before.
    explicit LogCapture(LogSingleton& log = LogSingleton::instance(), bool echo = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Console lines as printed, e.g. "00:00:02:000     text".
    std::vector<std::string> Lines() const;
    // The logged texts without their stamps; ErrorTexts only those of addError.
    std::vector<std::string> Texts() const;
    std::vector<std::string> ErrorTexts() const;
    // Whether a logged text equals text / contains part.
    bool Contains(const std::string& text) const;
    bool ContainsPart(const std::string& part) const;
    int Count(const std::string& text) const;
    void Clear();

    // The text of a console line without its stamp (lines without a stamp are returned whole).
    static std::string StripStamp(const std::string& line);

private:
    struct Entry {
        bool toStdErr;
        std::string line;
    };
    LogSingleton& log_;
    LogSingleton::ConsoleSink previous_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace TestSupport
