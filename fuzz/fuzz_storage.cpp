// Feeds arbitrary bytes as "variableStorage.xml" to the persistent counters reader.
#include "foundation/LogSingleton.h"
#include "fuzz/FuzzScratch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class InstantClock final : public Clock {
public:
    MonotonicTime MonotonicNow() const override { return now_; }
    RealTime RealTimeNow() const override { return RealTime(); }
    void SleepFor(std::chrono::nanoseconds duration) override { now_ += duration; }
    void SleepUntil(MonotonicTime deadline) override { now_ = deadline; }

private:
    MonotonicTime now_{};
};

LogSingleton& fuzzLog()
{
    static LogSingleton* log = [] {
        if (FuzzScratch::Folder().empty()) {
            std::abort();
        }
        LogSingleton::Options options;
        options.clock = new InstantClock();
        options.workingDirectory = FuzzScratch::Folder();
        options.console = [](bool, const std::string&) {};
        return new LogSingleton(options);
    }();
    return *log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LogSingleton& log = fuzzLog();
    const std::string path = log.get_rootPath() + LogSingleton::storageFileName();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    if (size > 0) {
        std::fwrite(data, 1, size, file);
    }
    std::fclose(file);
    log.ReadVariablesFromStorage();
    return 0;
}
