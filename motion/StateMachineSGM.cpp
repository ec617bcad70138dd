/*
 * Steps a robot through a fixed cycle of programs, gated by digital inputs and reported through
 * digital outputs. ProcessFSM is called repeatedly, picks the action for the current state, and
 * most actions hand over to RunProgram, which loads, starts and awaits one program in small sub
 * steps. Pauses in the cycle are deadlines that ProcessFSM checks, so it does not sleep. Init must
 * run before a cycle, as it sets the outputs, replay mode, sub step and state the rest relies on.
 */
#include "motion/StateMachineSGM.h"

#include <chrono>

#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "motion/StateMachineHost.h"

namespace QuilloStateMachine {

namespace {

// Reduces a time point to a plain integer so that the deadline can be stored and loaded as one
// atomic value.
std::int64_t NanosecondsOf(Clock::MonotonicTime time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

} // namespace

StateMachineSGM::StateMachineSGM() = default;

StateMachineSGM::~StateMachineSGM() = default;

void StateMachineSGM::SetOutput(int channel, bool on)
{
    if (host != nullptr) {
        host->SetManualDOut(channel, on);
    }
}

// A channel outside the range reads as false, so a negated test on such a channel passes.
bool StateMachineSGM::Input(const DataTypes::RobotState& robotState, int channel) const
{
    return channel >= 0 && channel < DataTypes::RobotState::maxIOs && robotState.digitalInputs[channel];
}

bool StateMachineSGM::Output(const DataTypes::RobotState& robotState, int channel) const
{
    return channel >= 0 && channel < DataTypes::RobotState::maxIOs && robotState.digitalOutputs[channel];
}

void StateMachineSGM::Init()
{
    LogSingleton& log = LogSingleton::instance();
    SetOutput(doutPartGrabbed, false);
    SetOutput(doutInMould, false);
    SetOutput(doutClearA, false);
    SetOutput(doutClearB, false);
    SetOutput(doutSpare, false);
    SetOutput(doutManual, false);
    SetOutput(doutRobotFailure, false);
    if (host != nullptr) {
        host->SetMotionMode(motionModeFSM);
    }
    if (ipo != nullptr) {
        // RunProgram moves on only when the interpreter is idle, so a program that kept repeating
        // would hold the sequence in its done step.
        ipo->replayMode.store(IPO::ReplayOnce);
    }
    if (host != nullptr) {
        host->SetStateMachineActive(true);
    }
    // A sequence stopped half-way through a program run must begin with the home move, not with
    // the exit action of the run it left (that would signal a clear mould from inside it).
    subStep.store(SubStepArm);
    state.store(StateStart);
    log.add("FSM EM67 initialized.");
    log.add("FSM running in state ", static_cast<int>(state.load()));
}

// Does nothing when the sequence is not active, so a repeated call cannot restore the motion mode
// twice. The part, mould and clear outputs keep their last values; Init resets them.
void StateMachineSGM::Leave()
{
    if (host == nullptr || !host->IsStateMachineActive()) {
        return;
    }
    host->SetStateMachineActive(false);
    SetOutput(doutManual, false);
    SetOutput(doutRobotFailure, false);
    host->RestoreMotionMode();
}

void StateMachineSGM::Stop()
{
    state.store(StateStart);
    Leave();
}

bool StateMachineSGM::GetActive(const DataTypes::RobotState& robotState) const
{
    return Input(robotState, dinAuto);
}

// Sets a point in time and returns at once. A later call replaces the deadline, it does not add to
// it.
void StateMachineSGM::SetWaitTime(int ms)
{
    deadlineNs.store(NanosecondsOf(clock->MonotonicNow() + std::chrono::milliseconds(ms)));
}

// Blocks the caller for three pulse lengths, for example 300 ms if manualPulseMs is 100. Starting
// with off guarantees a rising edge even if the output was already on.
void StateMachineSGM::SetManualMode()
{
    DisplayMessages::instance().DisplayAndServerSetMessage("EM67 Manual Mode activated");
    SetOutput(doutManualPulse, false);
    clock->SleepFor(std::chrono::milliseconds(manualPulseMs));
    SetOutput(doutManualPulse, true);
    clock->SleepFor(std::chrono::milliseconds(manualPulseMs));
    SetOutput(doutManualPulse, false);
    clock->SleepFor(std::chrono::milliseconds(manualPulseMs));
    SetOutput(doutClearA, true);
    SetOutput(doutClearB, true);
    SetOutput(doutManual, true);
}

// Runs at most one action per call and does nothing until the deadline has passed. A robot failure
// output overrides whatever state the sequence is in.
void StateMachineSGM::ProcessFSM(const DataTypes::RobotState& robotState)
{
    const int before = state.load();
    if (NanosecondsOf(clock->MonotonicNow()) < deadlineNs.load()) {
        return;
    }
    if (Output(robotState, doutRobotFailure)) {
        if (state.load() != StateFault) {
            LogSingleton::instance().add("SGM-FSM: Received robot failure state, proceed to fail mode!");
        }
        // The fault action does not leave this state by itself; Init and Stop set it back to
        // StateStart.
        state.store(StateFault);
        TriggerFaultAction(robotState);
    } else {
        switch (state.load()) {
        case StateStart:
            TriggerStartAction(robotState);
            break;
        case StateIdle:
            TriggerIdleAction(robotState);
            break;
        case StateInMould:
            TriggerInMouldAction(robotState);
            break;
        case StateEjectorFront:
            TriggerInMouldEjectorFrontAction(robotState);
            break;
        case StateEjectorBack:
            TriggerInMouldEjectorBackAction(robotState);
            break;
        case StateOutOfMould:
            TriggerOutOfMouldAction(robotState);
            break;
        case StateFault:
            TriggerFaultAction(robotState);
            break;
        default:
            break;
        }
    }
    const int after = state.load();
    if (after != before) {
        LogSingleton::instance().add("FSM running in state ", after);
    }
}

// Loading counts as busy too, so the start step cannot run before the load has ended. Without an
// interpreter the answer is idle and the sequence steps through.
bool StateMachineSGM::InterpreterIdle() const
{
    return ipo == nullptr || (!ipo->flagLoading.load() && !ipo->flagRunning.load());
}

// Performs one sub step per call: arm, load, start, done, with stepWaitMs after arming and
// loading. Only the final step runs exitAction and switches to next, so the outputs set there mean
// that the program has ended.
void StateMachineSGM::RunProgram(const std::string& program, int next, bool armWaitsForIdle, bool waitAfterStart,
                                 void (StateMachineSGM::*exitAction)())
{
    const bool idle = InterpreterIdle();
    switch (subStep.load()) {
    case SubStepArm:
        // Only the home move asks to wait here, letting an earlier program finish first. The
        // others arm at once and are held by the load step instead.
        if (idle || !armWaitsForIdle) {
            SetWaitTime(stepWaitMs);
            subStep.store(SubStepLoad);
        }
        break;
    case SubStepLoad:
        if (idle) {
            if (ipo != nullptr) {
                ipo->DeleteAll();
                ipo->LoadProgram(program, true);
            }
            SetWaitTime(stepWaitMs);
            subStep.store(SubStepStart);
        }
        break;
    case SubStepStart:
        if (idle) {
            if (host != nullptr) {
                host->StartProgram();
            }
            if (waitAfterStart) {
                SetWaitTime(stepWaitMs);
            }
            subStep.store(SubStepDone);
        }
        break;
    case SubStepDone:
        if (idle) {
            (this->*exitAction)();
            // Reset together with the state change, so the next state's program begins at its own
            // arm step.
            subStep.store(SubStepArm);
            state.store(next);
        }
        break;
    default:
        subStep.store(SubStepArm);
        break;
    }
}

void StateMachineSGM::ClearOutputsOn()
{
    SetOutput(doutClearA, true);
    SetOutput(doutClearB, true);
}

void StateMachineSGM::InMouldOn()
{
    SetOutput(doutInMould, true);
}

void StateMachineSGM::PartGrabbedOn()
{
    SetOutput(doutPartGrabbed, true);
}

void StateMachineSGM::TriggerStartAction(const DataTypes::RobotState& /*robotState*/)
{
    RunProgram(programHome, StateIdle, true, false, &StateMachineSGM::ClearOutputsOn);
}

void StateMachineSGM::TriggerIdleAction(const DataTypes::RobotState& /*robotState*/)
{
    RunProgram(programPlaceOnConveyor, StateInMould, false, false, &StateMachineSGM::NoExitOutputs);
}

void StateMachineSGM::TriggerInMouldAction(const DataTypes::RobotState& robotState)
{
    // Tested on every call, so losing this input ends the cycle at any sub step, even while the
    // program is running.
    if (!Input(robotState, dinAuto)) {
        LogSingleton::instance().add("SGM: BA Auto nicht gesetzt --> Abbruch des Zyklus!");
        state.store(StateStart);
        Leave();
        return;
    }
    // The inputs are needed for each sub step, not just the first. If one changes, the sub step
    // stays where it is and goes on once they fit again.
    if (Input(robotState, dinEntryRelease) && !Input(robotState, dinEntryBlock) &&
        Input(robotState, dinPlaceRelease)) {
        // Withdrawn from the first call on, before the program that enters the mould is even
        // loaded.
        SetOutput(doutClearA, false);
        SetOutput(doutClearB, false);
        RunProgram(programIntoMould, StateEjectorFront, false, false, &StateMachineSGM::InMouldOn);
    }
}

void StateMachineSGM::TriggerInMouldEjectorFrontAction(const DataTypes::RobotState& robotState)
{
    // Needs one release set and the other clear; the ejector-back state needs the exact opposite.
    // With both set or both clear, neither state advances.
    if (Input(robotState, dinGrabRelease) && !Input(robotState, dinPlaceRelease)) {
        SetOutput(doutInMould, false);
        RunProgram(programGrab, StateEjectorBack, false, false, &StateMachineSGM::PartGrabbedOn);
    }
}

void StateMachineSGM::TriggerInMouldEjectorBackAction(const DataTypes::RobotState& robotState)
{
    if (Input(robotState, dinPlaceRelease) && !Input(robotState, dinGrabRelease)) {
        SetOutput(doutPartGrabbed, false);
        RunProgram(programPlace, StateOutOfMould, false, false, &StateMachineSGM::NoExitOutputs);
    }
}

// The clear outputs return only after the program has ended. The cycle goes back to StateIdle, not
// StateStart, so the home move is not repeated on each round.
void StateMachineSGM::TriggerOutOfMouldAction(const DataTypes::RobotState& /*robotState*/)
{
    RunProgram(programOutOfMould, StateIdle, false, true, &StateMachineSGM::ClearOutputsOn);
}

// Withdraws the clear signals and repeats this every faultWaitMs for as long as the fault state
// lasts.
void StateMachineSGM::TriggerFaultAction(const DataTypes::RobotState& /*robotState*/)
{
    SetOutput(doutClearA, false);
    SetOutput(doutClearB, false);
    SetWaitTime(faultWaitMs);
}

} // namespace QuilloStateMachine
