// Makes the process-wide log quiet for tests: no 2 s start wait, log files in a private folder.
//
// Including this header (LogCapture.h does) sets the process-wide LogSingleton up before main,
// driven by ProcessClock() and writing its files into a temporary folder removed at exit.
// Point its data root at a scratch folder with
// LogSingleton::instance().SetWorkingDirectory(scratch.Path().string()).
#pragma once

#include "foundation/LogSingleton.h"
#include "support/TestClock.h"

namespace TestSupport {

// The clock of the process-wide log in tests (stamps, display pacing, the counters' 300 s rule).
TestClock& ProcessClock();
// Creates the process-wide log as described above unless it exists already; returns it.
LogSingleton& QuietProcessLog();

namespace detail {
inline LogSingleton& quietProcessLog = QuietProcessLog();
}

} // namespace TestSupport
