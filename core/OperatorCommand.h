// Operator requests that keyboard, display and text clients leave for the main loop, and their dispatch.
#pragma once

#include <mutex>
#include <string>

// One request: code 0 means none pending.
struct OperatorCommand {
    int code = 0;
    int intParam = 0;      // joint (15), output channel (31, 32) or shutdown kind (99)
    float floatParam = 0;  // override in percent (33)
};

// A source's pending request, handed over whole: a newer request replaces an untaken one.
class PendingOperatorCommand {
public:
    void Set(const OperatorCommand& command);
    // The pending request (code 0 when none); clears it.
    OperatorCommand Take();

private:
    std::mutex mutex_;
    OperatorCommand command_;
};

// What the dispatch acts on: the controller, its motion interpreter, the project and shutdown.
class OperatorCommandTarget {
public:
    virtual ~OperatorCommandTarget() = default;

    virtual void ResetJogValues() = 0;
    virtual void QueueProjectWrite() = 0;
    virtual void Log(const std::string& text) = 0;

    virtual void StartProgram() = 0;
    virtual void PauseProgram() = 0;
    virtual void StopProgram() = 0;
    virtual void DeleteProgram() = 0;
    virtual void SetReplayMode(int mode) = 0;
    virtual void Reset() = 0;
    virtual void EnableMotors(bool on) = 0;
    virtual void ResetAllJointsToZero() = 0;
    virtual void ToggleMotionMode() = 0;
    virtual void ReferenceJoint(int joint) = 0;
    virtual void ReferenceAllJoints() = 0;
    virtual void AlignMotors() = 0;
    // "FunctionButtonRefAll" of the robot file.
    virtual std::string FunctionButtonAction() = 0;
    virtual void SetMotionMode(int type) = 0;
    virtual void SetManualDOut(int channel, bool on) = 0;
    virtual void SetOverride(float percent) = 0;

    // Teaching from the display: statements appended to the motion interpreter's program.
    virtual void AppendLinearAtCurrentPose() = 0;
    virtual void AppendJointAtCurrentJoints() = 0;
    virtual void AppendWait() = 0;
    virtual void AppendGripper() = 0;
    virtual void AppendOutput0() = 0;
    virtual void TouchUpLastCommand() = 0;

    virtual void StartStopEM67FSM() = 0;
    virtual void SetEM67ManualOperation() = 0;

    // Program browser of the motion interpreter.
    virtual void BrowserNext() = 0;
    virtual void BrowserPrevious() = 0;
    // The result of the interpreter's LoadCurrentDirectoryOrProgram (0: a program load started).
    virtual int BrowserOpen() = 0;
    virtual void BrowserShowName() = 0;
    virtual void WriteStorageProgram() = 0;

    virtual void ShutdownApplication() = 0;
    virtual void ShutdownSystem() = 0;
    virtual void RestartModules() = 0;
};

// Carries out one taken request; codes outside the table do nothing at all.
void ExecuteOperatorCommand(const OperatorCommand& command, OperatorCommandTarget& target);
