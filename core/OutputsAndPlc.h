// The controller's digital outputs on reset and on error, its brake, the PLC interface (outputs, inputs, reference sequence) and the PLC triggers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/DOutTargetState.h"
#include "core/PLCInterface.h"
#include "core/PLCInterfaceTrigger.h"
#include "foundation/RobotState.h"
#include "motion/IPO.h"

class RobotMaster;

// Threads. The output tables, the brake channel and the trigger list are set by the project reader
// and by clients while the cycle applies them: tables and list are kept under locks and handed out
// as whole copies, and the cycle takes the trigger list by try-lock only. The PLC steps (Plc*,
// EvaluateTriggers, StepReferenceSequence) run on the cycle thread; referencing a joint and
// loading a triggered program wait on the bus or on files, so the main loop runs them.
class OutputsAndPlc {
public:
    static constexpr int maxIOs = DataTypes::RobotState::maxIOs;
    static constexpr int maxPLCTriggers = 10;
    static constexpr int brakeDelayMs = 500;
    using OutputTable = std::array<DOutTargetState, maxIOs>;

    explicit OutputsAndPlc(RobotMaster& controller);
    // The controller waits for the trigger starts and closes the cycle's requests before its parts go.
    ~OutputsAndPlc() = default;
    OutputsAndPlc(const OutputsAndPlc&) = delete;
    OutputsAndPlc& operator=(const OutputsAndPlc&) = delete;

    // ---- brake ----
    // Output channel of the brake, -1 none; the robot file sets it, a client may change it at run
    // time, so each use reads it once.
    int BrakeOutput() const { return brakeOutput_.load(); }
    void SetBrakeOutput(int channel) { brakeOutput_.store(channel); }
    // Waits 500 ms before switching the brake output on; off at once. Nothing without a brake output.
    void SetBrake(bool on);

    // ---- output tables ----
    void SetOutputOnReset(int channel, DOutTargetState state);
    void SetOutputOnError(int channel, DOutTargetState state);
    OutputTable OutputsOnReset() const;
    OutputTable OutputsOnError() const;
    void DOutResetOnReset();
    void DOutResetOnError(bool brakeOff);
    // True sets, False clears, NoChange leaves; then the brake output off when asked.
    void ApplyOutputTable(const OutputTable& table, bool brakeOff, const std::function<void(int, bool)>& set) const;

    // ---- PLC reference sequence ----
    // The reference sequence from index 0 (PLC input, ReferenceAllJoints).
    void StartReferenceSequence();
    // A reset ends the sequence: joints not yet started are not started any more.
    void EndReferenceSequence() { referenceRunning_.store(false); }
    bool ReferenceSequenceRunning() const { return referenceRunning_.load(); }
    // The index of the sequence's next step.
    int ReferenceSequenceIndex() const { return referenceStep_.load(); }

    // ---- cycle steps (cycle thread) ----
    // The running sequence's next step; nowUs is the period's start on the cycle's clock.
    void StepReferenceSequence(std::int64_t nowUs);
    void PlcOutputs();
    void PlcInputs();
    void EvaluateTriggers();

    // ---- PLC triggers ----
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger);
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const;
    void ClearPLCTriggers();
    // Stops the programs, then loads and starts the file on a thread of its own; returns at once.
    void LoadProgramAndStartAsync(const std::string& fileName, IPO::StopReason reason);
    // Waits (bounded) until no trigger thread runs.
    bool WaitForTriggerStarts(std::chrono::milliseconds timeout);
    int TriggerStartsRunning() const { return triggerStartsRunning_.load(); }
    // Counts a trigger start from its request until it started, failed or was dropped.
    std::atomic<int>& TriggerStartsCounter() { return triggerStartsRunning_; }

    // ---- system shutdown ----
    // What the PLC's shutdown input asks for; installed by the process at start-up, before the cycle runs.
    void SetShutdownSystem(std::function<void(bool powerOff)> shutdown) { shutdownSystem_ = std::move(shutdown); }
    const std::function<void(bool powerOff)>& ShutdownSystem() const { return shutdownSystem_; }

private:
    // Referencing a joint waits on the bus (half a second and more on CANopen drives): the
    // sequence hands each joint to the main loop through the cycle's requests and only watches it.
    // False when the queue was full; the joint is then handed over again next period.
    bool PostReferenceJoint(int joint);
    void ReferenceJoint(int joint);

    RobotMaster& rm_;
    std::atomic<int> brakeOutput_{-1};

    mutable std::mutex tablesMutex_;
    OutputTable onReset_{};
    OutputTable onError_{};

    PLCInterface::ReferenceSequence referenceSequence_;
    std::atomic<int> referenceStep_{0};
    std::atomic<bool> referenceRunning_{false};
    // The last step was handed over: the cycle sets it, a start from another thread clears it.
    std::atomic<bool> referenceSequenceDone_{false};
    int referenceJointRefused_ = -1;      // cycle thread: a joint the full queue refused
    std::atomic<bool> referenceBusy_{false};  // a joint handed over and not yet referenced

    PLCInterface::InputEdges inputEdges_;  // cycle thread

    mutable std::mutex triggersMutex_;
    std::vector<PLCTrigger::PLCInterfaceTrigger> triggers_;  // storage reused; the first count are in use
    int triggerCount_ = 0;
    std::atomic<int> triggerStartsRunning_{0};

    std::function<void(bool powerOff)> shutdownSystem_;
};
