/*
 * Carries the operator actions to the parts of the process that perform them: the robot master and
 * its operations, the motion interpreter, the project manager and the main loop. Most calls are
 * plain forwards that add no check, so they rely on the ranges the dispatch gives them. The
 * teaching calls also read the main loop's state copy, which means that loop must be set before
 * one of them runs.
 */
#include "core/OperatorCommandController.h"

#include "core/MainLoop.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "core/Shutdown.h"
#include "foundation/LogSingleton.h"
#include "foundation/PowerOff.h"
#include "hardware/HardwareProtocol.h"


void OperatorCommandController::ResetJogValues()
{
    // Without a loop there are no jog values to clear, and the rest of the command still goes on.
    if (loop != nullptr) {
        loop->ResetJogValues();
    }
}

void OperatorCommandController::QueueProjectWrite() { pm_.QueueUpdateProjectFile(); }
void OperatorCommandController::Log(const std::string& text) { LogSingleton::instance().add(text); }
void OperatorCommandController::StartProgram() { rm_.StartProgram(); }
void OperatorCommandController::PauseProgram() { rm_.Operations().PauseProgram(IPO::StopUser); }
void OperatorCommandController::StopProgram() { rm_.Operations().StopProgram(IPO::StopUser); }
void OperatorCommandController::DeleteProgram() { rm_.Operations().DeleteProgram(); }
// The cast does not check the number; the dispatch passes only 0, 1 or 2.
void OperatorCommandController::SetReplayMode(int mode) { rm_.MotionInterpreter().replayMode.store(static_cast<IPO::ReplayMode>(mode)); }
void OperatorCommandController::Reset() { rm_.Operations().Reset(); }
void OperatorCommandController::EnableMotors(bool on) { rm_.Operations().EnableMotors(on); }
void OperatorCommandController::ResetAllJointsToZero() { rm_.Operations().ResetAllJointsToZero(); }
void OperatorCommandController::ToggleMotionMode() { rm_.Operations().ToggleMotionMode(); }
void OperatorCommandController::ReferenceJoint(int joint) { rm_.Operations().ReferenceJoints(joint); }
void OperatorCommandController::ReferenceAllJoints() { rm_.Operations().ReferenceAllJoints(); }
void OperatorCommandController::AlignMotors() { rm_.Operations().AlignMotors(); }
std::string OperatorCommandController::FunctionButtonAction() { return rm_.Settings().functionButtonAction; }
void OperatorCommandController::SetMotionMode(int type) { rm_.SetMotionMode(type); }
void OperatorCommandController::SetManualDOut(int channel, bool on) { rm_.SetManualDOut(channel, on); }
void OperatorCommandController::SetOverride(float percent) { rm_.SetOverride(percent); }

void OperatorCommandController::AppendLinearAtCurrentPose()
{
    // A reference, not a copy: the values are read from the loop's state at the moment of the
    // call.
    const DataTypes::RobotState& rs = loop->rs;
    // Column 3 of the pose matrix is its translation, so rows 0 to 2 give x, y and z. The angles
    // follow, then the joint setpoints at index 6 to 8, and last the override, unscaled.
    rm_.MotionInterpreter().AddCommandLinear(4, rs.pose(0, 3), rs.pose(1, 3), rs.pose(2, 3), rs.angleA, rs.angleB,
                                             rs.angleC, rs.jointSetpoints[6], rs.jointSetpoints[7],
                                             rs.jointSetpoints[8], rs.overridePercent);
}

void OperatorCommandController::AppendJointAtCurrentJoints()
{
    // Passes half the override, so 80 percent goes in as 40. It is asked from the robot master,
    // while the joint setpoints come from the loop's state copy.
    rm_.MotionInterpreter().AddCommandJoint(5, 6, loop->rs.jointSetpoints, rm_.GetOverride() * 0.5f);
}

void OperatorCommandController::AppendWait() { rm_.MotionInterpreter().AddCommandWait(7, 1000); }
void OperatorCommandController::AppendGripper() { rm_.MotionInterpreter().AddCommandGripper(8, loop->rs.gripperSetpoints); }
// Records the level output 0 has in the state copy now; the channel argument 0 and the index 0
// belong together and must change together.
void OperatorCommandController::AppendOutput0() { rm_.MotionInterpreter().AddCommandDIO(9, 0, loop->rs.digitalOutputs[0]); }
void OperatorCommandController::TouchUpLastCommand() { rm_.MotionInterpreter().TouchUpLastCommand(); }
void OperatorCommandController::StartStopEM67FSM() { rm_.Operations().StartStopEM67FSM(); }
void OperatorCommandController::SetEM67ManualOperation() { rm_.Operations().SetEM67ManualOperation(); }
void OperatorCommandController::BrowserNext() { rm_.MotionInterpreter().ProgShowCntIncrease(); }
void OperatorCommandController::BrowserPrevious() { rm_.MotionInterpreter().ProgShowCntDecrease(); }
// The result must be passed on unchanged, since the dispatch takes 0 as the sign to stop the
// program and queue a project write.
int OperatorCommandController::BrowserOpen() { return rm_.MotionInterpreter().LoadCurrentDirectoryOrProgram(); }
void OperatorCommandController::BrowserShowName() { rm_.MotionInterpreter().SendCurrentProgShowName(); }
void OperatorCommandController::WriteStorageProgram() { rm_.MotionInterpreter().WriteXMLFile(0, "storage01.xml"); }
// The leading :: selects the free function; without it the name would mean this member, which
// takes no argument, and the call would not compile.
void OperatorCommandController::ShutdownApplication() { ::ShutdownApplication(rm_); }
void OperatorCommandController::ShutdownSystem() { PowerOff::ShutdownSystem(true); }

void OperatorCommandController::RestartModules()
{
    // With no protocol there is nothing to restart, but the reset that the dispatch makes first
    // has still taken place.
    if (rm_.Protocol()) {
        rm_.Protocol()->RestartModules();
    }
}
