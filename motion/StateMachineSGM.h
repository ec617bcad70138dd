// The injection-moulding cell (EUROMAP 67): hands signals with the machine and runs its six fixed programs in turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/Clock.h"
#include "foundation/RobotState.h"

class IPO;

namespace QuilloStateMachine {

class StateMachineHost;

// ProcessFSM, SetWaitTime and the state actions run on the control-cycle thread; Init on the
// thread of the operator's start request; Stop on any thread that stops an interpreter. They meet
// only in the atomic state, sub-step and deadline. The programs run on the motion interpreter,
// whose flags the sequence polls; its loads run on the interpreter's own thread.
class StateMachineSGM {
public:
    enum State : int {
        StateStart = 0,                // move home
        StateIdle = 1,                 // place the previous part on the conveyor
        StateInMould = 2,              // wait for the machine's release, move into the mould
        StateEjectorFront = 3,         // grab the part
        StateEjectorBack = 4,          // place it
        StateOutOfMould = 5,           // move out of the mould
        StateFault = 6,                // robot failure; left only by Stop or Init
    };
    // Progress of a state's program run.
    enum SubStep : int {
        SubStepArm = 0,    // a short wait before the load
        SubStepLoad = 1,   // the program loads on the interpreter's thread
        SubStepStart = 2,  // the controller starts it
        SubStepDone = 3,   // it has ended (or never started): exit action, next state
    };
    // Motion type of the controller while the sequence drives the robot.
    static constexpr int motionModeFSM = 4;
    static constexpr int stepWaitMs = 50;
    static constexpr int faultWaitMs = 100;
    // Digital output pulsed when manual mode is switched on.
    static constexpr int doutManualPulse = 20;
    static constexpr int manualPulseMs = 100;

    StateMachineSGM();
    virtual ~StateMachineSGM();
    StateMachineSGM(const StateMachineSGM&) = delete;
    StateMachineSGM& operator=(const StateMachineSGM&) = delete;

    // Called once the controller has found the robot ready and the Auto input on, and has saved its motion mode.
    void Init();
    // Ends the sequence: state 0, and if it was active the controller leaves it.
    void Stop();
    // The machine's Auto input.
    bool GetActive(const DataTypes::RobotState& robotState) const;
    // One step; the control cycle calls it once per cycle while the sequence is active.
    void ProcessFSM(const DataTypes::RobotState& robotState);

    void TriggerStartAction(const DataTypes::RobotState& robotState);
    void TriggerIdleAction(const DataTypes::RobotState& robotState);
    void TriggerInMouldAction(const DataTypes::RobotState& robotState);
    void TriggerInMouldEjectorFrontAction(const DataTypes::RobotState& robotState);
    void TriggerInMouldEjectorBackAction(const DataTypes::RobotState& robotState);
    void TriggerOutOfMouldAction(const DataTypes::RobotState& robotState);
    void TriggerFaultAction(const DataTypes::RobotState& robotState);

    // Nothing happens in ProcessFSM until ms milliseconds from now.
    void SetWaitTime(int ms);
    // Pulses output 20 and switches the clear and manual outputs on; blocks its caller for 300 ms.
    void SetManualMode();

    // ---- fields ----
    int doutClearA = 30;        // on while the robot is clear of the mould
    int doutClearB = 31;        // switched together with doutClearA
    int doutSpare = 0;          // only switched off by Init; no channel of its own
    int doutManual = 32;
    int doutPartGrabbed = 33;   // on after the grab program
    int doutInMould = 34;       // on after the move-into-mould program
    int doutRobotFailure = 25;  // read from the robot state; the sequence only switches it off
    int dinEntryBlock = 30;     // must be off for the move into the mould
    int dinEntryRelease = 31;   // must be on for the move into the mould
    int dinAuto = 32;           // the machine's Auto signal
    int dinPlaceRelease = 34;   // must be on for the move into the mould and for placing
    int dinGrabRelease = 33;    // must be on for grabbing
    std::atomic<int> state{StateIdle};
    StateMachineHost* host = nullptr;  // set by the owner
    IPO* ipo = nullptr;                // the motion interpreter; set by the owner
    std::atomic<int> subStep{SubStepArm};
    std::string programHome = "EM67_01_moveToHomePos.xml";
    std::string programIntoMould = "EM67_02_moveIntoMould.xml";
    std::string programGrab = "EM67_03_grabPart.xml";
    std::string programPlace = "EM67_04_placePart.xml";
    std::string programOutOfMould = "EM67_05_moveOutOfMould.xml";
    std::string programPlaceOnConveyor = "EM67_06_placePartOnConv.xml";
    Clock* clock = &Clock::System();  // seam: the waits of the sequence

private:
    // One sub-step of the program run of a state; on its end the exit action and the next state.
    void RunProgram(const std::string& program, int next, bool armWaitsForIdle, bool waitAfterStart,
                    void (StateMachineSGM::*exitAction)());
    bool InterpreterIdle() const;
    // The controller leaves the sequence (when it runs it): manual and failure outputs off, motion mode back.
    void Leave();
    void SetOutput(int channel, bool on);
    bool Input(const DataTypes::RobotState& robotState, int channel) const;
    bool Output(const DataTypes::RobotState& robotState, int channel) const;
    void ClearOutputsOn();
    void InMouldOn();
    void PartGrabbedOn();
    void NoExitOutputs() {}

    // Monotonic nanoseconds; ProcessFSM does nothing before it.
    std::atomic<std::int64_t> deadlineNs{0};
};

} // namespace QuilloStateMachine
