// What the fuzz targets share: a clock whose sleeps pass at once, a log into the scratch folder that
// prints nothing, and a power-off that can never be reached.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "foundation/Clock.h"
#include "foundation/LogSingleton.h"
#include "foundation/PowerOff.h"
#include "fuzz/FuzzScratch.h"

namespace FuzzKit {

class InstantClock final : public Clock {
public:
    MonotonicTime MonotonicNow() const override { return now_; }
    RealTime RealTimeNow() const override { return RealTime(); }
    void SleepFor(std::chrono::nanoseconds duration) override { now_ += duration; }
    void SleepUntil(MonotonicTime deadline) override { now_ = deadline; }

private:
    MonotonicTime now_{};
};

inline void ForbidPowerOff()
{
    PowerOff::SetPowerOffFunction([](bool) {
        std::fprintf(stderr, "a fuzz target reached the system power-off\n");
        std::abort();
    });
}

// A log that prints nothing, with its files in the scratch folder where there is one.
inline LogSingleton::Options ScratchLogOptions()
{
    LogSingleton::Options options;
    if (!FuzzScratch::Folder().empty())
        options.logDirectory = FuzzScratch::Folder();
    options.console = [](bool, const std::string&) {};
    return options;
}

// The scratch folder as the process log's working and log folder; aborts when there is none.
inline LogSingleton::Options QuietLogOptions(Clock& clock)
{
    if (FuzzScratch::Folder().empty()) {
        std::abort();
    }
    LogSingleton::Options options = ScratchLogOptions();
    options.clock = &clock;
    options.workingDirectory = FuzzScratch::Folder();
    return options;
}

// Once per process: the quiet log on an instant clock, and standard output swallowed for the code
// that prints a line per event.
inline void QuietLogAndOutput()
{
    static const bool made = [] {
        static InstantClock clock;
        LogSingleton::CreateInstance(QuietLogOptions(clock));
        static std::ostringstream sink;
        std::cout.rdbuf(sink.rdbuf());
        return true;
    }();
    (void)made;
}

} // namespace FuzzKit
