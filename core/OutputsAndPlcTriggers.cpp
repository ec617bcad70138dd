// The controller's PLC triggers: the stored list, their evaluation in the cycle, and the start of a triggered program through the command path.
#include <thread>

#include "core/OutputsAndPlc.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"

// Slots are reused. ClearPLCTriggers resets only the count, so triggers_ may hold more elements
// than are in use. With five elements and count 0, the next trigger overwrites slot 0, edge memory
// included, and the vector does not grow.
void OutputsAndPlc::AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger)
{
    std::lock_guard<std::mutex> lock(triggersMutex_);
    if (triggerCount_ >= maxPLCTriggers) {
        LogSingleton::instance().addFormat("Can not add more than %d PLC triggers", maxPLCTriggers);
        return;
    }
    if (triggerCount_ < static_cast<int>(triggers_.size())) {
        triggers_[triggerCount_] = trigger;
    } else {
        triggers_.push_back(trigger);
    }
    ++triggerCount_;
}

std::vector<PLCTrigger::PLCInterfaceTrigger> OutputsAndPlc::GetPLCTriggers() const
{
    std::lock_guard<std::mutex> lock(triggersMutex_);
    // Elements from triggerCount_ onward are left over from before a clear and must not be handed
    // out.
    return std::vector<PLCTrigger::PLCInterfaceTrigger>(triggers_.begin(), triggers_.begin() + triggerCount_);
}

void OutputsAndPlc::ClearPLCTriggers()
{
    std::lock_guard<std::mutex> lock(triggersMutex_);
    triggerCount_ = 0;
}

void OutputsAndPlc::LoadProgramAndStartAsync(const std::string& fileName, IPO::StopReason reason)
{
    rm_.plcRequests.PostTriggerStart(rm_, fileName, reason);
}

// With no start pending it returns true even for a zero timeout, as the counter is tested before
// the deadline.
bool OutputsAndPlc::WaitForTriggerStarts(std::chrono::milliseconds timeout)
{
    // Real time, not the cycle's clock: a test clock would never let the wait end.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (triggerStartsRunning_.load() > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void OutputsAndPlc::EvaluateTriggers()
{
    // Names are collected under the lock and posted after its release, so the list is not held
    // during the posting.
    std::vector<std::string> starts;
    {
        // Never wait on the cycle thread: a writer holds the list for a moment, the edge comes next period.
        std::unique_lock<std::mutex> lock(triggersMutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // The edge memories stay as they were, so a signal still on next period counts as
            // risen then.
            return;
        }
        LogSingleton& log = LogSingleton::instance();
        const int n = std::min(triggerCount_, static_cast<int>(triggers_.size()));
        for (int i = 0; i < n; ++i) {
            PLCTrigger::PLCInterfaceTrigger& t = triggers_[i];
            if (t.Channel < 0) {
                continue;
            }
            bool value = false;
            if (t.signalType == PLCTrigger::PLCInterfaceTrigger::DIn &&
                t.Channel <= PLCTrigger::PLCInterfaceTrigger::maxDIn) {
                value = rm_.commandedState.digitalInputs[t.Channel];
            } else if (t.signalType == PLCTrigger::PLCInterfaceTrigger::GSig &&
                       t.Channel <= PLCTrigger::PLCInterfaceTrigger::maxGSig) {
                value = rm_.commandedState.globalSignals[t.Channel];
            } else {
                continue;
            }
            // Only the change from off to on fires: values 0, 1, 1, 0, 1 fire in the second and
            // fifth period.
            if (value && t.Active && !t.lastSignalState) {
                log.addFormat("RobotMaster: PLC-Interface - Trigger %d detected!", i);
                if (t.targetType == PLCTrigger::PLCInterfaceTrigger::Program) {
                    starts.push_back(t.FileName);
                }
            }
            // The memory follows the signal for inactive triggers too.
            t.lastSignalState = value;
        }
    }
    for (const std::string& name : starts) {
        LoadProgramAndStartAsync(name, IPO::StopPLC);
    }
}
