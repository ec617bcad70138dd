// The dispatch's target in the process: the global controller, its motion interpreter, the project and shutdown.
#pragma once

#include "core/OperatorCommand.h"

// Only references and a pointer to these are held here, so declarations are enough; code that
// calls into them needs the full headers.
class MainLoop;
class ProjectManager;
class RobotMaster;

// Requests reach this object through ExecuteOperatorCommand. An attached OperatorCommandQueue
// keeps a plain pointer to its target, so this object must outlive that attachment.
class OperatorCommandController : public OperatorCommandTarget {
public:
    // Leaves loop null, so a constructed object is not yet ready for the teaching commands.
    OperatorCommandController(RobotMaster& rm, ProjectManager& pm) : rm_(rm), pm_(pm) {}

    // The loop whose state copy and jog values the commands use; set before the first pass.
    MainLoop* loop = nullptr;

    void ResetJogValues() override;
    void QueueProjectWrite() override;
    void Log(const std::string& text) override;
    void StartProgram() override;
    void PauseProgram() override;
    void StopProgram() override;
    void DeleteProgram() override;
    void SetReplayMode(int mode) override;
    void Reset() override;
    void EnableMotors(bool on) override;
    void ResetAllJointsToZero() override;
    void ToggleMotionMode() override;
    void ReferenceJoint(int joint) override;
    void ReferenceAllJoints() override;
    void AlignMotors() override;
    std::string FunctionButtonAction() override;
    void SetMotionMode(int type) override;
    void SetManualDOut(int channel, bool on) override;
    void SetOverride(float percent) override;
    // This one and the joint, gripper and output appends read through loop without a check;
    // AppendWait does not use it.
    void AppendLinearAtCurrentPose() override;
    void AppendJointAtCurrentJoints() override;
    void AppendWait() override;
    void AppendGripper() override;
    void AppendOutput0() override;
    void TouchUpLastCommand() override;
    void StartStopEM67FSM() override;
    void SetEM67ManualOperation() override;
    void BrowserNext() override;
    void BrowserPrevious() override;
    int BrowserOpen() override;
    void BrowserShowName() override;
    void WriteStorageProgram() override;
    void ShutdownApplication() override;
    void ShutdownSystem() override;
    void RestartModules() override;

private:
    // Neither this nor pm_ is owned: both objects must outlive this one.
    RobotMaster& rm_;
    ProjectManager& pm_;
};
