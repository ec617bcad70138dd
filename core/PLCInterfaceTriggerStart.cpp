// The controller's PLC triggers: the stored list, their evaluation in the cycle, and the start of a triggered program through the command path.
#include <thread>

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"

// Appends under the mutex that EvaluatePLCTriggers tries to take. Once maxPLCTriggers are stored,
// a further one is dropped with a log line and the caller gets no result.
void RobotMaster::AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger)
{
    std::lock_guard<std::mutex> lock(plcTriggersMutex);
    if (plcTriggerCount >= maxPLCTriggers) {
        LogSingleton::instance().addFormat("Can not add more than %d PLC triggers", maxPLCTriggers);
        return;
    }
    // ClearPLCTriggers resets only the count, so old entries stay in the vector. With 5 entries
    // and a count of 0, the next trigger overwrites slot 0; push_back is reached only when the
    // count has caught up with the size.
    if (plcTriggerCount < static_cast<int>(plcTriggers.size())) {
        plcTriggers[plcTriggerCount] = trigger;
    } else {
        plcTriggers.push_back(trigger);
    }
    ++plcTriggerCount;
}

std::vector<PLCTrigger::PLCInterfaceTrigger> RobotMaster::GetPLCTriggers() const
{
    std::lock_guard<std::mutex> lock(plcTriggersMutex);
    // Entries behind plcTriggerCount are left over from before a clear and must not be handed out.
    return std::vector<PLCTrigger::PLCInterfaceTrigger>(plcTriggers.begin(), plcTriggers.begin() + plcTriggerCount);
}

void RobotMaster::ClearPLCTriggers()
{
    std::lock_guard<std::mutex> lock(plcTriggersMutex);
    plcTriggerCount = 0;
}

void RobotMaster::LoadProgramAndStartAsync(const std::string& fileName, IPO::StopReason reason)
{
    plcRequests.PostTriggerStart(*this, fileName, reason);
}

// Polls the ticket count every 2 ms; false means starts were still running when the timeout had
// passed.
bool RobotMaster::WaitForTriggerStarts(std::chrono::milliseconds timeout)
{
    // Real time, not the cycle's clock: a test clock would never let the wait end.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (triggerStartsRunning.load() > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void RobotMaster::EvaluatePLCTriggers()
{
    // Names are collected under the lock and posted after its release, so the list is not held
    // while requests are queued.
    std::vector<std::string> starts;
    {
        // Never wait on the cycle thread: a writer holds the list for a moment, the edge comes next period.
        std::unique_lock<std::mutex> lock(plcTriggersMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            return;
        }
        LogSingleton& log = LogSingleton::instance();
        const int n = std::min(plcTriggerCount, static_cast<int>(plcTriggers.size()));
        for (int i = 0; i < n; ++i) {
            PLCTrigger::PLCInterfaceTrigger& t = plcTriggers[i];
            if (t.Channel < 0) {
                continue;
            }
            bool value = false;
            // The limits are tested again because the fields are public and Channel indexes the
            // arrays directly.
            if (t.signalType == PLCTrigger::PLCInterfaceTrigger::DIn &&
                t.Channel <= PLCTrigger::PLCInterfaceTrigger::maxDIn) {
                value = commandedState.digitalInputs[t.Channel];
            } else if (t.signalType == PLCTrigger::PLCInterfaceTrigger::GSig &&
                       t.Channel <= PLCTrigger::PLCInterfaceTrigger::maxGSig) {
                value = commandedState.globalSignals[t.Channel];
            } else {
                continue;
            }
            // Only a rising edge fires: off, on, on gives one start, in the second period. The
            // state is stored below for inactive triggers too.
            if (value && t.Active && !t.lastSignalState) {
                log.addFormat("RobotMaster: PLC-Interface - Trigger %d detected!", i);
                if (t.targetType == PLCTrigger::PLCInterfaceTrigger::Program) {
                    starts.push_back(t.FileName);
                }
            }
            t.lastSignalState = value;
        }
    }
    for (const std::string& name : starts) {
        LoadProgramAndStartAsync(name, IPO::StopPLC);
    }
}
