/*
 * Turns one operator request into calls on an OperatorCommandTarget. The code is first checked
 * against the list of known ones, then the jog values are cleared unless the code lets a jog run
 * on, and only then does the switch act. Nothing is stored here, so what counts is the order of
 * calls within a case: a project write is queued after the change, and a reset comes before the
 * motors are enabled.
 */
#include "core/OperatorCommand.h"

#include <algorithm>
#include <cmath>

namespace {

using Op = OperatorCommand;

// Codes that act on outputs or the override leave a jog in progress running.
bool KeepsJog(int code)
{
    return code == Op::OutputOn || code == Op::OutputOff || code == Op::SetOverride;
}

// The gate for the whole dispatch: a case added to the switch further down does nothing until its
// code is listed here too.
bool Known(int code)
{
    switch (code) {
    case Op::StartProgram: case Op::PauseProgram: case Op::StopProgram: case Op::DeleteProgram:
    case Op::ReplayOnce: case Op::ReplayRepeat: case Op::ReplaySingleStep: case Op::Reset:
    case Op::ResetAndEnable: case Op::DisableMotors: case Op::ZeroJointsAndReset: case Op::ToggleMotionMode:
    case Op::ReferenceJoint: case Op::FunctionButton: case Op::MotionModeJoint: case Op::MotionModeBase:
    case Op::MotionModeTool: case Op::MotionModePlatform: case Op::OutputOn: case Op::OutputOff:
    case Op::SetOverride: case Op::AppendLinear: case Op::AppendJoint: case Op::AppendWait:
    case Op::AppendGripper: case Op::AppendOutput0: case Op::TouchUpLastCommand: case Op::StartOnce:
    case Op::StartRepeating: case Op::EM67StartStop: case Op::EM67ManualOperation: case Op::BrowserNext:
    case Op::BrowserPrevious: case Op::BrowserOpen: case Op::WriteStorageProgram: case Op::BrowserShowName:
    case Op::Shutdown:
        return true;
    default:
        return false;
    }
}

} // namespace

void ExecuteOperatorCommand(const OperatorCommand& command, OperatorCommandTarget& t)
{
    const int code = command.code;
    // Checked before the target is touched, so an unknown code, like None (0), does not even end a
    // jog in progress.
    if (!Known(code)) {
        return;
    }
    // Comes before the action, so a program start or a mode change finds the old jog values
    // already cleared.
    if (!KeepsJog(code)) {
        t.ResetJogValues();
    }
    switch (code) {
    case Op::StartProgram: t.StartProgram(); break;
    case Op::PauseProgram: t.PauseProgram(); break;
    case Op::StopProgram: t.StopProgram(); break;
    case Op::DeleteProgram: t.DeleteProgram(); t.QueueProjectWrite(); break;
    case Op::ReplayOnce: case Op::ReplayRepeat: case Op::ReplaySingleStep:
        // The three codes are consecutive, so the distance from the first is the mode: 7 gives 0,
        // 8 gives 1, 9 gives 2. Renumbering one of them changes the mode that is set.
        t.SetReplayMode(code - Op::ReplayOnce);
        t.QueueProjectWrite();
        break;
    case Op::Reset: t.Reset(); break;
    case Op::ResetAndEnable: t.Reset(); t.EnableMotors(true); break;
    case Op::DisableMotors: t.EnableMotors(false); break;
    case Op::ZeroJointsAndReset: t.ResetAllJointsToZero(); t.Reset(); break;
    case Op::ToggleMotionMode: t.ToggleMotionMode(); break;
    case Op::ReferenceJoint: t.ReferenceJoint(command.intParam); break;
    case Op::FunctionButton: {
        // Compared exactly: "SETTOZERO" references like any other text.
        const std::string action = t.FunctionButtonAction();
        if (action == "settozero") {
            t.ResetAllJointsToZero();
        } else if (action == "alignmotors") {
            t.AlignMotors();
        } else {
            t.ReferenceAllJoints();
        }
        break;
    }
    case Op::MotionModeJoint: case Op::MotionModeBase: case Op::MotionModeTool: case Op::MotionModePlatform:
        // 21..24 become 0..3, the values of MotionTypeJoint to MotionTypePlatform; MotionTypeFSM
        // (4) cannot be reached this way.
        t.SetMotionMode(code - Op::MotionModeJoint);
        break;
    case Op::OutputOn: t.SetManualDOut(command.intParam, true); break;
    case Op::OutputOff: t.SetManualDOut(command.intParam, false); break;
    case Op::SetOverride: {
        // A NaN would pass both limits; it means no usable value.
        const float value = std::isnan(command.floatParam) ? 0.0f : command.floatParam;
        // 130 becomes 100 and -5 becomes 0; an infinite value ends at the limit on its side.
        t.SetOverride(std::min(100.0f, std::max(0.0f, value)));
        t.QueueProjectWrite();
        break;
    }
    case Op::AppendLinear: t.AppendLinearAtCurrentPose(); break;
    case Op::AppendJoint: t.AppendJointAtCurrentJoints(); break;
    case Op::AppendWait: t.AppendWait(); break;
    case Op::AppendGripper: t.AppendGripper(); break;
    case Op::AppendOutput0: t.AppendOutput0(); break;
    case Op::TouchUpLastCommand: t.TouchUpLastCommand(); break;
    // 61 gives mode 0 and 62 gives mode 1, as codes 7 and 8 do, but no project write is queued.
    // The mode is set first so that the program starts in it.
    case Op::StartOnce: case Op::StartRepeating: t.SetReplayMode(code - Op::StartOnce); t.StartProgram(); break;
    case Op::EM67StartStop: t.StartStopEM67FSM(); break;
    case Op::EM67ManualOperation: t.SetEM67ManualOperation(); break;
    case Op::BrowserNext: t.BrowserNext(); t.BrowserShowName(); break;
    case Op::BrowserPrevious: t.BrowserPrevious(); t.BrowserShowName(); break;
    case Op::BrowserOpen:
        // With any result other than 0 the program is not stopped and no write is queued, though
        // the jog values are already cleared.
        if (t.BrowserOpen() == 0) {
            t.StopProgram();
            t.QueueProjectWrite();
        }
        break;
    case Op::WriteStorageProgram: t.WriteStorageProgram(); break;
    case Op::BrowserShowName: t.BrowserShowName(); break;
    case Op::Shutdown:
        // An intParam that is none of the three kinds does nothing more than clear the jog values.
        // Each kind logs before it acts, since the process may be ending afterwards.
        if (command.intParam == Op::ShutdownApplication) {
            t.Log("Shutdown requested");
            t.ShutdownApplication();
        } else if (command.intParam == Op::ShutdownSystem) {
            t.Log("System shutdown requested");
            t.ShutdownSystem();
        } else if (command.intParam == Op::RestartModules) {
            t.Log("Module restart requested");
            t.Reset();
            t.RestartModules();
        }
        break;
    default:
        break;
    }
}
