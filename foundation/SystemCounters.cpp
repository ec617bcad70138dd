/*
 * Counts operating times and events in memory and carries them across restarts in an XML file.
 * IncreaseSystemVariables gathers milliseconds and turns them into minutes; storageText renders
 * the counters, WriteVariablesToStorage puts that text on disk at intervals, and
 * ReadVariablesFromStorage loads it again. The counters are atomics, so counting takes no mutex;
 * storageMutex_ covers the file work and lastStorageWrite_. Reading overwrites counters with the
 * file's values, so it belongs before counting starts. Milliseconds short of a full minute are not
 * stored.
 */
#include "foundation/SystemCounters.h"

#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"

#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Adds n to a counter, stopping at the ends of the int range instead of wrapping round.
int saturatingAdd(std::atomic<int>& counter, int n)
{
    int value = counter.load();
    int next = 0;
    // When another thread has changed the counter meanwhile, compare_exchange_weak loads the
    // current count into value and the sum is worked out again, so no increment is lost.
    do {
        // The limit is compared with INT_MAX - n because value + n itself could overflow. With
        // value 2147483640 and n 10 the limit is 2147483637, so the counter stops at INT_MAX.
        if (n > 0 && value > INT_MAX - n) {
            next = INT_MAX;
        } else if (n < 0 && value < INT_MIN - n) {
            next = INT_MIN;
        } else {
            next = value + n;
        }
    } while (!counter.compare_exchange_weak(value, next));
    return next;
}

// OutOfRange is separate because it gets its own error message; callers then leave out their "not
// found" one.
enum class CountText { Missing, NotANumber, OutOfRange, Good };

// A counter attribute of the counters file: a decimal integer from minimum to INT_MAX, nothing else
// (the XML reader's own conversion wraps "2147483648" round to a negative number).
CountText readCount(const tinyxml2::XMLElement* element, const char* name, long long minimum, int* value)
{
    const char* text = element->Attribute(name);
    if (text == nullptr) {
        return CountText::Missing;
    }
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    // strtoll leaves end at text when it finds no number, which covers an empty attribute; testing
    // that first also keeps end[-1] inside the text.
    const bool digits = end != text && std::isdigit(static_cast<unsigned char>(end[-1]));
    while (end != nullptr && std::isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    // Only blanks may follow the digits: "12 " reads as 12, while "12a" and "1.5" are refused.
    if (!digits || *end != '\0') {
        return CountText::NotANumber;
    }
    // ERANGE catches text too large even for long long; the comparisons catch numbers that fit
    // there but not in the counter, such as 2147483648.
    if (errno == ERANGE || number < minimum || number > INT_MAX) {
        return CountText::OutOfRange;
    }
    *value = static_cast<int>(number);
    // The caller's variable is written only on this path and keeps its content on every other
    // result.
    return CountText::Good;
}

// The index in both arrays is the counter id, 0 to 3, so their order must follow the SystemVar
// values.
const char* const upTimeNames[4] = {"UpTimeComplete", "UpTimeLast", "UpTimeEnabled", "UpTimeMotion"};
const char* const upTimeLabels[4] = {"System Variable: UpTimeComplete = ", "System Variable: UpTimeLast =     ",
                                     "System Variable: UpTimeEnabled =  ", "System Variable: UpTimeMotion =   "};

} // namespace

SystemCounters& SystemCounters::instance()
{
    // A local static is initialised once even if several threads arrive together. The object is
    // held by pointer and not deleted, so it remains usable while other statics are being
    // destroyed at exit.
    static SystemCounters* counters = [] {
        LogSingleton& log = LogSingleton::instance();
        return new SystemCounters(log, log.GetClock());
    }();
    return *counters;
}

// The interval starts at construction, so the first unforced write comes 300 s later at the
// earliest.
SystemCounters::SystemCounters(LogSingleton& log, Clock& clock)
    : log_(log), clock_(clock), lastStorageWrite_(clock.MonotonicNow())
{
}

// The meaning of n depends on id: milliseconds for the run times, a number of starts for
// SysVarProgramStarts. A joint id adds exactly 1 whatever n is, and unknown ids are ignored.
void SystemCounters::IncreaseSystemVariables(int id, int n)
{
    auto addMilliseconds = [this, n](int slot) {
        const int total = saturatingAdd(accumulatorsMs_[slot], n);
        if (total >= 60000) {
            // Subtracting a minute instead of storing 0 keeps the remainder: 59990 + 20 gives
            // 60010, which leaves 10 and counts one minute. A call moves at most one minute on;
            // anything above that waits in the accumulator for the next call.
            accumulatorsMs_[slot].fetch_sub(60000);
            saturatingAdd(systemVars_[slot], 1);
        }
    };
    switch (id) {
    case SysVarUpTimeComplete:
        // A negative duration is dropped, so time counters do not run backwards.
        if (n < 0) {
            return;
        }
        addMilliseconds(SysVarUpTimeComplete);
        // The same milliseconds feed the total over all starts and the time of this start, which
        // ReadVariablesFromStorage sets back to 0.
        addMilliseconds(SysVarUpTimeLast);
        break;
    case SysVarUpTimeEnabled:
    case SysVarUpTimeMotion:
        if (n < 0) {
            return;
        }
        addMilliseconds(id);
        break;
    case SysVarProgramStarts:
        saturatingAdd(systemVars_[SysVarProgramStarts], n);
        break;
    default:
        if (id >= SysVarJointDirChanges1 && id <= SysVarJointDirChanges9) {
            saturatingAdd(systemVars_[id], 1);
        }
        break;
    }
}

int SystemCounters::GetSystemVar(SystemVar id) const
{
    const int index = static_cast<int>(id);
    // The int overload casts whatever it is given, so this test also keeps the index inside the 19
    // slots. Unused ids such as 5 return -1.
    if ((index >= 0 && index <= SysVarProgramStarts) ||
        (index >= SysVarJointDirChanges1 && index <= SysVarJointDirChanges9)) {
        return systemVars_[index].load();
    }
    return -1;
}

// Element and attribute names must match those ReadVariablesFromStorage looks up, or a counter is
// not restored. Each counter is loaded on its own, so the text is not a snapshot of one instant
// while other threads count.
std::string SystemCounters::storageText() const
{
    auto var = [this](int id) { return systemVars_[id].load(); };
    char line[1024];
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<!-- Storage for Velnor persistent system and user variable -->\n"
                       "<Data>\n";
    std::snprintf(line, sizeof line,
                  "<SystemVariables UpTimeComplete=\"%d\" UpTimeLast=\"%d\" UpTimeEnabled=\"%d\" "
                  "UpTimeMotion=\"%d\" ProgramStarts=\"%d\"/>\n",
                  var(0), var(1), var(2), var(3), var(4));
    text += line;
    std::snprintf(line, sizeof line,
                  "<JointDirChanges J1=\"%d\" J2=\"%d\" J3=\"%d\" J4=\"%d\" J5=\"%d\" J6=\"%d\" J7=\"%d\" "
                  "J8=\"%d\" J9=\"%d\"/>\n",
                  var(10), var(11), var(12), var(13), var(14), var(15), var(16), var(17), var(18));
    text += line;
    std::snprintf(line, sizeof line,
                  "<UserVariables   User1=\"1.0\" User2=\"1.0\" User3=\"1.0\" User4=\"1.0\" User5=\"1.0\" "
                  "User6=\"1.0\" User7=\"1.0\" User8=\"1.0\" User9=\"1.0\" User10=\"1.0\" "
                  "PartsGood=\"%d\" PartsBad=\"%d\"/>\n",
                  PartsGood.load(), PartsBad.load());
    text += line;
    text += "</Data>\n";
    return text;
}

bool SystemCounters::WriteVariablesToStorage()
{
    return WriteVariablesToStorage(false);
}

bool SystemCounters::WriteVariablesToStorage(bool force)
{
    // The lock spans the interval test and the write, so two callers cannot both find the same
    // interval elapsed.
    std::lock_guard<std::mutex> lock(storageMutex_);
    const Clock::MonotonicTime now = clock_.MonotonicNow();
    // Whole seconds count: 299999 ms gives 299 and is too early, 300000 ms gives 300 and is
    // written.
    const long long seconds = Clock::MillisecondsBetween(lastStorageWrite_, now) / 1000;
    if (!force && seconds < storageIntervalSeconds) {
        return false;
    }
    // The time is set before the attempt, so after a failure unforced calls also wait a full
    // interval, and the error is not logged on each of them. A result of false can therefore mean
    // either not due or failed.
    lastStorageWrite_ = now;
    const std::string path = log_.get_rootPath() + storageFileName();
    int error = 0;
    if (!Filesystem::ReplaceFile(path, storageText(), &error)) {
        char text[1024];
        std::snprintf(text, sizeof text, "ERROR - could not write variable Storage file %s: %s", path.c_str(),
                      std::strerror(error));
        log_.addError(text);
        return false;
    }
    return true;
}

void SystemCounters::ReadVariablesFromStorage()
{
    // The writer's lock keeps the clean-up of temporaries from running while this object is
    // writing its file.
    std::lock_guard<std::mutex> lock(storageMutex_);
    const std::string path = log_.get_rootPath() + storageFileName();
    // A kill during an earlier write leaves its temporary behind; nothing else ever removes it.
    if (const int stale = Filesystem::RemoveStaleTemporaries(path)) {
        log_.addFormat("Removed %d stale temporary file(s) of %s", stale, path.c_str());
    }
    log_.addFormat("Reading persistent variables from %s", path.c_str());
    std::FILE* file = Filesystem::OpenRegularFile(path, nullptr);
    // This and the other early returns leave the counters as they are, which on a new object means
    // 0.
    if (file == nullptr) {
        log_.addError("ERROR - variable Storage file not found - reseting persistent variables!");
        return;
    }
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError parsed = document.LoadFile(file);
    // LoadFile on an open FILE does not close it, so it is closed here, ahead of the error return.
    std::fclose(file);
    if (parsed != tinyxml2::XML_SUCCESS) {
        log_.addError("Could not read file storage file correctly! Reseting persistent variables! ");
        return;
    }
    // The elements belong to document and are valid only while it lives.
    const tinyxml2::XMLElement* data = document.FirstChildElement("Data");
    if (data == nullptr) {
        log_.addError("LogSingleton: line Data not found in variableStorage file!");
        return;
    }
    const tinyxml2::XMLElement* system = data->FirstChildElement("SystemVariables");
    if (system == nullptr) {
        log_.addError("LogSingleton: line SystemVariables not found in variableStorage file!");
        return;
    }
    // Times and counts the system counts itself are never negative; the parts counters are set by
    // programs too, to any int. A refused value counts as a bad attribute.
    auto readCounter = [this](const tinyxml2::XMLElement* element, const char* name, long long minimum,
                              int* value) {
        const CountText read = readCount(element, name, minimum, value);
        if (read == CountText::OutOfRange) {
            log_.addError(std::string("Persistent variable ") + name + " out of range in variableStorage file: refused!");
        }
        return read;
    };
    // A time that is missing or refused is set to 0, and either way one error is logged:
    // readCounter has already reported the out-of-range case.
    for (int id = 0; id < 4; ++id) {
        int value = 0;
        const CountText read = readCounter(system, upTimeNames[id], 0, &value);
        if (read == CountText::Good) {
            systemVars_[id].store(value);
            log_.add(std::string(upTimeLabels[id]) + LogSingleton::GetHourString(value));
        } else {
            systemVars_[id].store(0);
            if (read != CountText::OutOfRange) {
                log_.addError(std::string("SystemVariable ") + upTimeNames[id] + " not found: reset to 0!");
            }
        }
    }
    // The file holds the previous start's run time; this start counts from 0.
    systemVars_[SysVarUpTimeLast].store(0);
    int starts = 0;
    const CountText readStarts = readCounter(system, "ProgramStarts", 0, &starts);
    if (readStarts == CountText::Good) {
        systemVars_[SysVarProgramStarts].store(starts);
        log_.add("System Variable: ProgramStarts =   ", starts);
    } else {
        systemVars_[SysVarProgramStarts].store(0);
        if (readStarts != CountText::OutOfRange) {
            log_.addError("SystemVariable ProgramStarts not found: reset to 0!");
        }
    }

    const tinyxml2::XMLElement* user = data->FirstChildElement("UserVariables");
    if (user != nullptr) {
        int value = 0;
        // A parts count that is missing or refused keeps its present value instead of going to 0.
        if (readCounter(user, "PartsGood", INT_MIN, &value) == CountText::Good) {
            PartsGood.store(value);
        }
        if (readCounter(user, "PartsBad", INT_MIN, &value) == CountText::Good) {
            PartsBad.store(value);
        }
    } else {
        log_.addError("LogSingleton: line UserVariables not found in variableStorage file!");
    }

    const tinyxml2::XMLElement* joints = data->FirstChildElement("JointDirChanges");
    if (joints != nullptr) {
        for (int j = 0; j < 9; ++j) {
            char name[8];
            std::snprintf(name, sizeof name, "J%d", j + 1);
            int value = 0;
            if (readCounter(joints, name, 0, &value) == CountText::Good) {
                // J1 goes to slot 10 and J9 to slot 18; a joint without a good value keeps its
                // present count.
                systemVars_[SysVarJointDirChanges1 + j].store(value);
            }
        }
        auto var = [this](int id) { return systemVars_[id].load(); };
        log_.addFormat("System Variable: DirectionChanges = %d %d %d %d %d %d %d %d %d", var(10), var(11), var(12),
                  var(13), var(14), var(15), var(16), var(17), var(18));
    } else {
        log_.addError("LogSingleton: line JointDirChanges not found in variableStorage file!");
    }
}
