// Operator requests that keyboard, display and text clients leave for the main loop, and their dispatch.
#pragma once

#include <string>

// One request: code 0 means none pending.
struct OperatorCommand {
    // The numbers the keyboard, the display and the text clients send; any other does nothing.
    enum Code : int {
        None = 0,
        StartProgram = 2,
        PauseProgram = 3,
        StopProgram = 4,
        DeleteProgram = 5,         // and the project is written
        ReplayOnce = 7,            // 7, 8, 9: replay mode once, repeat, single step (project written)
        ReplayRepeat = 8,
        ReplaySingleStep = 9,
        Reset = 10,
        ResetAndEnable = 11,
        DisableMotors = 12,
        ZeroJointsAndReset = 13,   // every joint set to zero, then a reset
        ToggleMotionMode = 14,
        ReferenceJoint = 15,       // intParam: the joint
        FunctionButton = 16,       // the robot file's "FunctionButtonRefAll": set to zero, align or reference all
        MotionModeJoint = 21,      // 21..24: motion mode joint, base frame, tool frame, platform
        MotionModeBase = 22,
        MotionModeTool = 23,
        MotionModePlatform = 24,
        OutputOn = 31,             // intParam: the output channel
        OutputOff = 32,
        SetOverride = 33,          // floatParam: percent, held to 0..100 (NaN as 0); project written
        AppendLinear = 50,         // teaching: a statement appended at the current pose or joints
        AppendJoint = 52,
        AppendWait = 54,
        AppendGripper = 55,
        AppendOutput0 = 56,
        TouchUpLastCommand = 57,
        StartOnce = 61,            // 61, 62: replay mode once or repeat, then start
        StartRepeating = 62,
        EM67StartStop = 70,        // the moulding-cell hand-over sequence
        EM67ManualOperation = 71,
        BrowserNext = 80,          // the program browser
        BrowserPrevious = 81,
        BrowserOpen = 82,          // a program load that starts stops the program; project written
        WriteStorageProgram = 83,  // "storage01.xml"
        BrowserShowName = 84,
        Shutdown = 99,             // intParam 99 the application, 100 the system, 101 restart the modules
    };
    // Shutdown kinds (intParam of Shutdown).
    enum ShutdownKind : int {
        ShutdownApplication = 99,
        ShutdownSystem = 100,
        RestartModules = 101,
    };

    int code = None;
    int intParam = 0;      // joint (ReferenceJoint), output channel (OutputOn, OutputOff) or shutdown kind
    float floatParam = 0;  // override in percent (SetOverride)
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
