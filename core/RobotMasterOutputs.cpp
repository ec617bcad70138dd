// Digital outputs, the brake, the PLC interface's outputs, inputs and reference sequence, and the PLC triggers.
#include "core/RobotMaster.h"

#include <system_error>

#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "foundation/ThreadSetup.h"

// ---- outputs and brake ----

void RobotMaster::SetBrake(bool on)
{
    const int brake = brakeOutput.load();
    if (brake < 0 || brake >= maxIOs) {
        return;
    }
    // Only switching on waits, and it blocks the calling thread for brakeDelayMs. Switching off
    // takes effect without delay.
    if (on) {
        OperationsClock().SleepFor(std::chrono::milliseconds(brakeDelayMs));
    }
    SetManualDOut(brake, on);
}

void RobotMaster::DOutResetOnReset()
{
    ApplyOutputTable(OutputsOnReset(), true, [this](int i, bool on) { SetManualDOut(i, on); });
}

// A running main or direct program counts as moving even if no joint moves at that moment; a
// paused one does not. Otherwise the jog values decide.
bool RobotMaster::IsMoving() const
{
    if (ipo.GetRunState() == IPO::RunStateRunning || directIpo.GetRunState() == IPO::RunStateRunning) {
        return true;
    }
    // The jog values are atomics, so they are copied one by one into a plain array for the check.
    // The copy may mix values from two updates.
    float values[jointCount];
    for (int j = 0; j < jointCount; ++j) {
        values[j] = jogValues[j].load();
    }
    return IsJogRequested(values);
}

// ---- PLC interface ----

void RobotMaster::StartPLCReferenceSequence()
{
    const PLCInterfaceConfig config = LogSingleton::instance().get_plcInterface();
    bool any = false;
    for (int joint : config.JointToRef) {
        any = any || joint >= 0;
    }
    if (!any) {
        LogSingleton::instance().add(
            "RobotMaster: reference all: the PLC reference sequence (PLCInterfaceRefSequence) names no joint, "
            "nothing is referenced");
        return;
    }
    // The done mark and the step are set before the running flag, so whoever sees the flag finds a
    // sequence that begins at step 0.
    referenceSequenceDone = false;
    plcReferenceStep.store(0);
    flagPLCReferenceRunning.store(true);
}

// Advances the sequence by at most one joint per call and never waits, as it runs in the cycle.
// The joint is handed to the worker, and referenceBusy holds back the next step until the worker
// has started it.
void RobotMaster::PLCReferenceSequenceStep()
{
    // The joint handed over last is still being started: the cycle goes on with its period.
    if (referenceBusy.load()) {
        return;
    }
    // The running flag falls one call later than the last hand-over, once the worker is free.
    // Clearing it together with the last joint would make the worker skip that joint, because it
    // tests the flag before referencing.
    if (referenceSequenceDone) {
        referenceSequenceDone = false;
        flagPLCReferenceRunning.store(false);
        return;
    }
    const PLCInterfaceConfig config = LogSingleton::instance().get_plcInterface();
    bool finished = false;
    const int joint = plcReferenceSequence.Advance(config, workStartUs, plcReferenceStep, &finished);
    if (joint >= 0) {
        LogSingleton::instance().add("Referencing joint", joint);
        QueueReferenceJoint(joint);
    }
    if (finished) {
        // Ends once the last joint handed over has been started.
        referenceSequenceDone = true;
    }
}

// There is one slot and no list, so a joint queued before the worker took the previous one would
// replace it. The busy check in PLCReferenceSequenceStep prevents that. The thread is created with
// the first joint.
void RobotMaster::QueueReferenceJoint(int joint)
{
    std::lock_guard<std::mutex> lock(referenceMutex);
    if (referenceWorkerStop) {
        return;
    }
    if (!referenceWorker.joinable()) {
        referenceWorker = std::thread(&RobotMaster::ReferenceWorkerLoop, this);
    }
    referenceJointQueued = joint;
    referenceBusy.store(true);
    referenceWake.notify_all();
}

void RobotMaster::ReferenceWorkerLoop()
{
    // Started by the cycle thread: referencing waits on the bus at normal priority.
    ThreadSetup::Begin("ref-worker");
    LogSingleton& log = LogSingleton::instance();
    std::unique_lock<std::mutex> lock(referenceMutex);
    while (true) {
        // A negative joint means the slot is empty. The condition is tested before sleeping, so a
        // joint queued before the thread got here is not missed.
        referenceWake.wait(lock, [this] { return referenceWorkerStop || referenceJointQueued >= 0; });
        if (referenceWorkerStop) {
            referenceBusy.store(false);
            return;
        }
        const int joint = referenceJointQueued;
        referenceJointQueued = -1;
        // The mutex is released while referencing, which takes long; otherwise the cycle would
        // block in QueueReferenceJoint.
        lock.unlock();
        // An exception leaving a thread function ends the whole process, so every type is caught
        // and logged, and the worker stays ready for the next joint.
        try {
            // A reset meanwhile ended the sequence: its joints are not started any more.
            if (flagPLCReferenceRunning.load()) {
                ReferenceJoints(joint);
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
        lock.lock();
        // A joint queued while the lock was released keeps the busy flag up until it has been
        // handled too.
        if (referenceJointQueued < 0) {
            referenceBusy.store(false);
        }
    }
}

void RobotMaster::StopReferenceWorker()
{
    {
        std::lock_guard<std::mutex> lock(referenceMutex);
        referenceWorkerStop = true;
        referenceWake.notify_all();
    }
    // The join is done without the mutex, because the worker needs it to wake up and see the stop
    // flag. That flag stays set, so QueueReferenceJoint does not start a new thread afterwards.
    if (referenceWorker.joinable()) {
        referenceWorker.join();
    }
}

void RobotMaster::PLCInterfaceOutputs()
{
    const PLCInterfaceConfig config = LogSingleton::instance().get_plcInterface();
    if (!config.Active) {
        return;
    }
    // Fault and no-fault are always opposites, but the two program outputs are not: with a fault
    // and no program running, both are off. While homing without a program, no-fault and
    // program-not-running are on.
    const std::string& hw = commandedState.hardwareState;
    const bool noFault = hw == "NoError" || hw == "operation_enabled" || hw == "Homing";
    const bool running = ipo.flagRunning.load();
    const auto set = [&](int channel, bool on) {
        // Outputs whose configured number is not a channel are left out, so each signal can be
        // used or omitted on its own.
        if (PLCInterface::IsChannel(channel)) {
            commandedState.digitalOutputs[channel] = on;
        }
    };
    set(config.NoFaultNumber, noFault);
    set(config.FaultNumber, !noFault);
    set(config.ProgramRunningNumber, running);
    set(config.ProgramNotRunningNumber, noFault && !running);
    set(config.RobotIsReferenced, protocol->allReferenced.load());
}

void RobotMaster::PLCInterfaceInputs()
{
    using namespace PLCInterface;
    LogSingleton& log = LogSingleton::instance();
    const PLCInterfaceConfig config = log.get_plcInterface();
    if (!config.Active) {
        return;
    }
    PlcDecisions decided;
    for (int k = 0; k < inputCount; ++k) {
        const Input input = static_cast<Input>(k);
        const int channel = InputChannel(config, input);
        // Only a rising edge leads to a decision, so an input that stays on does not repeat its
        // action each period. An input without a valid channel is skipped before its edge is
        // looked at.
        if (!IsChannel(channel) || !plcInputEdges.Rising(input, commandedState.digitalInputs[channel])) {
            continue;
        }
        // As the cycle sees the robot now: an earlier input's actions of this period have not run yet.
        Situation s;
        s.running = ipo.flagRunning.load();
        s.runState = ipo.GetRunState();
        s.motorsEnabled = protocol->GetMotorEnabled();
        s.referencingSatisfied = !protocol->referencingMandatory.load() || protocol->allReferenced.load();
        s.sequenceRunning = flagPLCReferenceRunning.load();
        decided.Add(Decide(input, s));
    }
    // The cycle never waits: the main loop logs and acts, in this order.
    plcRequests.PostDecisions(*this, decided);
}
