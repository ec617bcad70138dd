// Robot operations: program run control, reset, enable, referencing, align, set to zero, motion
// types, the moulding cell, external axes, zero torque and the gripper.
#include "core/RobotMaster.h"

#include <algorithm>
#include <stdexcept>

#include "core/KinematicGuard.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"

// Holds the hardware operations of other threads apart and keeps the busy flag up while any runs.
// Operations on the cycle thread skip the operations lock: the cycle is the one thread that must
// never wait for another's, and no other operation touches the bus while the cycle works.
class RobotMaster::HardwareWork {
public:
    // Whether this is the cycle thread is decided once here, so the destructor releases exactly
    // what the constructor took. The operations lock comes before cycleWorkMutex; creating a
    // HardwareWork inside a WithCommandedState callback would reverse that order and can deadlock.
    explicit HardwareWork(RobotMaster& rm) : rm_(rm), onCycle_(rm.OnCycleThread())
    {
        if (!onCycle_) {
            rm_.hardwareOpsMutex.lock();
        }
        rm_.BeginHardwareWork();
        if (!onCycle_) {
            // A period that started before the flag went up ends before any frame of ours.
            std::lock_guard<std::mutex> sync(rm_.cycleWorkMutex);
        }
    }
    ~HardwareWork()
    {
        // The busy count drops before the operations lock is released, so the next waiting
        // operation raises it again for itself.
        rm_.EndHardwareWork();
        if (!onCycle_) {
            rm_.hardwareOpsMutex.unlock();
        }
    }
    HardwareWork(const HardwareWork&) = delete;
    HardwareWork& operator=(const HardwareWork&) = delete;

private:
    RobotMaster& rm_;
    bool onCycle_;
};

// Runs a change on the commanded state without a control period working on it at the same time.
// Callbacks should be short, because the cycle waits for them. They must not call
// WithCommandedState again: off the cycle thread the mutex is already held, and it is not
// recursive.
void RobotMaster::WithCommandedState(const std::function<void(DataTypes::RobotState&)>& change)
{
    // The cycle thread is already inside its own period, and with the cycle stopped there is no
    // period to keep out, so both cases change the state directly.
    if (OnCycleThread() || !cycle.Running()) {
        change(commandedState);
        return;
    }
    std::lock_guard<std::mutex> lock(cycleWorkMutex);
    change(commandedState);
}

void RobotMaster::BeginHardwareWork()
{
    // Count and flag change under one mutex, so they cannot disagree. With an operation on the
    // cycle thread overlapping one from another thread, the count goes 1, 2, 1, 0 and the flag
    // falls only at 0.
    std::lock_guard<std::mutex> lock(busyMutex);
    ++busyCount;
    flagHardwareBusy.store(true);
}

void RobotMaster::EndHardwareWork()
{
    std::lock_guard<std::mutex> lock(busyMutex);
    // An end without a matching begin is held at 0; a negative count would make the next begin and
    // end pair miscount.
    if (--busyCount <= 0) {
        busyCount = 0;
        flagHardwareBusy.store(false);
    }
}

namespace {

void Pause(Clock& clock, int ms)
{
    clock.SleepFor(std::chrono::milliseconds(ms));
}

} // namespace

const char* RobotMaster::MotionTypeText(int type)
{
    switch (type) {
    case MotionTypeJoint:
        return "ROBOT-JOINT";
    case MotionTypeCartBase:
        return "ROBOT-CART-BASE";
    case MotionTypeCartTool:
        return "ROBOT-CART-TOOL";
    case MotionTypePlatform:
        return "PLATFORM";
    case MotionTypeFSM:
        return "FSM";
    default:
        return "";
    }
}

const char* RobotMaster::MotionTypeToggleText(int type)
{
    // Differs from MotionTypeText for the platform alone, which ToggleMotionMode logs as
    // PLATFORM-CART.
    return type == MotionTypePlatform ? "PLATFORM-CART" : MotionTypeText(type);
}

void RobotMaster::ClearVelocities()
{
    ResetVelocities();
    ResetExternalJointVelocities();
}

// Collects what decides whether a program or the moulding cell may start. Without connected
// hardware both cartAllowed and ready come out true. With hardware connected, referencing
// mandatory and not all joints referenced, cartAllowed is false whatever the error state. The
// single inputs are returned too, so that StartProgram can log why it refused.
void RobotMaster::StartCheck(bool* connected, bool* mandatory, bool* referenced, bool* cartAllowed, bool* ready,
                             std::string* hardwareText) const
{
    *connected = protocol && protocol->GetConnectionStatus();
    *mandatory = protocol && protocol->referencingMandatory.load();
    *referenced = protocol && protocol->allReferenced.load();
    *hardwareText = GetRobotState().hardwareState;
    *cartAllowed = !*connected || !*mandatory || *referenced;
    // A latched fault wants reset and enable first, even when the hardware reads fit again.
    *ready = !*connected || debugMode ||
             (!faultLatched.load() && (*hardwareText == "NoError" || *hardwareText == "operation_enabled"));
}

// ---- program run control ----

void RobotMaster::StartProgram()
{
    LogSingleton& log = LogSingleton::instance();
    bool connected, mandatory, referenced, cartAllowed, ready;
    std::string hardwareText;
    StartCheck(&connected, &mandatory, &referenced, &cartAllowed, &ready, &hardwareText);
    // Both kinds of referencing block a start: the sequence that runs joint after joint and a
    // reference move reported by the protocol itself.
    if (outputs.ReferenceSequenceRunning() || (protocol && protocol->IsReferencing())) {
        log.add("Can not start program while referencing");
        return;
    }
    if (cartAllowed && ready) {
        DisplayMessages::instance().DisplayAndServerSetMessage("Starting Program");
        log.add("Starting Program");
        // Resuming from a pause gives the external axes back the velocities PauseProgram saved.
        // State entries 6 to 8 belong to external axes 0 to 2. The saved values are zeroed after
        // use, so a later start cannot apply them a second time.
        if (ipo.GetRunState() == IPO::RunStatePaused) {
            WithCommandedState([](DataTypes::RobotState& s) {
                for (int k = 0; k < 3; ++k) {
                    s.jointVelocities[6 + k] = s.savedExternalAxisVelocities[k];
                    s.savedExternalAxisVelocities[k] = 0.0f;
                }
            });
        }
        // The direct interpreter is stopped before the program starts, so a direct command does
        // not go on beside it.
        directIpo.Stop(IPO::StopUser, "");
        ipo.Start();
        return;
    }
    DisplayMessages::instance().DisplayAndServerSetMessage("Cannot start, not referenced/enabled!");
    log.addFormat("Cannot start program, not referenced/enabled: cartAllowed=%d, ready=%d", cartAllowed ? 1 : 0,
                  ready ? 1 : 0);
    log.addFormat("cartAllowed: connected=%d, referencing mandatory=%d, referenced=%d", connected ? 1 : 0,
                  mandatory ? 1 : 0, referenced ? 1 : 0);
    log.addFormat("ready: debugMode=%d, errorState=%s", debugMode ? 1 : 0, hardwareText.c_str());
}

void RobotMaster::PauseProgram(IPO::StopReason reason)
{
    // The velocities have to be saved before ClearVelocities below zeroes them. This is done only
    // while the program runs: a second pause would otherwise overwrite the saved values with
    // zeros.
    if (ipo.GetRunState() == IPO::RunStateRunning) {
        WithCommandedState([this](DataTypes::RobotState& s) {
            for (int k = 0; k < 3; ++k) {
                s.savedExternalAxisVelocities[k] = s.jointVelocities[6 + k];
            }
            // Recording the pause here keeps CheckRunStateChanged from seeing a change from
            // running to paused and pausing once more.
            lastRunState = IPO::RunStatePaused;
        });
    }
    ipo.Pause(reason);
    directIpo.Stop(reason, "");
    ClearVelocities();
}

void RobotMaster::StopProgram(IPO::StopReason reason)
{
    ipo.Stop(reason, "");
    directIpo.Stop(reason, "");
    ClearVelocities();
}

// Stops the logic and direct interpreters and clears the velocities, but leaves the main program
// interpreter in its present run state.
void RobotMaster::StopLogicProgram(IPO::StopReason reason)
{
    logicIpo.Stop(reason, "");
    directIpo.Stop(reason, "");
    ClearVelocities();
}

void RobotMaster::ErrorStateProgram(IPO::StopReason reason, bool resetOutputs)
{
    ipo.ErrorState(reason, resetOutputs);
    ClearVelocities();
}

// Catches run state changes that did not come through PauseProgram, for instance when the
// interpreter pauses itself. Such a pause is put through PauseProgram, so that the direct
// interpreter stops and the velocities are cleared as well.
void RobotMaster::CheckRunStateChanged()
{
    const int state = ipo.GetRunState();
    int previous = 0;
    // lastRunState is also written by PauseProgram under the state lock, so it is read through the
    // same path. The lock is released before PauseProgram is called, because that takes it again.
    WithCommandedState([&](DataTypes::RobotState&) { previous = lastRunState; });
    if (state == previous) {
        return;
    }
    if (state == IPO::RunStatePaused && previous == IPO::RunStateRunning) {
        PauseProgram(IPO::StopProgram);
    }
    WithCommandedState([&](DataTypes::RobotState&) { lastRunState = state; });
}

void RobotMaster::DeleteProgram()
{
    ipo.DeleteAll();
}

void RobotMaster::DeleteLogicProgram()
{
    logicIpo.DeleteAll();
}

// ---- hardware actions ----

void RobotMaster::Reset()
{
    LogSingleton& log = LogSingleton::instance();
    log.add("RobotMaster:  Resetting Joints");
    // Programs and velocities are stopped before the hardware work begins, so nothing commands
    // motion while the setpoints are moved to the measured position.
    ipo.ErrorState(IPO::StopUser, false);
    ClearVelocities();
    HardwareWork work(*this);
    Pause(OperationsClock(), 20);
    outputs.EndReferenceSequence();
    // Setpoints, ramps and the kinematic's last joints are replaced in one locked step. If a
    // period ran in between, it could combine the new setpoints with old ramps and produce a jump.
    WithCommandedState([this, &log](DataTypes::RobotState& s) {
        if (kinematic) {
            // Where the robot was measured, inside its soft limits.
            ControlCycle::MeasuredWithinLimits(*kinematic, s, s.jointSetpoints);
        } else {
            std::copy(s.jointPositions, s.jointPositions + jointCount, s.jointSetpoints);
        }
        jog.ResetRamps();
        if (kinematic) {
            kinematic->ResetLastJoints(s.jointSetpoints);
            // The guard turns a failed pose calculation into an outcome. The reset then goes on
            // with the joint setpoints already in place and just logs the missing pose.
            const KinematicGuard::Outcome o = KinematicGuard::Run([&] { kinematic->SetJoints(s.jointSetpoints, false); });
            if (!o.ok()) {
                log.add("RobotMaster: no pose for the measured joints on reset");
            }
            kinematic->tool.SetHWPosition(s.gripperSetpoints[0]);
        }
    });
    if (protocol) {
        protocol->ResetError();
        // The joints are read back after the error reset, so the state holds what the protocol
        // reports from then on.
        WithCommandedState([this](DataTypes::RobotState& s) { protocol->GetJoints(&s); });
    }
    WithCommandedState([this](DataTypes::RobotState& s) {
        outputs.ApplyOutputTable(outputs.OutputsOnReset(), true, [&s](int i, bool on) { s.digitalOutputs[i] = on; });
    });
    log.add("RobotMaster: Resetting DOuts on reset");
    Pause(OperationsClock(), 1);
}

// Switches the motors and, if one is configured, the brake output. Both directions stop the
// program first. The order is mirrored: on enabling, the motors come first and the output follows
// 500 ms later; on disabling, the output drops before the motors do.
void RobotMaster::EnableMotors(bool on)
{
    LogSingleton& log = LogSingleton::instance();
    HardwareWork work(*this);
    StopProgram(IPO::StopUser);
    Pause(OperationsClock(), 20);
    // Read once: the channel checked is the channel switched, even if a client changes it during
    // the 500 ms pause.
    const int channel = outputs.BrakeOutput();
    // A channel outside 0 to maxIOs - 1 means no brake output is used, and the 500 ms pause is
    // skipped with it.
    const bool brake = channel >= 0 && channel < maxIOs;
    if (on) {
        log.add("RobotMaster:  Enabling Motors");
        if (protocol) {
            protocol->EnableMotors(true);
        }
        // A fit reading from now on ends a latched fault.
        const int cycleMs = std::max(cycleTimeMS, 1);
        fitPeriodsSinceEnable.store(0);
        // The grant is counted in control periods, not in time. With a grant of 1000 ms and a 20
        // ms cycle it would end 50 periods from now. The lower bounds prevent a division by zero
        // and guarantee at least one period.
        enableGrantUntilPeriod.store(cycle.PeriodCount() + std::max(1, enableGrantMs / cycleMs));
        if (brake) {
            Pause(OperationsClock(), 500);
            WithCommandedState([channel](DataTypes::RobotState& s) { s.digitalOutputs[channel] = true; });
        }
    } else {
        log.add("RobotMaster:  Disabling Motors");
        ClearVelocities();
        if (brake) {
            WithCommandedState([channel](DataTypes::RobotState& s) { s.digitalOutputs[channel] = false; });
        }
        if (protocol) {
            protocol->EnableMotors(false);
        }
    }
    Pause(OperationsClock(), 1);
}

// Stops the main program and the direct interpreter, each only if it is running, so a paused
// program stays paused. The logic interpreter is not touched.
void RobotMaster::StopForReferencing()
{
    if (ipo.GetRunState() == IPO::RunStateRunning) {
        StopProgram(IPO::StopReferencing);
    }
    if (directIpo.GetRunState() == IPO::RunStateRunning) {
        directIpo.Stop(IPO::StopReferencing, "");
    }
}

// References one joint and blocks the caller for the pauses and the bus call. That is why the PLC
// sequence calls it from its worker thread and not from the cycle.
void RobotMaster::ReferenceJoints(int joint)
{
    if (!protocol) {
        return;
    }
    if (joint < 0 || joint >= protocol->nrOfModules.load()) {
        // The index comes from clients and PLCs.
        LogSingleton::instance().add("RobotMaster: joint index out of range for referencing:", joint);
        return;
    }
    StopForReferencing();
    HardwareWork work(*this);
    Pause(OperationsClock(), 10);
    protocol->ReferenceSingleJoint(joint);
    Pause(OperationsClock(), 10);
}

void RobotMaster::ReferenceJointsReset()
{
    StopForReferencing();
    HardwareWork work(*this);
    Pause(OperationsClock(), 10);
    if (protocol) {
        protocol->ReferenceReset();
    }
    Pause(OperationsClock(), 10);
}

void RobotMaster::ReferenceAllJoints()
{
    DisplayMessages::instance().DisplayAndServerSetMessage("Ref All Joints");
    if (!protocol || !protocol->GetMotorEnabled()) {
        return;
    }
    // One sequence: no other thread's hardware work between the reset, the enable and the start.
    std::unique_lock<std::recursive_mutex> sequence(hardwareOpsMutex, std::defer_lock);
    if (!OnCycleThread()) {
        sequence.lock();
    }
    // The order matters: EnableMotors stops programs and waits, so the sequence is started only
    // when that is over.
    ReferenceJointsReset();
    EnableMotors(true);
    outputs.StartReferenceSequence();
}

void RobotMaster::AlignMotors()
{
    HardwareWork work(*this);
    DisplayMessages::instance().DisplayAndServerSetMessage("Aligning Motors");
    Pause(OperationsClock(), 50);
    if (protocol) {
        protocol->AlignMotors();
    }
    Pause(OperationsClock(), 50);
}

// Makes the present position of each joint the new zero. The motors are switched off first and are
// not switched on again here, so the caller has to enable them before moving. The result is 0 in
// every case.
int RobotMaster::ResetAllJointsToZero()
{
    DisplayMessages::instance().DisplayAndServerSetMessage("Set Joints to Zero..");
    HardwareWork work(*this);
    Pause(OperationsClock(), 20);
    if (protocol) {
        protocol->EnableMotors(false);
    }
    Pause(OperationsClock(), 2);
    // Clears the first two entries of the pose's fourth column and angle A; the rest of the pose
    // keeps its values.
    auto zeroPose = [](DataTypes::RobotState& s) {
        s.pose(0, 3) = 0.0f;
        s.pose(1, 3) = 0.0f;
        s.angleA = 0.0f;
    };
    WithCommandedState([&](DataTypes::RobotState& s) {
        std::fill(s.jointSetpoints, s.jointSetpoints + jointCount, 0.0f);
        zeroPose(s);
    });
    for (int j = 0; j < jointCount; ++j) {
        if (protocol) {
            protocol->SetToZeroPos(j);
        }
        // The state is locked per joint rather than around the loop, so the cycle is not held up
        // during the protocol calls.
        WithCommandedState([j](DataTypes::RobotState& s) { s.jointSetpoints[j] = 0.0f; });
    }
    if (protocol) {
        protocol->SetPlatformJointsToZeroPos();
    }
    WithCommandedState([&](DataTypes::RobotState& s) {
        std::fill(s.platformSetpoints, s.platformSetpoints + 4, 0.0f);
        std::fill(s.platformPositions, s.platformPositions + 4, 0.0f);
        zeroPose(s);
    });
    if (protocol) {
        protocol->ResetError();
    }
    Pause(OperationsClock(), 1);
    return 0;
}

// ---- motion type ----

void RobotMaster::SetMotionMode(int type)
{
    motionType.store(type);
    if (type < MotionTypeJoint || type > MotionTypeFSM) {
        return;
    }
    // The cycle steps the ramps; it resets them at its next step.
    if (type == MotionTypeJoint) {
        // The request is left for the cycle because this method may run on another thread;
        // resetting the ramps here could collide with a step in progress.
        jog.RequestJointRampReset();
    } else if (type == MotionTypeCartBase || type == MotionTypeCartTool) {
        jog.RequestCartRampReset();
    }
    LogSingleton::instance().add(std::string("RobotMaster:  Changing motion mode to ") + MotionTypeText(type));
}

void RobotMaster::ToggleMotionMode()
{
    int next;
    // Steps round a ring: joint, base, tool, platform and back to joint. From FSM or an unknown
    // type it returns without changing anything.
    switch (motionType.load()) {
    case MotionTypePlatform:
        next = MotionTypeJoint;
        break;
    case MotionTypeJoint:
        next = MotionTypeCartBase;
        break;
    case MotionTypeCartBase:
        next = MotionTypeCartTool;
        break;
    case MotionTypeCartTool:
        next = MotionTypePlatform;
        break;
    default:
        return;
    }
    motionType.store(next);
    LogSingleton::instance().add(std::string("RobotMaster:  Changing motion mode to ") + MotionTypeToggleText(next));
}

// ---- injection-moulding cell ----

void RobotMaster::StartStopEM67FSM()
{
    bool connected, mandatory, referenced, cartAllowed, ready;
    std::string hardwareText;
    StartCheck(&connected, &mandatory, &referenced, &cartAllowed, &ready, &hardwareText);
    if (!cartAllowed || !ready) {
        DisplayMessages::instance().DisplayAndServerSetMessage("Error EM67, robot not referenced!");
        return;
    }
    // The state machine gets a copy of the robot state and has to report itself active; a
    // referenced and enabled robot alone is not enough.
    if (!stateMachine.GetActive(GetRobotState())) {
        DisplayMessages::instance().DisplayAndServerSetMessage("Error EM67, no Auto signal!");
        return;
    }
    // The first call only remembers the motion type and initialises the state machine. The program
    // is started by a call that finds the flag already set.
    if (!flagStateMachineActive.load()) {
        savedMotionType = motionType.load();
        stateMachine.Init();
        return;
    }
    DisplayMessages::instance().DisplayAndServerSetMessage("Starting EM67");
    directIpo.Stop(IPO::StopUser, "");
    ipo.Start();
}

void RobotMaster::SetEM67ManualOperation()
{
    ipo.ErrorState(IPO::StopUser, false);
    ClearVelocities();
    stateMachine.SetManualMode();
}

// ---- external axes ----

void RobotMaster::SetExternalAxis(const ExternalAxis& axis)
{
    if (axis.Number < 0 || axis.Number > 2) {
        LogSingleton::instance().addError("RobotMaster: External axis number out of range");
        return;
    }
    // The definition and its defined mark change under one lock, so a reader never sees the mark
    // without the matching data. A second definition with the same number replaces the first.
    std::lock_guard<std::mutex> lock(externalAxesMutex);
    externalAxes[axis.Number] = axis;
    externalAxisDefined[axis.Number] = true;
}

// Returns a copy, so later changes to the stored axis do not reach the caller. A number outside 0
// to 2 and an undefined axis throw different exceptions; use HasExternalAxis to ask without one.
ExternalAxis RobotMaster::GetExternalAxis(int axis) const
{
    if (axis < 0 || axis > 2) {
        throw std::out_of_range("external axis number out of range");
    }
    std::lock_guard<std::mutex> lock(externalAxesMutex);
    if (!externalAxisDefined[axis]) {
        throw std::invalid_argument("external axis " + std::to_string(axis) + " is not defined");
    }
    return externalAxes[axis];
}

// Answers false for bad numbers and undefined axes instead of throwing, so JogStep can ask for all
// three axes in each period.
bool RobotMaster::ExternalAxisInVelocityMode(int axis) const
{
    if (axis < 0 || axis > 2) {
        return false;
    }
    std::lock_guard<std::mutex> lock(externalAxesMutex);
    return externalAxisDefined[axis] && externalAxes[axis].MotionMode == ExternalAxis::Velocity;
}

void RobotMaster::RemoveExternalAxis(int axis)
{
    if (axis < 0 || axis > 2) {
        throw std::out_of_range("external axis number out of range");
    }
    std::lock_guard<std::mutex> lock(externalAxesMutex);
    // Only the mark is cleared. The old data stays in the array but cannot be read through
    // GetExternalAxis until the axis is set again.
    externalAxisDefined[axis] = false;
}

bool RobotMaster::HasExternalAxis(int axis) const
{
    if (axis < 0 || axis > 2) {
        return false;
    }
    std::lock_guard<std::mutex> lock(externalAxesMutex);
    return externalAxisDefined[axis];
}

void RobotMaster::ClearExternalAxes()
{
    std::lock_guard<std::mutex> lock(externalAxesMutex);
    for (int k = 0; k < 3; ++k) {
        externalAxisDefined[k] = false;
    }
}

// ---- zero torque ----

bool RobotMaster::IsZeroTorqueAllowed() const
{
    for (bool allowed : settings.zeroTorqueAllowed) {
        if (allowed) {
            return true;
        }
    }
    return false;
}

void RobotMaster::SetZeroTorqueMode(bool on)
{
    LogSingleton& log = LogSingleton::instance();
    std::lock_guard<std::mutex> lock(zeroTorqueMutex);
    // The comparison and the switch happen under the same mutex, so two callers asking for the
    // same mode send the joint modes once.
    if (on == zeroTorqueOn.load()) {
        return;
    }
    if (!IsZeroTorqueAllowed()) {
        log.add("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint");
        return;
    }
    log.add(on ? "RobotMaster: Enabling zero torque mode" : "RobotMaster: Disabling zero torque mode");
    for (int j = 0; j < 16; ++j) {
        // Joints that are not allowed keep their mode in both directions. With only joint 2
        // allowed, a single SetJointMode call goes out.
        if (settings.zeroTorqueAllowed[j] && protocol) {
            protocol->SetJointMode(j, on ? Hardware::ZeroTorque : Hardware::Position);
        }
    }
    zeroTorqueOn.store(on);
}

// ---- gripper ----

void RobotMaster::SetGripperPosition(float percent)
{
    // A manual gripper value is dropped unless all three interpreters are stopped. A paused
    // program blocks it too, since it may resume and expect the gripper where it left it.
    for (const IPO* interpreter : {&ipo, &logicIpo, &directIpo}) {
        if (interpreter->GetRunState() != IPO::RunStateStopped) {
            return;
        }
    }
    if (!kinematic) {
        return;
    }
    // The tool belongs to the kinematic the cycle works with, so it is changed under the state
    // lock although the state itself is not used.
    WithCommandedState([&](DataTypes::RobotState&) {
        kinematic->tool.SetTargetValue(percent);
        kinematic->tool.UpdateNoVel();
    });
}
