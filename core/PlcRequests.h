// The PLC's requests on the command path: the actions the cycle decided on the PLC inputs, and the programs the triggers start.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/CommandPath.h"
#include "core/PLCInterface.h"
#include "motion/IPO.h"

class RobotMaster;

// The decisions on the inputs that rose in one period, in the order the cycle took them.
struct PlcDecisions {
    PLCInterface::Decision decisions[PLCInterface::inputCount] = {};
    int count = 0;
    void Add(const PLCInterface::Decision& d)
    {
        if (count < PLCInterface::inputCount) {
            decisions[count++] = d;
        }
    }
};

// The "PLCInterface" and "PLCTrigger" sources. Posting never waits (the cycle posts); a source that
// is full refuses, and the first refusal of a run of them is logged.
class PlcRequests {
public:
    explicit PlcRequests(CommandPath& path);
    ~PlcRequests();
    PlcRequests(const PlcRequests&) = delete;
    PlcRequests& operator=(const PlcRequests&) = delete;

    // One request for the period's decisions: their log lines and actions run on the main loop,
    // so a line still comes right before its action. True when nothing was to be posted or it was queued.
    bool PostDecisions(RobotMaster& rm, const PlcDecisions& list);
    // Stops the programs, then loads the file off the main loop and starts it once it has loaded.
    // Counted in rm.triggerStartsRunning until it started, failed or was dropped.
    bool PostTriggerStart(RobotMaster& rm, const std::string& fileName, IPO::StopReason reason);
    // Drops what waits and refuses what follows; the owner calls it before its parts go.
    void Close();

    CommandSource& Inputs() { return *inputs_; }
    CommandSource& Triggers() { return *triggers_; }

private:
    bool Post(CommandSource& source, std::function<void()> action, std::atomic<bool>& refusing, const char* what);
    void StartWhenLoaded(RobotMaster& rm, const std::string& fileName, std::shared_ptr<void> ticket);

    std::shared_ptr<CommandSource> inputs_;
    std::shared_ptr<CommandSource> triggers_;
    std::atomic<bool> inputsRefusing_{false};
    std::atomic<bool> triggersRefusing_{false};
};

// Main loop's thread: one decision's log line and server text, then its actions in the order
// PLCInterface::Action gives.
void RunPlcDecision(RobotMaster& rm, const PLCInterface::Decision& decision);
