// The controller's PLC triggers: the stored list, their evaluation in the cycle, and the start of a triggered program on its own thread.
#include <thread>

#include "core/OutputsAndPlc.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ThreadSetup.h"

void OutputsAndPlc::TriggerStart(const std::string& fileName)
{
    // Started by the cycle thread: loading reads files at normal priority.
    ThreadSetup::Begin("plc-trigger");
    LogSingleton& log = LogSingleton::instance();
    try {
        IPO& ipo = rm_.ipo;
        // The next rising edge while a load is under way must neither empty the interpreter under
        // that load nor start what it leaves half done: the load in progress wins. The deletion
        // and the load are one claimed step, so no other load slips in between.
        const int result = ipo.ReplaceProgramSynchronous(fileName, false);
        if (result == 3) {
            log.addFormat("RobotMaster: PLC trigger ignored, a program is still loading: '%s'", fileName.c_str());
        } else if (result == 2) {
            log.addFormat("RobotMaster: PLC trigger ignored, the program was refused: '%s'", fileName.c_str());
        } else if (!ipo.IsProgramLoaded()) {
            log.addFormat("RobotMaster: Could not load program '%s'", fileName.c_str());
        } else {
            rm_.StartProgram();
        }
    } catch (const std::exception& e) {
        log.addFormat("RobotMaster: PLC trigger start failed: %s", e.what());
    } catch (int code) {
        log.addFormat("RobotMaster: PLC trigger start failed: code %d", code);
    } catch (const char* text) {
        log.addFormat("RobotMaster: PLC trigger start failed: %s", text != nullptr ? text : "");
    } catch (...) {
        log.add("RobotMaster: PLC trigger start failed");
    }
    triggerStartsRunning_.fetch_sub(1);
}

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
    return std::vector<PLCTrigger::PLCInterfaceTrigger>(triggers_.begin(), triggers_.begin() + triggerCount_);
}

void OutputsAndPlc::ClearPLCTriggers()
{
    std::lock_guard<std::mutex> lock(triggersMutex_);
    triggerCount_ = 0;
}

void OutputsAndPlc::LoadProgramAndStartAsync(const std::string& fileName, IPO::StopReason reason)
{
    rm_.StopProgram(reason);
    triggerStartsRunning_.fetch_add(1);
    try {
        std::thread(&OutputsAndPlc::TriggerStart, this, fileName).detach();
    } catch (const std::system_error& e) {
        triggerStartsRunning_.fetch_sub(1);
        LogSingleton::instance().addFormat("RobotMaster: could not start the PLC trigger thread: %s", e.what());
    }
}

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
    std::vector<std::string> starts;
    {
        // Never wait on the cycle thread: a writer holds the list for a moment, the edge comes next period.
        std::unique_lock<std::mutex> lock(triggersMutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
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
