// The persistent operating counters (run times, program starts, joint reversals, parts) and their
// file "variableStorage.xml" in the data root. One per process.
#pragma once

#include "foundation/Clock.h"

#include <atomic>
#include <mutex>
#include <string>

class LogSingleton;

// Ids of the persistent counters (5 to 9 are unused).
enum SystemVar : int {
    SysVarUpTimeComplete = 0,  // run time over all starts, minutes
    SysVarUpTimeLast = 1,      // run time of the current start, minutes
    SysVarUpTimeEnabled = 2,   // time with the drives enabled, minutes
    SysVarUpTimeMotion = 3,    // time in motion, minutes
    SysVarProgramStarts = 4,   // program starts
    SysVarJointDirChanges1 = 10,  // direction reversals of joint 1; joint j (1..9) is 9 + j
    SysVarJointDirChanges9 = 18,
};

class SystemCounters {
public:
    static constexpr int storageIntervalSeconds = 300;

    // The process-wide object: the process-wide log's data root and clock. Never destroyed.
    static SystemCounters& instance();

    // Counters that keep their file in the data root of log, report to it and time their writes
    // on clock (a test's own).
    SystemCounters(LogSingleton& log, Clock& clock);
    SystemCounters(const SystemCounters&) = delete;
    SystemCounters& operator=(const SystemCounters&) = delete;

    std::atomic<int> PartsGood{0};
    std::atomic<int> PartsBad{0};
    void IncreaseSystemVariables(int id, int n);
    int GetSystemVar(SystemVar id) const;
    int GetSystemVar(int id) const { return GetSystemVar(static_cast<SystemVar>(id)); }
    // Writes "variableStorage.xml" when 300 s have passed since the last write; true when written.
    bool WriteVariablesToStorage();
    // force: writes whatever the time since the last write (the process ends).
    bool WriteVariablesToStorage(bool force);
    void ReadVariablesFromStorage();
    static const char* storageFileName() { return "variableStorage.xml"; }

private:
    std::string storageText() const;

    LogSingleton& log_;
    Clock& clock_;
    // ids 0..18, and millisecond accumulators of ids 0..3
    std::atomic<int> systemVars_[19] = {};
    std::atomic<int> accumulatorsMs_[4] = {};
    std::mutex storageMutex_;
    Clock::MonotonicTime lastStorageWrite_;
};
