// Robot operations: program run control, reset, enable, referencing, align, set to zero, motion
// types, the moulding cell, external axes and their velocities, zero torque, the gripper and the
// operator writes.
#include "core/RobotOperations.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/KinematicGuard.h"
#include "core/RobotMaster.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"

// Holds the hardware operations apart and keeps the busy flag up while any runs. No operation runs
// on the cycle thread (the cycle posts its reset to the command path), so every one may wait for
// the period in progress.
class RobotOperations::HardwareWork {
public:
    // Members initialise in declaration order, so sequence_ already holds hardwareOpsMutex_ when
    // the body raises the busy flag. A second operation waits there, before it touches the count.
    explicit HardwareWork(RobotOperations& ops) : ops_(ops), sequence_(ops.hardwareOpsMutex_)
    {
        // The flag has to go up before the lock below is taken: in the other order a period could
        // start between the two and still see the flag down. The lock is only a barrier and is
        // released when the constructor ends, so the operation can take cycleWorkMutex again
        // through WithCommandedState.
        ops_.BeginHardwareWork();
        // A period that started before the flag went up ends before any frame of ours.
        std::lock_guard<std::mutex> sync(ops_.rm_.cycleWorkMutex);
    }
    // The destructor body runs before sequence_ is destroyed, so the count drops while the next
    // operation is still held back.
    ~HardwareWork() { ops_.EndHardwareWork(); }
    HardwareWork(const HardwareWork&) = delete;
    HardwareWork& operator=(const HardwareWork&) = delete;

private:
    RobotOperations& ops_;
    std::lock_guard<std::mutex> sequence_;
};

RobotOperations::RobotOperations(RobotMaster& controller) : rm_(controller) {}

Clock& RobotOperations::OperationsClock() const
{
    return rm_.OperationsClock();
}

bool RobotOperations::OnCycleThread() const
{
    return rm_.cycle.OnCycleThread();
}

// The change runs synchronously, so lambdas may capture the caller's locals by reference. It must
// not call WithCommandedState itself: off the cycle thread that would lock the same plain mutex
// twice. Bus calls that need no state are best left outside, since the cycle waits as long as the
// change runs.
void RobotOperations::WithCommandedState(const std::function<void(DataTypes::RobotState&)>& change)
{
    if (OnCycleThread() || !rm_.cycle.Running()) {
        change(rm_.commandedState);
        return;
    }
    std::lock_guard<std::mutex> lock(rm_.cycleWorkMutex);
    change(rm_.commandedState);
}

// Count and flag change together under busyMutex_, otherwise the store of an ending operation
// could land after that of a beginning one. With two counted, the first end leaves 1 and the flag
// up, and the second reaches 0 and clears it.
void RobotOperations::BeginHardwareWork()
{
    std::lock_guard<std::mutex> lock(busyMutex_);
    ++busyCount_;
    rm_.flagHardwareBusy.store(true);
}

void RobotOperations::EndHardwareWork()
{
    std::lock_guard<std::mutex> lock(busyMutex_);
    if (--busyCount_ <= 0) {
        busyCount_ = 0;
        rm_.flagHardwareBusy.store(false);
    }
}

namespace {

void Pause(Clock& clock, int ms)
{
    clock.SleepFor(std::chrono::milliseconds(ms));
}

} // namespace

const char* RobotOperations::MotionTypeText(int type)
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

// Only the platform type reads differently here; the other types, unknown ones included, fall
// through to MotionTypeText.
const char* RobotOperations::MotionTypeToggleText(int type)
{
    return type == MotionTypePlatform ? "PLATFORM-CART" : MotionTypeText(type);
}

// The two halves act at different times. Off the cycle thread the commanded joint velocities are
// zeroed through the write queue, in the period that takes it over, while the external-axis
// registers are zero on return.
void RobotOperations::ClearVelocities()
{
    ResetVelocities();
    ResetExternalJointVelocities();
}

// Fills all six results, so every pointer must be valid. Without a connection both cartAllowed and
// ready come out true. With one, mandatory referencing and no reference yet, cartAllowed is false;
// a latched fault makes ready false even at "NoError", unless debugMode is set.
void RobotOperations::StartCheck(bool* connected, bool* mandatory, bool* referenced, bool* cartAllowed, bool* ready,
                             std::string* hardwareText) const
{
    *connected = rm_.protocol && rm_.protocol->GetConnectionStatus();
    *mandatory = rm_.protocol && rm_.protocol->referencingMandatory.load();
    *referenced = rm_.protocol && rm_.protocol->allReferenced.load();
    *hardwareText = rm_.GetRobotState().hardwareState;
    *cartAllowed = !*connected || !*mandatory || *referenced;
    // A latched fault wants reset and enable first, even when the hardware reads fit again.
    *ready = !*connected || rm_.debugMode ||
             (!rm_.faultLatched.load() && (*hardwareText == "NoError" || *hardwareText == "operation_enabled"));
}

// ---- program run control ----

void RobotOperations::StartProgram()
{
    LogSingleton& log = LogSingleton::instance();
    bool connected, mandatory, referenced, cartAllowed, ready;
    std::string hardwareText;
    StartCheck(&connected, &mandatory, &referenced, &cartAllowed, &ready, &hardwareText);
    // Covers the whole reference sequence as well as a single joint the protocol is still
    // referencing, because either one would be moving joints against the program.
    if (rm_.outputs.ReferenceSequenceRunning() || (rm_.protocol && rm_.protocol->IsReferencing())) {
        log.add("Can not start program while referencing");
        return;
    }
    if (cartAllowed && ready) {
        DisplayMessages::instance().DisplayAndServerSetMessage("Starting Program");
        log.add("Starting Program");
        // Has to come before Start: the saved velocities are given back only while the interpreter
        // still reports paused. The direct interpreter is stopped in between, so that a direct
        // move does not run on beside the program.
        RestoreProgramVelocities();
        rm_.directIpo.Stop(IPO::StopUser, "");
        rm_.ipo.Start();
        return;
    }
    DisplayMessages::instance().DisplayAndServerSetMessage("Cannot start, not referenced/enabled!");
    log.addFormat("Cannot start program, not referenced/enabled: cartAllowed=%d, ready=%d", cartAllowed ? 1 : 0,
                  ready ? 1 : 0);
    log.addFormat("cartAllowed: connected=%d, referencing mandatory=%d, referenced=%d", connected ? 1 : 0,
                  mandatory ? 1 : 0, referenced ? 1 : 0);
    log.addFormat("ready: debugMode=%d, errorState=%s", rm_.debugMode ? 1 : 0, hardwareText.c_str());
}

// The order matters: the velocities are saved first, then the interpreters are halted, and
// ClearVelocities comes last because it wipes the values being saved.
void RobotOperations::PauseProgram(IPO::StopReason reason)
{
    // A program already paused is not saved again. Its velocities have been cleared by then, and a
    // second save would replace the kept values with zeros.
    if (rm_.ipo.GetRunState() == IPO::RunStateRunning) {
        WithCommandedState([this](DataTypes::RobotState& s) {
            for (int k = 0; k < 3; ++k) {
                // The three external axes follow the six robot joints, so axis k sits at joint
                // index 6 + k, here 6 to 8. RestoreProgramVelocities uses the same mapping
                // backwards.
                s.savedExternalAxisVelocities[k] = s.jointVelocities[6 + k];
            }
            rm_.lastRunState = IPO::RunStatePaused;
        });
    }
    rm_.ipo.Pause(reason);
    rm_.directIpo.Stop(reason, "");
    ClearVelocities();
}

// The logic interpreter is not called here; StopLogicProgram is its counterpart. Both stop the
// direct interpreter and clear the velocities.
void RobotOperations::StopProgram(IPO::StopReason reason)
{
    rm_.ipo.Stop(reason, "");
    rm_.directIpo.Stop(reason, "");
    ClearVelocities();
}

void RobotOperations::StopLogicProgram(IPO::StopReason reason)
{
    rm_.logicIpo.Stop(reason, "");
    rm_.directIpo.Stop(reason, "");
    ClearVelocities();
}

void RobotOperations::ErrorStateProgram(IPO::StopReason reason, bool resetOutputs)
{
    rm_.ipo.ErrorState(reason, resetOutputs);
    ClearVelocities();
}

// Compares the interpreter's state with the one recorded last, so each change is handled once.
// Running to paused triggers the pause below; a change such as stopped to running is only
// recorded.
void RobotOperations::CheckRunStateChanged()
{
    const int state = rm_.ipo.GetRunState();
    int previous = 0;
    WithCommandedState([&](DataTypes::RobotState&) { previous = rm_.lastRunState; });
    if (state == previous) {
        return;
    }
    if (state == IPO::RunStatePaused && previous == IPO::RunStateRunning) {
        // StopProgram is the stop reason here, not the method. The interpreter is paused already;
        // the call also stops the direct interpreter and clears the velocities.
        PauseProgram(IPO::StopProgram);
    }
    WithCommandedState([&](DataTypes::RobotState&) { rm_.lastRunState = state; });
}

void RobotOperations::DeleteProgram()
{
    rm_.ipo.DeleteAll();
}

void RobotOperations::DeleteLogicProgram()
{
    rm_.logicIpo.DeleteAll();
}

// ---- hardware actions ----

void RobotOperations::Reset()
{
    LogSingleton& log = LogSingleton::instance();
    log.add("RobotMaster:  Resetting Joints");
    // The program is halted before the hardware lock is requested, so it does not run on while
    // another operation finishes with the modules.
    rm_.ipo.ErrorState(IPO::StopUser, false);
    ClearVelocities();
    HardwareWork work(*this);
    Pause(OperationsClock(), 20);
    rm_.outputs.EndReferenceSequence();
    // Setpoints, ramps, kinematic and tool change in one locked step. A period running between
    // them would calculate with new setpoints and old ramps or an old pose.
    WithCommandedState([this, &log](DataTypes::RobotState& s) {
        if (rm_.kinematic) {
            // Where the robot was measured, inside its soft limits.
            ControlCycle::MeasuredWithinLimits(*rm_.kinematic, s, s.jointSetpoints);
        } else {
            // Without a kinematic there are no limits to apply, so the measured joints are taken
            // over as they are.
            std::copy(s.jointPositions, s.jointPositions + RobotMaster::jointCount, s.jointSetpoints);
        }
        rm_.jog.ResetRamps();
        if (rm_.kinematic) {
            rm_.kinematic->ResetLastJoints(s.jointSetpoints);
            // The measured joints may have no valid pose. The guard turns that into an outcome,
            // which is only logged: the setpoints stay as set and the reset carries on.
            const KinematicGuard::Outcome o = KinematicGuard::Run([&] { rm_.kinematic->SetJoints(s.jointSetpoints, false); });
            if (!o.ok()) {
                log.add("RobotMaster: no pose for the measured joints on reset");
            }
            rm_.kinematic->tool.SetHWPosition(s.gripperSetpoints[0]);
        }
    });
    if (rm_.protocol) {
        // The error reset runs outside the cycle's lock, so no period waits on it. GetJoints
        // writes into the commanded state and therefore goes through WithCommandedState.
        rm_.protocol->ResetError();
        WithCommandedState([this](DataTypes::RobotState& s) { rm_.protocol->GetJoints(&s); });
    }
    WithCommandedState([this](DataTypes::RobotState& s) {
        // The callback writes straight into the state, since the lock is held already.
        // SetManualDOut would only queue the change for a later period when called from this
        // thread.
        rm_.outputs.ApplyOutputTable(rm_.outputs.OutputsOnReset(), true, [&s](int i, bool on) { s.digitalOutputs[i] = on; });
    });
    log.add("RobotMaster: Resetting DOuts on reset");
    Pause(OperationsClock(), 1);
}

// Takes the hardware work and leaves the rest to EnableMotorsLocked. An operation that already
// holds the work, such as ReferenceAllJoints, must call the locked body directly, because
// hardwareOpsMutex_ can not be locked twice by one thread.
void RobotOperations::EnableMotors(bool on)
{
    HardwareWork work(*this);
    EnableMotorsLocked(on);
}

void RobotOperations::EnableMotorsLocked(bool on)
{
    LogSingleton& log = LogSingleton::instance();
    StopProgram(IPO::StopUser);
    Pause(OperationsClock(), 20);
    // Read once: the channel checked is the channel switched, even if a client changes it during
    // the 500 ms pause.
    const int channel = rm_.outputs.BrakeOutput();
    // A channel outside 0 to maxIOs - 1 means that no brake output is switched. The 500 ms pause
    // is then left out as well.
    const bool brake = channel >= 0 && channel < RobotMaster::maxIOs;
    if (on) {
        log.add("RobotMaster:  Enabling Motors");
        if (rm_.protocol) {
            rm_.protocol->EnableMotors(true);
        }
        // A fit reading from now on ends a latched fault.
        const int cycleMs = std::max(rm_.cycleTimeMS, 1);
        rm_.fitPeriodsSinceEnable.store(0);
        // The grant is turned into periods and counted from the current one. A grant of 1000 ms at
        // a 10 ms cycle would last 100 periods; one shorter than a cycle still gets 1, where the
        // integer division alone would give 0.
        rm_.enableGrantUntilPeriod.store(rm_.cycle.PeriodCount() + std::max(1, RobotMaster::enableGrantMs / cycleMs));
        if (brake) {
            // The motors get 500 ms to take the load before the brake output goes on. Switching it
            // at once could let an axis drop.
            Pause(OperationsClock(), 500);
            WithCommandedState([channel](DataTypes::RobotState& s) { s.digitalOutputs[channel] = true; });
        }
    } else {
        log.add("RobotMaster:  Disabling Motors");
        // StopProgram has cleared the velocities before; this also removes any that were set
        // during the 20 ms pause.
        ClearVelocities();
        // The reverse of enabling: the brake output goes off first, while the motors still hold
        // the axes.
        if (brake) {
            WithCommandedState([channel](DataTypes::RobotState& s) { s.digitalOutputs[channel] = false; });
        }
        if (rm_.protocol) {
            rm_.protocol->EnableMotors(false);
        }
    }
    Pause(OperationsClock(), 1);
}

void RobotOperations::StopForReferencing()
{
    if (rm_.ipo.GetRunState() == IPO::RunStateRunning) {
        StopProgram(IPO::StopReferencing);
    }
    // StopProgram above stops the direct interpreter too, so this is for a direct move with no
    // program running.
    if (rm_.directIpo.GetRunState() == IPO::RunStateRunning) {
        rm_.directIpo.Stop(IPO::StopReferencing, "");
    }
}

void RobotOperations::ReferenceJoints(int joint)
{
    if (!rm_.protocol) {
        return;
    }
    // Checked before anything is stopped, so a bad index leaves a running program alone. With six
    // modules the valid joints are 0 to 5.
    if (joint < 0 || joint >= rm_.protocol->nrOfModules.load()) {
        // The index comes from clients and PLCs.
        LogSingleton::instance().add("RobotMaster: joint index out of range for referencing:", joint);
        return;
    }
    // Stops come before the hardware lock, so motion ends even if another operation still holds
    // it.
    StopForReferencing();
    HardwareWork work(*this);
    Pause(OperationsClock(), 10);
    rm_.protocol->ReferenceSingleJoint(joint);
    Pause(OperationsClock(), 10);
}

void RobotOperations::ReferenceJointsReset()
{
    StopForReferencing();
    HardwareWork work(*this);
    ReferenceJointsResetLocked();
}

void RobotOperations::ReferenceJointsResetLocked()
{
    Pause(OperationsClock(), 10);
    if (rm_.protocol) {
        rm_.protocol->ReferenceReset();
    }
    Pause(OperationsClock(), 10);
}

void RobotOperations::ReferenceAllJoints()
{
    DisplayMessages::instance().DisplayAndServerSetMessage("Ref All Joints");
    // With the motors off the request ends here, after the display message but before any program
    // is stopped.
    if (!rm_.protocol || !rm_.protocol->GetMotorEnabled()) {
        return;
    }
    StopForReferencing();
    // One sequence: no other thread's hardware work between the reset, the enable and the start.
    HardwareWork work(*this);
    ReferenceJointsResetLocked();
    // Follows the reference reset and brings its own program stop and, with a brake output, the
    // 500 ms wait. The sequence may start only after that, with the motors on and the brake output
    // switched.
    EnableMotorsLocked(true);
    rm_.outputs.StartReferenceSequence();
}

void RobotOperations::AlignMotors()
{
    // The work is held through both 50 ms pauses, so no other hardware operation can send anything
    // right before or after the alignment.
    HardwareWork work(*this);
    DisplayMessages::instance().DisplayAndServerSetMessage("Aligning Motors");
    Pause(OperationsClock(), 50);
    if (rm_.protocol) {
        rm_.protocol->AlignMotors();
    }
    Pause(OperationsClock(), 50);
}

// Makes the present position the zero of every joint and of the platform. The motors are switched
// off first and stay off: nothing here enables them again. The return value is 0 in every case,
// also without a protocol.
int RobotOperations::ResetAllJointsToZero()
{
    DisplayMessages::instance().DisplayAndServerSetMessage("Set Joints to Zero..");
    HardwareWork work(*this);
    Pause(OperationsClock(), 20);
    if (rm_.protocol) {
        rm_.protocol->EnableMotors(false);
    }
    Pause(OperationsClock(), 2);
    // Clears the first two entries of the pose's fourth column and angleA. The rest of the matrix
    // keeps its values.
    auto zeroPose = [](DataTypes::RobotState& s) {
        s.pose(0, 3) = 0.0f;
        s.pose(1, 3) = 0.0f;
        s.angleA = 0.0f;
    };
    WithCommandedState([&](DataTypes::RobotState& s) {
        std::fill(s.jointSetpoints, s.jointSetpoints + RobotMaster::jointCount, 0.0f);
        zeroPose(s);
    });
    for (int j = 0; j < RobotMaster::jointCount; ++j) {
        if (rm_.protocol) {
            rm_.protocol->SetToZeroPos(j);
        }
        // The cycle's lock is free during the call to the module, so a period or another thread
        // may have written the setpoint since the fill above. It is zeroed again joint by joint.
        WithCommandedState([j](DataTypes::RobotState& s) { s.jointSetpoints[j] = 0.0f; });
    }
    if (rm_.protocol) {
        rm_.protocol->SetPlatformJointsToZeroPos();
    }
    // Platform setpoints and positions are zeroed in the same step, so that no period sees a
    // difference between them and drives it out.
    WithCommandedState([&](DataTypes::RobotState& s) {
        std::fill(s.platformSetpoints, s.platformSetpoints + 4, 0.0f);
        std::fill(s.platformPositions, s.platformPositions + 4, 0.0f);
        zeroPose(s);
    });
    if (rm_.protocol) {
        rm_.protocol->ResetError();
    }
    Pause(OperationsClock(), 1);
    return 0;
}

// ---- motion type ----

void RobotOperations::SetMotionMode(int type)
{
    rm_.motionType.store(type);
    // Relies on the joint type being the lowest value and the FSM type the highest. A new type has
    // to lie between them to get its ramp reset and log line.
    if (type < MotionTypeJoint || type > MotionTypeFSM) {
        return;
    }
    // The cycle steps the ramps; it resets them at its next step.
    if (type == MotionTypeJoint) {
        rm_.jog.RequestJointRampReset();
    } else if (type == MotionTypeCartBase || type == MotionTypeCartTool) {
        rm_.jog.RequestCartRampReset();
    }
    LogSingleton::instance().add(std::string("RobotMaster:  Changing motion mode to ") + MotionTypeText(type));
}

// Steps round platform, joint, cart base, cart tool and back to platform. The FSM type is not part
// of the ring: from there, or from an unknown type, the call changes nothing.
void RobotOperations::ToggleMotionMode()
{
    int next;
    switch (rm_.motionType.load()) {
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
    rm_.motionType.store(next);
    LogSingleton::instance().add(std::string("RobotMaster:  Changing motion mode to ") + MotionTypeToggleText(next));
}

// ---- injection-moulding cell ----

void RobotOperations::StartStopEM67FSM()
{
    bool connected, mandatory, referenced, cartAllowed, ready;
    std::string hardwareText;
    StartCheck(&connected, &mandatory, &referenced, &cartAllowed, &ready, &hardwareText);
    if (!cartAllowed || !ready) {
        DisplayMessages::instance().DisplayAndServerSetMessage("Error EM67, robot not referenced!");
        return;
    }
    if (!rm_.stateMachine.GetActive(rm_.GetRobotState())) {
        DisplayMessages::instance().DisplayAndServerSetMessage("Error EM67, no Auto signal!");
        return;
    }
    // Starting takes two calls. While the state machine is not active, a call only keeps the
    // present motion type and initialises the machine; a call that finds it active goes on to
    // start the program.
    if (!rm_.flagStateMachineActive.load()) {
        rm_.savedMotionType = rm_.motionType.load();
        rm_.stateMachine.Init();
        return;
    }
    DisplayMessages::instance().DisplayAndServerSetMessage("Starting EM67");
    rm_.directIpo.Stop(IPO::StopUser, "");
    rm_.ipo.Start();
}

void RobotOperations::SetEM67ManualOperation()
{
    // The second argument is resetOutputs: with false the cell's outputs are not reset by the
    // switch to manual.
    rm_.ipo.ErrorState(IPO::StopUser, false);
    ClearVelocities();
    rm_.stateMachine.SetManualMode();
}

// ---- external axes ----

void RobotOperations::SetExternalAxis(const ExternalAxis& axis)
{
    // A bad number is only logged here, whereas GetExternalAxis and RemoveExternalAxis throw for
    // it.
    if (axis.Number < 0 || axis.Number > 2) {
        LogSingleton::instance().addError("RobotMaster: External axis number out of range");
        return;
    }
    std::lock_guard<std::mutex> lock(externalAxesMutex_);
    externalAxes_[axis.Number] = axis;
    externalAxisDefined_[axis.Number] = true;
}

// Throws out_of_range for a bad number and invalid_argument for an axis not defined. Asking
// HasExternalAxis first does not rule out the second one, because another thread may remove the
// axis between the two calls.
ExternalAxis RobotOperations::GetExternalAxis(int axis) const
{
    if (axis < 0 || axis > 2) {
        throw std::out_of_range("external axis number out of range");
    }
    std::lock_guard<std::mutex> lock(externalAxesMutex_);
    if (!externalAxisDefined_[axis]) {
        throw std::invalid_argument("external axis " + std::to_string(axis) + " is not defined");
    }
    return externalAxes_[axis];
}

// Tests definition and mode under one lock and never throws for a missing axis, so callers need no
// check beforehand.
bool RobotOperations::ExternalAxisInVelocityMode(int axis) const
{
    if (axis < 0 || axis > 2) {
        return false;
    }
    std::lock_guard<std::mutex> lock(externalAxesMutex_);
    return externalAxisDefined_[axis] && externalAxes_[axis].MotionMode == ExternalAxis::Velocity;
}

void RobotOperations::RemoveExternalAxis(int axis)
{
    if (axis < 0 || axis > 2) {
        throw std::out_of_range("external axis number out of range");
    }
    std::lock_guard<std::mutex> lock(externalAxesMutex_);
    // Only the flag is cleared. The old data stays in its slot, out of reach of the readers, until
    // SetExternalAxis overwrites it.
    externalAxisDefined_[axis] = false;
}

bool RobotOperations::HasExternalAxis(int axis) const
{
    if (axis < 0 || axis > 2) {
        return false;
    }
    std::lock_guard<std::mutex> lock(externalAxesMutex_);
    return externalAxisDefined_[axis];
}

void RobotOperations::ClearExternalAxes()
{
    std::lock_guard<std::mutex> lock(externalAxesMutex_);
    for (int k = 0; k < 3; ++k) {
        externalAxisDefined_[k] = false;
    }
}

// ---- zero torque ----

bool RobotOperations::IsZeroTorqueAllowed() const
{
    // One permitted joint is enough; SetZeroTorqueMode then leaves out the joints that are not
    // permitted.
    for (bool allowed : rm_.settings.zeroTorqueAllowed) {
        if (allowed) {
            return true;
        }
    }
    return false;
}

void RobotOperations::SetZeroTorqueMode(bool on)
{
    LogSingleton& log = LogSingleton::instance();
    std::lock_guard<std::mutex> lock(zeroTorqueMutex_);
    if (on == zeroTorqueOn_.load()) {
        return;
    }
    if (!IsZeroTorqueAllowed()) {
        log.add("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint");
        return;
    }
    log.add(on ? "RobotMaster: Enabling zero torque mode" : "RobotMaster: Disabling zero torque mode");
    // The fixed 16 has to match the length of the zeroTorqueAllowed setting, which is indexed
    // without a further check.
    for (int j = 0; j < 16; ++j) {
        if (rm_.settings.zeroTorqueAllowed[j] && rm_.protocol) {
            rm_.protocol->SetJointMode(j, on ? Hardware::ZeroTorque : Hardware::Position);
        }
    }
    // Stored after the loop, so IsZeroTorqueEnabled reports the new mode only once every permitted
    // joint has been asked to switch.
    zeroTorqueOn_.store(on);
}

// ---- gripper ----

void RobotOperations::SetGripperPosition(float percent)
{
    // All three interpreters must be stopped. A paused one refuses the call too, since its program
    // may still rely on the gripper where it left it.
    for (const IPO* interpreter : {&rm_.ipo, &rm_.logicIpo, &rm_.directIpo}) {
        if (interpreter->GetRunState() != IPO::RunStateStopped) {
            return;
        }
    }
    if (!rm_.kinematic) {
        return;
    }
    // Here the lock protects the tool rather than the state: target and update happen together,
    // between two periods of the cycle.
    WithCommandedState([&](DataTypes::RobotState&) {
        rm_.kinematic->tool.SetTargetValue(percent);
        rm_.kinematic->tool.UpdateNoVel();
    });
}

// ---- external-axis velocities ----

void RobotOperations::ResetExternalJointVelocities()
{
    for (auto& v : externalVelocityRegisters_) {
        v.store(0.0f);
    }
}

float RobotOperations::GetExternalJointVelocity(int axis) const
{
    return axis >= 0 && axis < 3 ? externalVelocityRegisters_[axis].load() : 0.0f;
}

void RobotOperations::SetExternalJointVelocityRegister(int axis, float velocity)
{
    // A refused value leaves the register as it was. NaN and infinity are stopped here because the
    // cycle reads the register directly.
    if (axis < 0 || axis >= 3 || !std::isfinite(velocity)) {
        LogSingleton::instance().add("RobotMaster: external-axis velocity refused for axis", axis);
        return;
    }
    externalVelocityRegisters_[axis].store(velocity);
}

void RobotOperations::SetVelocities(float axis1, float axis2, float axis3)
{
    const float requested[3] = {axis1, axis2, axis3};
    // One bad value refuses all three. The clamp would not catch NaN: std::min(limit, NaN) returns
    // limit, so NaN would come out as full speed in the positive direction.
    for (float v : requested) {
        if (!std::isfinite(v)) {
            LogSingleton::instance().add("RobotMaster: external-axis velocities refused, not a finite number");
            return;
        }
    }
    if (!rm_.protocol || !rm_.protocol->GetMotorEnabled() || rm_.ipo.GetRunState() == IPO::RunStateRunning) {
        return;
    }
    float clamped[3];
    for (int k = 0; k < 3; ++k) {
        const float limit = static_cast<float>(std::fabs(rm_.jog.JointVelocityLimit(6 + k)));
        // With a limit of 30, a request of -50 passes std::min unchanged and std::max raises it to
        // -30; 50 becomes 30 and 12 stays 12.
        clamped[k] = std::max(-limit, std::min(limit, requested[k]));
    }
    WithCommandedState([&](DataTypes::RobotState& s) {
        for (int k = 0; k < 3; ++k) {
            s.jointVelocities[6 + k] = clamped[k];
        }
    });
}

int RobotOperations::RestoreProgramVelocities()
{
    const int state = rm_.ipo.GetRunState();
    // In any other state nothing is touched, since only a pause leaves velocities to give back.
    if (state == IPO::RunStatePaused) {
        WithCommandedState([](DataTypes::RobotState& s) {
            for (int k = 0; k < 3; ++k) {
                s.jointVelocities[6 + k] = s.savedExternalAxisVelocities[k];
                // Each saved value is handed back once. After a saved 5 the axis runs at 5 and the
                // store holds 0, so old values can not turn up after a later pause.
                s.savedExternalAxisVelocities[k] = 0.0f;
            }
        });
    }
    return state;
}

void RobotOperations::GetVelocities(float& axis1, float& axis2, float& axis3) const
{
    // One copy of the state, so that the three values belong together.
    const DataTypes::RobotState s = rm_.GetRobotState();
    axis1 = s.jointVelocities[6];
    axis2 = s.jointVelocities[7];
    axis3 = s.jointVelocities[8];
}

// ---- operator writes ----

void RobotOperations::QueueWrite(OperatorWrite write)
{
    // Indexes must be checked before they get here: ApplyOperatorWrites uses them on the arrays as
    // they are.
    std::lock_guard<std::mutex> lock(writesMutex_);
    pendingWrites_.push_back(write);
}

void RobotOperations::ApplyOperatorWrites(DataTypes::RobotState& state)
{
    std::unique_lock<std::mutex> lock(writesMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;  // a writer is queueing; its change comes next period
    }
    // Writes are applied in the order they were queued and the last one wins: output 3 switched on
    // and then off within one period ends off.
    for (const OperatorWrite& w : pendingWrites_) {
        switch (w.kind) {
        case OperatorWrite::Output:
            state.digitalOutputs[w.index] = w.value != 0.0f;
            break;
        case OperatorWrite::Signal:
            state.globalSignals[w.index] = w.value != 0.0f;
            break;
        case OperatorWrite::Velocity:
            state.jointVelocities[w.index] = w.value;
            break;
        }
    }
    // Without this the same writes would be repeated every period and override later changes.
    // clear() keeps the vector's capacity, which spares most later allocations.
    pendingWrites_.clear();
}

void RobotOperations::SetManualDOut(int channel, bool on)
{
    if (channel < 0 || channel >= RobotMaster::maxIOs) {
        LogSingleton::instance().add("RobotMaster: digital output out of range (0 to 63):", channel);
        return;
    }
    // The cycle: an interpreter's error outputs and the moulding cell's, in the same period.
    if (OnCycleThread()) {
        // Written directly, because the queue is only taken over at the start of a period and the
        // output would come one period late.
        rm_.commandedState.digitalOutputs[channel] = on;
        return;
    }
    QueueWrite({OperatorWrite::Output, channel, on ? 1.0f : 0.0f});
}

void RobotOperations::SetGlobalSignal(int index, bool on)
{
    if (index < 0 || index >= DataTypes::RobotState::maxSignals) {
        LogSingleton::instance().add("RobotMaster: global signal out of range (0 to 99):", index);
        return;
    }
    // There is no direct path as in SetManualDOut: the signal changes when the queue is next taken
    // over, whichever thread calls.
    QueueWrite({OperatorWrite::Signal, index, on ? 1.0f : 0.0f});
}

void RobotOperations::ResetVelocities()
{
    // The cycle: its jog and run-state steps stop the velocities they command.
    if (OnCycleThread()) {
        for (float& v : rm_.commandedState.jointVelocities) {
            v = 0.0f;
        }
        return;
    }
    // The zeros go behind writes queued earlier, so a velocity already waiting is overridden and
    // not applied after the stop.
    for (int j = 0; j < RobotMaster::jointCount; ++j) {
        QueueWrite({OperatorWrite::Velocity, j, 0.0f});
    }
}
