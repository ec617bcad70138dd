// Digital outputs, the brake, the PLC interface's outputs, inputs and reference sequence.
#include "core/OutputsAndPlc.h"

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/DisplayMessages.h"
#include "foundation/ControllerSettings.h"
#include "hardware/HardwareProtocol.h"

OutputsAndPlc::OutputsAndPlc(RobotMaster& controller) : rm_(controller)
{
    // With every channel at NoChange, a reset or an error switches no output from the tables until
    // a state has been configured for it.
    onReset_.fill(DOutTargetState::NoChange);
    onError_.fill(DOutTargetState::NoChange);
}

// ---- outputs and brake ----

void OutputsAndPlc::SetBrake(bool on)
{
    // Loaded once, so the range check and the switching use the same channel even if the setting
    // changes in between. A channel outside 0..maxIOs-1 means no brake output, and the call
    // returns without the delay.
    const int brake = brakeOutput_.load();
    if (brake < 0 || brake >= maxIOs) {
        return;
    }
    // Switching on holds up the calling thread for brakeDelayMs before the output changes;
    // switching off takes effect at once.
    if (on) {
        rm_.OperationsClock().SleepFor(std::chrono::milliseconds(brakeDelayMs));
    }
    rm_.SetManualDOut(brake, on);
}

void OutputsAndPlc::SetOutputOnReset(int channel, DOutTargetState state)
{
    // A channel out of range is ignored without a log line.
    if (channel >= 0 && channel < maxIOs) {
        std::lock_guard<std::mutex> lock(tablesMutex_);
        onReset_[static_cast<std::size_t>(channel)] = state;
    }
}

void OutputsAndPlc::SetOutputOnError(int channel, DOutTargetState state)
{
    if (channel >= 0 && channel < maxIOs) {
        std::lock_guard<std::mutex> lock(tablesMutex_);
        onError_[static_cast<std::size_t>(channel)] = state;
    }
}

// Returns a copy made under the lock, so the caller can switch outputs from it without holding
// tablesMutex_.
OutputsAndPlc::OutputTable OutputsAndPlc::OutputsOnReset() const
{
    std::lock_guard<std::mutex> lock(tablesMutex_);
    return onReset_;
}

OutputsAndPlc::OutputTable OutputsAndPlc::OutputsOnError() const
{
    std::lock_guard<std::mutex> lock(tablesMutex_);
    return onError_;
}

void OutputsAndPlc::ApplyOutputTable(const OutputTable& table, bool brakeOff,
                                     const std::function<void(int, bool)>& set) const
{
    for (int i = 0; i < maxIOs; ++i) {
        const DOutTargetState state = table[static_cast<std::size_t>(i)];
        if (state == DOutTargetState::True) {
            set(i, true);
        } else if (state == DOutTargetState::False) {
            set(i, false);
        }
    }
    // The brake comes after the table so that brakeOff wins: with the brake on channel 5 and True
    // in the table for 5, set(5, true) is followed by set(5, false).
    const int brake = brakeOutput_.load();
    if (brakeOff && brake >= 0 && brake < maxIOs) {
        set(brake, false);
    }
}

void OutputsAndPlc::DOutResetOnReset()
{
    // A reset always asks for the brake output to be off, whatever the table holds for that
    // channel.
    ApplyOutputTable(OutputsOnReset(), true, [this](int i, bool on) { rm_.SetManualDOut(i, on); });
}

void OutputsAndPlc::DOutResetOnError(bool brakeOff)
{
    // With brakeOff false the brake output changes only if the error table names its channel.
    ApplyOutputTable(OutputsOnError(), brakeOff, [this](int i, bool on) { rm_.SetManualDOut(i, on); });
}

// ---- PLC interface ----

void OutputsAndPlc::StartReferenceSequence()
{
    const PLCInterfaceConfig config = ControllerSettings::instance().get_plcInterface();
    bool any = false;
    // A negative entry names no joint, so {-1, 2, -1} is a sequence to run and {-1, -1, -1} is
    // not.
    for (int joint : config.JointToRef) {
        any = any || joint >= 0;
    }
    if (!any) {
        LogSingleton::instance().add(
            "RobotMaster: reference all: the PLC reference sequence (PLCInterfaceRefSequence) names no joint, "
            "nothing is referenced");
        return;
    }
    referenceSequenceDone_.store(false);
    referenceStep_.store(0);
    // Set last, because StepReferenceSequence looks at this flag first: once it sees true, the
    // step and the done mark are already back at their start.
    referenceRunning_.store(true);
}

// Moves the sequence on by at most one action per call and never waits. The order of the checks
// matters: not running, last joint still being started, refused joint to offer again, end reached,
// and only then the next joint.
void OutputsAndPlc::StepReferenceSequence(std::int64_t nowUs)
{
    if (!referenceRunning_.load()) {
        // A joint still waiting to be offered again is forgotten once the sequence has ended, so
        // it does not turn up in the next one.
        referenceJointRefused_ = -1;
        return;
    }
    // The joint handed over last is still being started: the cycle goes on with its period.
    if (referenceBusy_.load()) {
        return;
    }
    // Advance is not called while a refused joint waits, so the joint is offered again on later
    // calls and is not skipped.
    if (referenceJointRefused_ >= 0) {
        if (PostReferenceJoint(referenceJointRefused_)) {
            referenceJointRefused_ = -1;
        }
        return;
    }
    // Reached only when no joint is busy or refused, so at the earliest one call after Advance
    // reported the end.
    if (referenceSequenceDone_.load()) {
        referenceSequenceDone_.store(false);
        referenceRunning_.store(false);
        return;
    }
    const PLCInterfaceConfig config = ControllerSettings::instance().get_plcInterface();
    bool finished = false;
    // The joint and the end are handled separately below, so a call that yields both loses
    // neither.
    const int joint = referenceSequence_.Advance(config, nowUs, referenceStep_, &finished);
    if (joint >= 0) {
        LogSingleton::instance().add("Referencing joint", joint);
        if (!PostReferenceJoint(joint)) {
            referenceJointRefused_ = joint;
        }
    }
    if (finished) {
        // Ends once the last joint handed over has been started.
        referenceSequenceDone_.store(true);
    }
}

bool OutputsAndPlc::PostReferenceJoint(int joint)
{
    // Set before posting, because the request may run and clear the flag before PostRequest
    // returns. Set afterwards, it could stay true with no request left to clear it, and the
    // sequence would stand still.
    referenceBusy_.store(true);
    OutputsAndPlc* outputs = this;
    if (rm_.cycle.PostRequest([outputs, joint] { outputs->ReferenceJoint(joint); })) {
        return true;
    }
    // A refused request never runs, so the flag has to be cleared here or the next step would wait
    // for it.
    referenceBusy_.store(false);
    return false;
}

// Runs as the posted request. Exceptions of every type end here with a log line, so a joint that
// fails does not stop the sequence from going on to the next.
void OutputsAndPlc::ReferenceJoint(int joint)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        // A reset meanwhile ended the sequence: its joints are not started any more.
        if (referenceRunning_.load()) {
            rm_.operations_.ReferenceJoints(joint);
        }
    } catch (const std::exception& e) {
        log.addFormat("RobotMaster: referencing joint %d failed: %s", joint, e.what());
    } catch (int code) {
        log.addFormat("RobotMaster: referencing joint %d failed: code %d", joint, code);
    } catch (const char* text) {
        log.addFormat("RobotMaster: referencing joint %d failed: %s", joint, text != nullptr ? text : "");
    } catch (...) {
        log.addFormat("RobotMaster: referencing joint %d failed", joint);
    }
    // Reached after success, failure or a skipped joint alike; until then StepReferenceSequence
    // hands over nothing more.
    referenceBusy_.store(false);
}

void OutputsAndPlc::PlcOutputs()
{
    const PLCInterfaceConfig config = ControllerSettings::instance().get_plcInterface();
    if (!config.Active) {
        return;
    }
    DataTypes::RobotState& state = rm_.commandedState;
    const std::string& hw = state.hardwareState;
    // Any text other than these three counts as a fault.
    const bool noFault = hw == "NoError" || hw == "operation_enabled" || hw == "Homing";
    const bool running = rm_.ipo.flagRunning.load();
    // A channel that is not configured is skipped. If two entries name the same channel, the later
    // call below decides its level.
    const auto set = [&](int channel, bool on) {
        if (PLCInterface::IsChannel(channel)) {
            state.digitalOutputs[channel] = on;
        }
    };
    set(config.NoFaultNumber, noFault);
    set(config.FaultNumber, !noFault);
    set(config.ProgramRunningNumber, running);
    set(config.ProgramNotRunningNumber, noFault && !running);
    set(config.RobotIsReferenced, rm_.protocol->allReferenced.load());
}

// Gathers the decisions for all inputs that rose in this period and posts them together, so
// nothing is carried out inside the loop.
void OutputsAndPlc::PlcInputs()
{
    using namespace PLCInterface;
    const PLCInterfaceConfig config = ControllerSettings::instance().get_plcInterface();
    if (!config.Active) {
        return;
    }
    RobotMaster& rm = rm_;
    HardwareProtocol& protocol = *rm.protocol;
    PlcDecisions decided;
    for (int k = 0; k < inputCount; ++k) {
        const Input input = static_cast<Input>(k);
        const int channel = InputChannel(config, input);
        // IsChannel is tested first, so digitalInputs is not read with an invalid index. An input
        // without a rising edge adds no decision.
        if (!IsChannel(channel) || !inputEdges_.Rising(input, rm.commandedState.digitalInputs[channel])) {
            continue;
        }
        // As the cycle sees the robot now: an earlier input's actions of this period have not run yet.
        Situation s;
        s.running = rm.ipo.flagRunning.load();
        s.runState = rm.ipo.GetRunState();
        s.motorsEnabled = protocol.GetMotorEnabled();
        // Satisfied when referencing is not mandatory, or when it is and all joints are
        // referenced.
        s.referencingSatisfied = !protocol.referencingMandatory.load() || protocol.allReferenced.load();
        s.sequenceRunning = referenceRunning_.load();
        decided.Add(Decide(input, s));
    }
    // The cycle never waits: the main loop logs and acts, in this order.
    rm.plcRequests.PostDecisions(rm, decided);
}
