// Feeds arbitrary bytes as "variableStorage.xml" to the persistent counters reader.
#include "foundation/LogSingleton.h"
#include "foundation/SystemCounters.h"
#include "fuzz/FuzzKit.h"
#include "fuzz/FuzzScratch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using FuzzKit::InstantClock;


LogSingleton& fuzzLog()
{
    // Allocated once and not deleted, so the log and its clock outlive every input and no
    // destructor runs at exit.
    static LogSingleton* log = [] {
        return new LogSingleton(FuzzKit::QuietLogOptions(*new InstantClock()));
    }();
    return *log;
}

SystemCounters& fuzzCounters()
{
    // One object serves every run in the process, so values read from one input may still be there
    // for the next.
    static SystemCounters* counters = new SystemCounters(fuzzLog(), fuzzLog().GetClock());
    return *counters;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LogSingleton& log = fuzzLog();
    const std::string path = log.get_rootPath() + SystemCounters::storageFileName();
    // Mode "wb" truncates, so nothing of a longer earlier input remains behind a shorter one.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    if (size > 0) {
        std::fwrite(data, 1, size, file);
    }
    // Closing flushes the buffered bytes, so it has to come before the read.
    std::fclose(file);
    fuzzCounters().ReadVariablesFromStorage();
    return 0;
}
