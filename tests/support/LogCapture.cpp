/*
 * Puts its own sink in place of the log's console output, stores each line with its stream and
 * gives the former sink back at the end. The queries flush the log first, then read the entries
 * under the mutex, and the text searches work on lines without their stamps. Captures of the same
 * log have to end in reverse order of their start, since each restores the sink it found.
 */
#include "support/LogCapture.h"

#include <cctype>
#include <cstdio>

namespace TestSupport {

LogCapture::LogCapture(LogSingleton& log, bool echo) : log_(log)
{
    auto sink = [this, echo](bool toStdErr, const std::string& line) {
        LogSingleton::ConsoleSink previous;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back({toStdErr, line});
            if (echo) {
                // Copied under the lock but called after it is released, so a slow sink, or one
                // that logs again, does not block on this mutex.
                previous = previous_;
            }
        }
        if (!echo) {
            return;
        }
        if (previous) {
            previous(toStdErr, line);
        } else {
            std::FILE* stream = toStdErr ? stderr : stdout;
            std::fprintf(stream, "%s\n", line.c_str());
        }
    };
    // The new sink can be called as soon as it is swapped in, before previous_ is set. An echoed
    // line arriving in that gap finds no former sink and is printed directly.
    LogSingleton::ConsoleSink previous = log_.SwapConsoleSink(sink);
    std::lock_guard<std::mutex> lock(mutex_);
    previous_ = previous;
}

LogCapture::~LogCapture()
{
    log_.SwapConsoleSink(previous_);
}

std::vector<std::string> LogCapture::Lines() const
{
    // Lines of the control cycle reach the console through the log's writer.
    log_.Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const Entry& entry : entries_) {
        lines.push_back(entry.line);
    }
    return lines;
}

std::vector<std::string> LogCapture::Texts() const
{
    // Lines of the control cycle reach the console through the log's writer.
    log_.Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Entry& entry : entries_) {
        texts.push_back(StripStamp(entry.line));
    }
    return texts;
}

std::vector<std::string> LogCapture::ErrorTexts() const
{
    // Lines of the control cycle reach the console through the log's writer.
    log_.Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Entry& entry : entries_) {
        if (entry.toStdErr) {
            texts.push_back(StripStamp(entry.line));
        }
    }
    return texts;
}

bool LogCapture::Contains(const std::string& text) const
{
    return Count(text) > 0;
}

bool LogCapture::ContainsPart(const std::string& part) const
{
    for (const std::string& text : Texts()) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int LogCapture::Count(const std::string& text) const
{
    int count = 0;
    for (const std::string& logged : Texts()) {
        count += logged == text ? 1 : 0;
    }
    return count;
}

void LogCapture::Clear()
{
    // Without the flush, lines logged before the call could still arrive after the entries were
    // cleared.
    log_.Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

std::string LogCapture::StripStamp(const std::string& line)
{
    // "H+:MM:SS:mmm" followed by five blanks
    std::size_t i = 0;
    // Takes hours of any length from two digits up, so a stamp past 99 hours is recognised too.
    // The cast is needed because isdigit is undefined for negative char values.
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
        ++i;
    }
    if (i < 2) {
        return line;
    }
    static const char tail[] = ":dd:dd:ddd     ";
    // In the pattern d stands for a digit and other characters for themselves. For "00:00:02:000
    // text" the hours end at 2, the 15 pattern characters lead to 17, and "text" remains. A
    // mismatch or an early end returns the whole line.
    for (std::size_t k = 0; tail[k] != '\0'; ++k, ++i) {
        if (i >= line.size()) {
            return line;
        }
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const bool ok = tail[k] == 'd' ? std::isdigit(c) != 0 : c == static_cast<unsigned char>(tail[k]);
        if (!ok) {
            return line;
        }
    }
    return line.substr(i);
}

} // namespace TestSupport
