// The robot operations: program run control, reset, enable, referencing, align, set to zero, motion
// types, the moulding cell, external axes and their velocities, zero torque, the gripper, and the
// operator writes the cycle takes over into the commanded state.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/ExternalAxis.h"
#include "foundation/RobotState.h"
#include "motion/IPO.h"

class RobotMaster;

// Threads. The main loop runs the operations: the command path's actions, among them the joints
// the PLC reference sequence and the reset the cycle hand it. The cycle itself only pauses a program
// whose run state turned to paused, starts the moulding cell's program and writes its own outputs
// and velocities. Tests call operations from threads of their own as well, so hardware work stays
// serialised and counted: one operation ending never clears the busy flag while another still
// talks to the modules.
class RobotOperations {
public:
    explicit RobotOperations(RobotMaster& controller);
    RobotOperations(const RobotOperations&) = delete;
    RobotOperations& operator=(const RobotOperations&) = delete;

    // ---- program run control ----
    void StartProgram();
    void PauseProgram(IPO::StopReason reason);
    void StopProgram(IPO::StopReason reason);
    void StopLogicProgram(IPO::StopReason reason);
    void ErrorStateProgram(IPO::StopReason reason, bool resetOutputs);
    void DeleteProgram();
    void DeleteLogicProgram();
    // Cycle thread: a program the interpreter paused by itself is paused as an operator's pause.
    void CheckRunStateChanged();

    // ---- hardware actions (each waits on the bus) ----
    void Reset();
    void EnableMotors(bool on);
    void ReferenceJoints(int joint);
    void ReferenceJointsReset();
    void ReferenceAllJoints();
    void AlignMotors();
    int ResetAllJointsToZero();

    // ---- motion type and the moulding cell ----
    void SetMotionMode(int type);
    void ToggleMotionMode();
    void StartStopEM67FSM();
    void SetEM67ManualOperation();

    // ---- external axes: every access under their lock, readers get whole copies ----
    void SetExternalAxis(const ExternalAxis& axis);
    ExternalAxis GetExternalAxis(int axis) const;
    bool ExternalAxisInVelocityMode(int axis) const;
    void RemoveExternalAxis(int axis);
    bool HasExternalAxis(int axis) const;
    void ClearExternalAxes();
    // The external-axis velocities a client sets (clamped to the jog limits) and reads back.
    void SetVelocities(float axis1, float axis2, float axis3);
    void GetVelocities(float& axis1, float& axis2, float& axis3) const;
    // A paused program's external-axis velocities (kept by its pause) given back; returns the
    // motion interpreter's run state.
    int RestoreProgramVelocities();
    // The external-axis velocity registers (Modbus holding registers 181 to 186): the Modbus
    // server's actions write them, the cycle reads them and the stop operations clear them, each
    // axis's value whole.
    void ResetExternalJointVelocities();
    float GetExternalJointVelocity(int axis) const;
    void SetExternalJointVelocityRegister(int axis, float velocity);

    // ---- zero torque and gripper ----
    bool IsZeroTorqueAllowed() const;
    bool IsZeroTorqueEnabled() const { return zeroTorqueOn_.load(); }
    void SetZeroTorqueMode(bool on);
    void SetGripperPosition(float percent);

    // ---- operator writes into the commanded state ----
    // On the cycle thread (an interpreter error's outputs, the moulding cell, the jog) they act at
    // once; from any other thread they are queued for the cycle's next period.
    void SetManualDOut(int channel, bool on);
    void SetGlobalSignal(int index, bool on);
    void ResetVelocities();
    // Cycle thread, start of a period: takes the queued writes over by try-lock, never waiting.
    void ApplyOperatorWrites(DataTypes::RobotState& state);

private:
    class HardwareWork;
    struct OperatorWrite {
        enum Kind { Output, Signal, Velocity } kind;
        int index;
        float value;
    };

    static const char* MotionTypeText(int type);
    static const char* MotionTypeToggleText(int type);
    Clock& OperationsClock() const;
    bool OnCycleThread() const;
    // Changes the commanded state: at once on the cycle thread (its run-state tracking, the moulding
    // cell's start) and before the cycle runs, else between two of its periods.
    void WithCommandedState(const std::function<void(DataTypes::RobotState&)>& change);
    void ClearVelocities();
    // The stops before referencing: a running program or direct move, with the referencing reason.
    void StopForReferencing();
    // The hardware actions' bodies, for a caller that already holds the hardware work.
    void EnableMotorsLocked(bool on);
    void ReferenceJointsResetLocked();
    void BeginHardwareWork();
    void EndHardwareWork();
    void StartCheck(bool* connected, bool* mandatory, bool* referenced, bool* cartAllowed, bool* ready,
                    std::string* hardwareText) const;
    void QueueWrite(OperatorWrite write);

    RobotMaster& rm_;
    // One hardware operation at a time; none nests, so a plain mutex.
    std::mutex hardwareOpsMutex_;
    std::mutex busyMutex_;
    int busyCount_ = 0;  // under busyMutex_
    // A text client and the Modbus listener may switch zero torque at once; one switch at a time
    // keeps the flag equal to the joints' mode.
    std::mutex zeroTorqueMutex_;
    std::atomic<bool> zeroTorqueOn_{false};
    std::atomic<float> externalVelocityRegisters_[3] = {};
    mutable std::mutex externalAxesMutex_;
    ExternalAxis externalAxes_[3];
    bool externalAxisDefined_[3] = {false, false, false};
    std::mutex writesMutex_;
    std::vector<OperatorWrite> pendingWrites_;  // under writesMutex_
};
