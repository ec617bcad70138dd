// The controller object: owns kinematic, bus protocol, interpreters and program variables, and runs the control cycle.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandPath.h"
#include "core/ControlCycle.h"
#include "core/ControllerSnapshot.h"
#include "core/DOutTargetState.h"
#include "core/JogControl.h"
#include "core/MotionType.h"
#include "core/OutputsAndPlc.h"
#include "core/PLCInterface.h"
#include "core/PLCInterfaceTrigger.h"
#include "core/RobotFileSettings.h"
#include "core/RobotOperations.h"
#include "core/PlcRequests.h"
#include "foundation/Clock.h"
#include "foundation/ExternalAxis.h"
#include "foundation/RobotState.h"
#include "motion/IPO.h"
#include "motion/StateMachineHost.h"
#include "motion/StateMachineSGM.h"
#include "programs/ProgramMemory.h"
#include "vision/PluginManager.h"

class HardwareProtocol;
class RobotKinematic;

// The interpreters' error callback: with resetOutputs the on-error output table is applied.
void IPOErrorFunc(void* controller, IPO* ipo, bool resetOutputs);

// Threads. Init, FinishInit and the project reader's calls run on the main thread before the
// cycle exists. From FinishInit on the cycle thread is the only writer of the commanded state; it
// mirrors the record once per period into commandedShared (under commandedMutex, which the program
// memory takes to copy the joints) and into the published copy (under publishMutex). Other threads
// change outputs, signals and external-axis velocities through a queue that the cycle drains by
// try-lock at the start of a period, so the cycle never waits for another thread's lock.
class RobotMaster : public QuilloStateMachine::StateMachineHost {
public:
    static constexpr int jointCount = 9;
    static constexpr int maxIOs = DataTypes::RobotState::maxIOs;
    // Robot-file defaults of the cycle thread's scheduling ("CyclePriority", "CyclePollUS").
    static constexpr int cyclePriorityDefault = RobotFileSettings::cyclePriorityDefault;
    static constexpr int cyclePollUsDefault = RobotFileSettings::cyclePollUsDefault;
    static constexpr long long jogDeadManMs = JogControl::deadManMs;

    RobotMaster();
    virtual ~RobotMaster();
    RobotMaster(const RobotMaster&) = delete;
    RobotMaster& operator=(const RobotMaster&) = delete;

    // ---- what client threads reach ----
    // Their requests: run on the main loop's thread, in each client's order.
    CommandPath& Commands() { return commands; }
    // Their reading: the cycle's robot state and the main loop's publication.
    SnapshotBoard& Snapshot() { return snapshot; }

    // ---- start-up ----
    // robotFile: the robot configuration file below "Data/Robots/" of the data root.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile);
    void FinishInit();
    void SetHomePos(const double* home);
    void InitExternalJoints();
    void InitDIOModule(int canId);
    // Joint limits (user form) and the virtual box, changed at run time: they reach the kinematic
    // and every copy of it (path generators, program memory), so no planner keeps old values.
    // False (nothing changed) when the kinematic refuses them, or when a joint whose limits change
    // gets a minimum above its maximum or a value its module or drive cannot be sent; refusal then
    // says why.
    bool SetJointLimits(float limits[9][2], std::string* refusal = nullptr);
    bool SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max);
    // The project's velocity setting, handed to the kinematic and the interpreters.
    int VelocitySetting() const { return velocitySetting; }
    void SetVelocitySetting(int setting) { velocitySetting = setting; }

    // ---- robot configuration file ----
    // Reads the file into the settings and takes its values over (no kinematic or protocol is made):
    // 0 read, 2 not found, 3 not valid XML, 4 no "Robot", 5 to 9 a mandatory item missing.
    int ReadConfigFile(const std::string& path);
    // What the robot file (and the project's names and home position) gave; set at start-up.
    const RobotFileSettings& Settings() const { return settings; }
    // Writes brake, software joint limits and the kinematic's own values back; false when nothing was written.
    bool UpdateConfigurationFile();
    // Writes the robot file at once; false when it was not written: the change then stays pending
    // and UpdateConfiguration tries again, so a full disk loses nothing once there is room.
    bool QueueUpdateRobotFile();
    // The main loop's periodic call: a pending robot-file change is written again at most every
    // robotFileRetryMs; force tries at once (exit). True when nothing is left pending.
    bool UpdateConfiguration(bool force = false);
    bool RobotFileUpdatePending() const { return robotFileUpdatePending.load(); }
    static constexpr long long robotFileRetryMs = 3000;

    // ---- the parts ----
    ControlCycle& Cycle() { return cycle; }
    const ControlCycle& Cycle() const { return cycle; }
    // Program, motor, referencing, mode and external-axis operations (the main loop's actions).
    RobotOperations& Operations() { return operations_; }
    const RobotOperations& Operations() const { return operations_; }
    // Digital outputs, brake, PLC interface and PLC triggers.
    OutputsAndPlc& Outputs() { return outputs; }
    const OutputsAndPlc& Outputs() const { return outputs; }
    // The jog values, their ramps and the jog steps the cycle runs.
    JogControl& Jog() { return jog; }
    const JogControl& Jog() const { return jog; }

    // ---- what the main loop, the clients' handlers and the project reader and writer work on ----
    IPO& MotionInterpreter() { return ipo; }
    IPO& LogicInterpreter() { return logicIpo; }
    IPO& DirectInterpreter() { return directIpo; }
    // Null until Init made them (and when the robot file named an unknown one).
    HardwareProtocol* Protocol() const { return protocol.get(); }
    RobotKinematic* Kinematic() const { return kinematic.get(); }
    // The program variables.
    Programs::ProgramMemory& ProgramVariables() { return programMemory; }

    // ---- control cycle ----
    // Asks the cycle to end and waits for its thread; idempotent.
    void StopMainLoop() { cycle.Stop(); }
    DataTypes::RobotState GetRobotState() const;
    // Logs the cycle's statistics (the main loop's periodic report).
    void GetFrequency() { cycle.LogStatistics(); }
    const char* TranslateKinErrorLog(int code) const;
    int CycleTimeMs() const { return cycleTimeMS; }
    // Seam: the cycle's monotonic clock and sleeps. Set before FinishInit.
    void SetClock(Clock* cycleClock) { clock = cycleClock; }
    Clock& CycleClock() const { return *clock; }
    // Seam: the pauses of the hardware operations; null uses the cycle's clock.
    void SetOperationsClock(Clock* pauses) { operationsClock = pauses; }

    // ---- what the cycle and the snapshot read, and the main loop's jog and override ----
    // The source proved alive now (the main loop's own inputs) or at aliveAt (a text client's last
    // "ALIVEJOG"); the jog stops jogDeadManMs after that.
    void SetJogValues(const float* values);
    void SetJogValues(const float* values, Clock::MonotonicTime aliveAt);
    void SetOverride(float percent);
    float GetOverride() const { return overridePercent.load(); }
    int CurrentMotionType() const { return motionType.load(); }
    // The motion-type register's write: the type alone, without a mode change's steps or line.
    void StoreMotionType(int type) { motionType.store(type); }
    // Written by the cycle: whether the project's switching is active, and its mode (also when not).
    bool OperationModesActive() const { return operationModesActive.load(); }
    int OperationModeValue() const { return operationMode.load(); }
    // The current operation mode while the project's switching is active, else -1.
    int GetOperationMode() const { return operationModesActive.load() ? operationMode.load() : -1; }
    bool IsMoving() const;

    // ---- StateMachineHost ----
    void SetManualDOut(int channel, bool on) override { operations_.SetManualDOut(channel, on); }
    void SetMotionMode(int type) override { operations_.SetMotionMode(type); }
    void RestoreMotionMode() override;
    void StartProgram() override { operations_.StartProgram(); }
    bool IsStateMachineActive() const override { return flagStateMachineActive.load(); }
    void SetStateMachineActive(bool active) override { flagStateMachineActive.store(active); }

private:
    // ---- what client threads reach ----
    CommandPath commands;
    SnapshotBoard snapshot;
    // The PLC inputs' and triggers' way in (after commands, which it opens its sources on).
    PlcRequests plcRequests{commands};

    RobotFileSettings settings;
    // Seam: the pauses of the hardware operations; null uses clock.
    Clock* operationsClock = nullptr;
    int velocitySetting = 0;
    JogControl jog;

    // ---- operation modes ----
    // Written by the cycle, read by the main loop and the clients.
    std::atomic<bool> operationModesActive{false};
    std::atomic<int> operationMode{2};  // 0 not limited, 1 velocity limited, 2 no motion
    float manualMaxVelMMPerSec = 250.0f;
    int dInEnableMotionInManualMode = -1;
    int dInOpModeAuto = -1;

    std::atomic<int> motionType{MotionTypeJoint};
    int savedMotionType = MotionTypeJoint;
    std::atomic<float> overridePercent{100.0f};

    // ---- kinematic, program memory, interpreters ----
    // Owned here: the objects live as long as the controller (one per process in the product).
    std::unique_ptr<RobotKinematic> kinematic;
    // Copies for the program memory and the three path generators; outlive the interpreters.
    std::unique_ptr<RobotKinematic> programMemoryKinematic;
    std::vector<std::unique_ptr<RobotKinematic>> pathKinematics;
    Programs::ProgramMemory programMemory;
    // The process's plug-ins, handed to the three interpreters; declared before them, so it outlives them.
    PluginFramework::PluginManager plugins;
    IPO ipo{IPO::IpoTypeMotion};
    IPO logicIpo{IPO::IpoTypeLogic};
    IPO directIpo{IPO::IpoTypeDirect};

    // ---- robot states ----
    // The cycle's working record; only the cycle thread touches it once the cycle runs.
    DataTypes::RobotState commandedState;
    // Mirror of the commanded state for other threads (program memory), under commandedMutex.
    DataTypes::RobotState commandedShared;
    mutable std::mutex commandedMutex;
    DataTypes::RobotState logicState;
    DataTypes::RobotState publishedState;
    mutable std::mutex publishMutex;
    int lastRunState = IPO::RunStateStopped;

    std::unique_ptr<HardwareProtocol> protocol;

    // ---- the robot file's values the cycle reads, taken over from settings ----
    bool debugMode = true;
    int cycleTimeMS = 200;
    bool preciseTiming = false;
    int cyclePriority = cyclePriorityDefault;  // 0: default scheduling
    int cyclePollUs = cyclePollUsDefault;      // final poll before a deadline at real-time priority

    // ---- cycle flags ----
    std::atomic<bool> flagHardwareBusy{true};
    std::atomic<bool> flagStateMachineActive{false};
    // A hardware fault holds (outside debug mode) until the operator enables the motors and the
    // hardware then reads fit: a fault that clears by itself, or a reset alone, never lets the
    // robot move again.
    std::atomic<bool> faultLatched{false};
    // Periods, from an enable on, in which a fit reading clears the latch; -1 none.
    static constexpr int enableGrantMs = 3000;
    std::atomic<long long> enableGrantUntilPeriod{-1};
    // Fit periods in a row under the grant; this many end it (the modules have settled).
    static constexpr int enableSettlePeriods = 10;
    std::atomic<int> fitPeriodsSinceEnable{0};

    QuilloStateMachine::StateMachineSGM stateMachine;

    // Seam: the cycle's monotonic clock and sleeps. Set before FinishInit.
    Clock* clock = &Clock::System();

    void InitGripper(const std::string& toolName);
    void SyncJointVelData();
    // The cycle's check of the jog source's dead-man time.
    void CheckJogValues();
    // The interpreters' error callback (IPOErrorFunc).
    void IPOError(IPO* ipo, bool stopped);
    friend void IPOErrorFunc(void* controller, IPO* ipo, bool resetOutputs);
    const char* TranslateKinError(int code) const;

    // Start-up pieces (RobotMaster.cpp, RobotMasterConfigFile.cpp).
    // Takes over what settings says beyond the cycle's scheduling.
    void ApplyRobotFileSettings();
    void InitPathGenerators();
    // False when the robot file's kinematic key is unknown.
    bool CreateKinematic(const std::string& path);
    // False when the protocol key is unknown or its joints do not cover the kinematic's.
    bool CreateProtocol(const std::string& path);
    void InitCommandedJoints();
    friend class ControlCycle;
    friend class OutputsAndPlc;
    friend class RobotOperations;
    // Core's unit tests set up what only the cycle owns (tests/support/RobotMasterTestAccess.h).
    friend class RobotMasterTestAccess;

    // The robot file written with robotFileMutex held; a failure leaves the change pending.
    bool WriteRobotFileLocked();
    // The reader threads' writes and the main loop's retry, one at a time.
    std::mutex robotFileMutex;
    std::atomic<bool> robotFileUpdatePending{false};
    long long robotFileFailedAtMs = 0;  // guarded by robotFileMutex
    // Now on the cycle's monotonic clock, in microseconds.
    std::int64_t NowUs() const;
    // The cycle's jog steps: jog does them on what this period hands it.
    JogControl::Step JogStep();
    void JogJoint();
    void JogCartesian(bool toolFrame);
    // Code 13 or 14 when a joint stands beyond its limits (the kinematic lets it move only back), else 0.
    int OutsideLimitsCode(const float* joints) const;

    // Held by the cycle for a whole period and by operations changing the commanded state.
    std::mutex cycleWorkMutex;
    Clock& OperationsClock() const { return operationsClock != nullptr ? *operationsClock : *clock; }

    // The parts, built on this controller; declared last, they end before the fields they use go.
    // The operations first: the cycle and the outputs call them until they end.
    RobotOperations operations_{*this};
    ControlCycle cycle{*this};
    OutputsAndPlc outputs{*this};
};
