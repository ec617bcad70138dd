/*
 * Creates the process-wide log once, on a fresh temporary folder and a hand-driven clock; the
 * set-up and the exit handler share the folder's path.
 */
#include "support/TestLog.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace TestSupport {

namespace {

std::string& processLogFolder()
{
    // Never destroyed, so the exit handler can read the path whatever the order of static
    // destruction.
    static std::string* folder = new std::string();
    return *folder;
}

void removeProcessLogFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(processLogFolder(), ignored);
}

} // namespace

TestClock& ProcessClock()
{
    // Never destroyed, like the log that uses it.
    static TestClock* clock = new TestClock();
    return *clock;
}

LogSingleton& QuietProcessLog()
{
    static LogSingleton& log = [] () -> LogSingleton& {
        std::string pattern = (std::filesystem::temp_directory_path() / "velnor-log-XXXXXX").string();
        // mkdtemp replaces the X's in place, so from here on pattern is the real folder's path.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a folder for the test log");
        }
        processLogFolder() = pattern;
        std::atexit(removeProcessLogFolder);
        LogSingleton::Options options;
        options.clock = &ProcessClock();
        options.workingDirectory = pattern;
        return LogSingleton::CreateInstance(options);
    }();
    return log;
}

} // namespace TestSupport
