// What the moulding-cell sequence needs of the controller that owns it: outputs, motion mode, program start.
#pragma once

namespace QuilloStateMachine {

// The controller implements it; the sequence reads its inputs from the robot state it is handed.
class StateMachineHost {
public:
    virtual ~StateMachineHost() = default;

    // Switches one digital output (index into the 64 outputs) as the operator would.
    virtual void SetManualDOut(int channel, bool on) = 0;
    // Motion type 4 while the sequence drives the robot.
    virtual void SetMotionMode(int type) = 0;
    // Back to the motion type the controller saved before it started the sequence.
    virtual void RestoreMotionMode() = 0;
    // Starts (or resumes) the motion interpreter with the controller's checks.
    virtual void StartProgram() = 0;
    // Whether the controller runs the sequence in its control cycle.
    virtual bool IsStateMachineActive() const = 0;
    virtual void SetStateMachineActive(bool active) = 0;
};

} // namespace QuilloStateMachine
