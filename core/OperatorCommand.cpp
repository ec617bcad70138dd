#include "core/OperatorCommand.h"

#include <algorithm>
#include <cmath>

void PendingOperatorCommand::Set(const OperatorCommand& command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    command_ = command;
}

OperatorCommand PendingOperatorCommand::Take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    OperatorCommand taken = command_;
    command_ = OperatorCommand();
    return taken;
}

namespace {

// Codes that act on outputs or the override leave a jog in progress running.
bool KeepsJog(int code)
{
    return code == 31 || code == 32 || code == 33;
}

bool Known(int code)
{
    switch (code) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14:
    case 15: case 16: case 21: case 22: case 23: case 24: case 31: case 32: case 33: case 50: case 52:
    case 54: case 55: case 56: case 57: case 61: case 62: case 70: case 71: case 80: case 81: case 82:
    case 83: case 84: case 99:
        return true;
    default:
        return false;
    }
}

} // namespace

void ExecuteOperatorCommand(const OperatorCommand& command, OperatorCommandTarget& t)
{
    const int code = command.code;
    if (!Known(code)) {
        return;
    }
    if (!KeepsJog(code)) {
        t.ResetJogValues();
    }
    switch (code) {
    case 2: t.StartProgram(); break;
    case 3: t.PauseProgram(); break;
    case 4: t.StopProgram(); break;
    case 5: t.DeleteProgram(); t.QueueProjectWrite(); break;
    case 7: case 8: case 9: t.SetReplayMode(code - 7); t.QueueProjectWrite(); break;
    case 10: t.Reset(); break;
    case 11: t.Reset(); t.EnableMotors(true); break;
    case 12: t.EnableMotors(false); break;
    case 13: t.ResetAllJointsToZero(); t.Reset(); break;
    case 14: t.ToggleMotionMode(); break;
    case 15: t.ReferenceJoint(command.intParam); break;
    case 16: {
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
    case 21: case 22: case 23: case 24: t.SetMotionMode(code - 21); break;
    case 31: t.SetManualDOut(command.intParam, true); break;
    case 32: t.SetManualDOut(command.intParam, false); break;
    case 33: {
        // A NaN would pass both limits; it means no usable value.
        const float value = std::isnan(command.floatParam) ? 0.0f : command.floatParam;
        t.SetOverride(std::min(100.0f, std::max(0.0f, value)));
        t.QueueProjectWrite();
        break;
    }
    case 50: t.AppendLinearAtCurrentPose(); break;
    case 52: t.AppendJointAtCurrentJoints(); break;
    case 54: t.AppendWait(); break;
    case 55: t.AppendGripper(); break;
    case 56: t.AppendOutput0(); break;
    case 57: t.TouchUpLastCommand(); break;
    case 61: case 62: t.SetReplayMode(code - 61); t.StartProgram(); break;
    case 70: t.StartStopEM67FSM(); break;
    case 71: t.SetEM67ManualOperation(); break;
    case 80: t.BrowserNext(); t.BrowserShowName(); break;
    case 81: t.BrowserPrevious(); t.BrowserShowName(); break;
    case 82:
        if (t.BrowserOpen() == 0) {
            t.StopProgram();
            t.QueueProjectWrite();
        }
        break;
    case 83: t.WriteStorageProgram(); break;
    case 84: t.BrowserShowName(); break;
    case 99:
        if (command.intParam == 99) {
            t.Log("Shutdown requested");
            t.ShutdownApplication();
        } else if (command.intParam == 100) {
            t.Log("System shutdown requested");
            t.ShutdownSystem();
        } else if (command.intParam == 101) {
            t.Log("Module restart requested");
            t.Reset();
            t.RestartModules();
        }
        break;
    default:
        break;
    }
}
