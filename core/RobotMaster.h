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
#include "core/ControllerSnapshot.h"
#include "core/DOutTargetState.h"
#include "core/JogAccelControlCart.h"
#include "core/JogAccelControlJoint.h"
#include "core/MotionType.h"
#include "core/PLCInterface.h"
#include "core/PLCInterfaceTrigger.h"
#include "core/PlcRequests.h"
#include "foundation/Clock.h"
#include "foundation/ExternalAxis.h"
#include "foundation/RobotState.h"
#include "motion/IPO.h"
#include "motion/StateMachineHost.h"
#include "motion/StateMachineSGM.h"
#include "programs/ProgramMemory.h"

class HardwareProtocol;
class RobotKinematic;

// True if any of the 9 jog values has a magnitude above 0.001.
bool IsJogRequested(const float* values);

// The interpreters' error callback: with resetOutputs the on-error output table is applied.
void IPOErrorFunc(void* controller, IPO* ipo, bool resetOutputs);

// Thread entry of the control cycle.
void threadRobotLoop(void* controller);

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
    static constexpr int statisticsPeriods = 50;
    // Robot-file defaults of the cycle thread's scheduling ("CyclePriority", "CyclePollUS"): SCHED_FIFO
    // just below the kernel's interrupt threads (50), and a final poll of 50 us: at that priority a
    // sleep ends some tens of microseconds late, and a longer poll started the demo's periods no
    // earlier but cost it 1.7 % of a core at 2 ms (see the cycle benchmark).
    static constexpr int cyclePriorityDefault = 49;
    static constexpr int cyclePollUsDefault = 50;
    // Frames a 1 Mbit/s bus carries per second (full 8-byte frames with stuffing, about 125 bits
    // each), and the cyclic frames of one module per period (set-point out, answer back).
    static constexpr int busFramesPerSecond = 8000;
    static constexpr int busFramesPerModule = 2;
    static constexpr int idleSleepMs = 50;
    // The longest period a robot file may ask for.
    static constexpr int maxCycleTimeMS = 100;
    static constexpr int jogHoldPeriods = 30;
    // A jog whose source has not proved alive for this long (a text client's last "ALIVEJOG", the
    // main loop's last hand-over) stops, on the monotonic clock, whatever the main loop's pace.
    static constexpr long long jogDeadManMs = 2700;

    RobotMaster();
    virtual ~RobotMaster();
    RobotMaster(const RobotMaster&) = delete;
    RobotMaster& operator=(const RobotMaster&) = delete;

    // ---- what client threads reach ----
    // Their requests: run on the main loop's thread, in each client's order.
    CommandPath commands;
    // Their reading: the cycle's robot state and the main loop's publication.
    SnapshotBoard snapshot;

    // ---- start-up ----
    // robotFile: the robot configuration file below "Data/Robots/" of the data root.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile);
    void FinishInit();
    void InitGripper(const std::string& toolName);
    void SetHomePos(const double* home);
    void InitExternalJoints();
    void InitDIOModule(int canId);
    void SetExternalAxis(const ExternalAxis& axis);
    // Joint limits (user form) and the virtual box, changed at run time: they reach the kinematic
    // and every copy of it (path generators, program memory), so no planner keeps old values.
    // False (nothing changed) when the kinematic refuses them, or when a joint whose limits change
    // gets a minimum above its maximum or a value its module or drive cannot be sent; refusal then
    // says why.
    bool SetJointLimits(float limits[9][2], std::string* refusal = nullptr);
    bool SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max);

    // ---- robot configuration file ----
    // 0 read, 2 not found, 3 not valid XML, 4 no "Robot", 5 to 9 a mandatory item missing.
    int ReadConfigFile(const std::string& path);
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

    // ---- control cycle ----
    void StartMainLoop();
    void ThreadRobotLoop();
    // Asks the cycle to end and waits for its thread; idempotent.
    void StopMainLoop();
    DataTypes::RobotState GetRobotState() const;
    void GetFrequency();
    void SyncJointVelData();
    const char* TranslateKinError(int code) const;
    const char* TranslateKinErrorLog(int code) const;

    // ---- operations the cycle and its neighbours use ----
    // The source proved alive now (the main loop's own inputs) or at aliveAt (a text client's last
    // "ALIVEJOG"); the jog stops jogDeadManMs after that.
    void SetJogValues(const float* values);
    void SetJogValues(const float* values, Clock::MonotonicTime aliveAt);
    void CheckJogValues();
    void ResetVelocities();
    void SetOverride(float percent);
    float GetOverride() const { return overridePercent.load(); }
    void DOutResetOnError(bool brakeOff);
    void IPOError(IPO* ipo, bool stopped);
    void PauseProgram(IPO::StopReason reason);
    void SetGlobalSignal(int index, bool on);

    // ---- StateMachineHost ----
    void SetManualDOut(int channel, bool on) override;
    void SetMotionMode(int type) override;
    void RestoreMotionMode() override;
    void StartProgram() override;
    bool IsStateMachineActive() const override { return flagStateMachineActive.load(); }
    void SetStateMachineActive(bool active) override { flagStateMachineActive.store(active); }

    // ---- robot operations and jog (RobotMasterOperations.cpp, RobotMasterJog.cpp) ----
    static const char* MotionTypeText(int type);
    static const char* MotionTypeToggleText(int type);
    void StopProgram(IPO::StopReason reason);
    void StopLogicProgram(IPO::StopReason reason);
    void ErrorStateProgram(IPO::StopReason reason, bool resetOutputs);
    void CheckRunStateChanged();
    void DeleteProgram();
    void DeleteLogicProgram();
    void Reset();
    void EnableMotors(bool on);
    void ReferenceJoints(int joint);
    void ReferenceJointsReset();
    void ReferenceAllJoints();
    void AlignMotors();
    int ResetAllJointsToZero();
    void ToggleMotionMode();
    void StartStopEM67FSM();
    void SetEM67ManualOperation();
    // The external axes change from client threads while the cycle jogs them: every access is
    // under externalAxesMutex, readers get whole copies.
    ExternalAxis GetExternalAxis(int axis) const;
    bool ExternalAxisInVelocityMode(int axis) const;
    void RemoveExternalAxis(int axis);
    bool HasExternalAxis(int axis) const;
    void ClearExternalAxes();
    bool IsZeroTorqueAllowed() const;
    bool IsZeroTorqueEnabled() const { return zeroTorqueOn.load(); }
    void SetZeroTorqueMode(bool on);
    void SetGripperPosition(float percent);
    int StoreProgramVelocities();
    int RestoreProgramVelocities();
    void SetVelocities(float axis1, float axis2, float axis3);
    void GetVelocities(float& axis1, float& axis2, float& axis3) const;
    // The external-axis velocity registers (Modbus holding registers 181 to 186): the Modbus server
    // writes them, the cycle reads them and the stop operations clear them, each axis's value whole.
    void ResetExternalJointVelocities();
    float GetExternalJointVelocity(int axis) const;
    void SetExternalJointVelocityRegister(int axis, float velocity);
    std::atomic<int> plcReferenceStep{0};
    // Seam: the pauses of the hardware operations; null uses clock.
    Clock* operationsClock = nullptr;

    // ---- names and keys ----
    std::string robotName;
    std::string robotTypeText;
    std::string kinematicTypeKey = "Delta";
    std::string protocolKey = "ZELCAN";
    std::string robotFilePath;
    int configuredCycleTimeMS = 200;
    int velocitySetting = 0;

    // ---- jog ----
    float jogVelocityJoint = 1.0f;
    float jogVelocityCart[3] = {100.0f, 100.0f, 100.0f};
    float jogVelocityOri[3] = {30.0f, 30.0f, 30.0f};
    double jointVelocityLimits[jointCount] = {};
    double jointAccelerationLimits[jointCount] = {};
    double jointAccelerationIncLimits[jointCount] = {};
    double cartesianLimits[6] = {};
    bool zeroTorqueAllowed[16] = {};
    std::atomic<bool> zeroTorqueOn{false};
    JogAccelControlJoint jogRampJoint;
    JogAccelControlCart jogRampCart;
    std::atomic<bool> jogRampJointReset{false};
    std::atomic<bool> jogRampCartReset{false};
    bool jogAccelerationActive = false;
    float accelJogJoint = 90.0f;
    float fastDecelJogJoint = 360.0f;
    float accelJogCartMM = 500.0f;
    float fastDecelJogCartMM = 1500.0f;
    float accelJogCartDeg = 45.0f;
    float fastDecelJogCartDeg = 180.0f;
    float jogAccelerationPerJoint[jointCount] = {};
    float jogFastDecelerationPerJoint[jointCount] = {};
    std::atomic<int> jogHoldCounter{0};
    std::atomic<float> jogValues[jointCount] = {};
    // Monotonic time (us) from which the jog values no longer count; 0 before the first values.
    std::atomic<std::int64_t> jogAliveUntilUs{0};

    // ---- operation modes ----
    // Written by the cycle, read by the main loop and the clients.
    std::atomic<bool> operationModesActive{false};
    std::atomic<int> operationMode{2};  // 0 not limited, 1 velocity limited, 2 no motion
    // The current operation mode while the project's switching is active, else -1.
    int GetOperationMode() const { return operationModesActive.load() ? operationMode.load() : -1; }
    float manualMaxVelMMPerSec = 250.0f;
    int dInEnableMotionInManualMode = -1;
    int dInOpModeAuto = -1;
    bool flagSpeedReductionMessage = true;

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
    IPO ipo{IPO::IpoTypeMotion};
    IPO logicIpo{IPO::IpoTypeLogic};
    IPO directIpo{IPO::IpoTypeDirect};
    int pathGeneratorType = 0;
    int pathLookAhead = 3;
    float smoothDistCart = 100.0f;
    float smoothDistJoint = 10.0f;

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

    // ---- settings of the robot file ----
    bool debugMode = true;
    std::string displayPort = "/dev/ttyO1";
    int jogBias = 30;
    bool ignoreConsistencyCheck = false;
    std::string functionButtonAction = "refall";
    int cycleTimeMS = 200;
    bool preciseTiming = false;
    int cyclePriority = cyclePriorityDefault;  // 0: default scheduling
    int cyclePollUs = cyclePollUsDefault;      // final poll before a deadline at real-time priority
    // Output channel of the brake, -1 none; the robot file sets it, a client may change it at run
    // time, so each use reads it once.
    std::atomic<int> brakeOutput{-1};

    // ---- cycle statistics and flags ----
    std::atomic<float> frequency{0.0f};     // Hz
    std::atomic<int> maxCycleTimeUs{0};     // longest period since GetFrequency
    std::atomic<float> workload{0.0f};      // fraction of the period spent working
    float workingTimeUs = 0.0f;
    std::atomic<int> maxLatenessUs{0};      // latest period start after its deadline, ever
    std::atomic<long long> periodCount{0};  // periods run (statistics and publication included)
    std::atomic<long long> skippedPeriods{0}; // deadlines passed without a period (overruns), ever
    long long skippedReported = 0;            // by GetFrequency
    std::atomic<bool> realTimeCycle{false};   // the cycle thread got its real-time priority
    std::atomic<bool> flagStop{false};
    std::atomic<bool> flagHardwareBusy{true};
    bool flagJogRefused = false;
    std::atomic<bool> flagPLCReferenceRunning{false};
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
    // The outputs' states on reset and on error, set by the project reader and clients while the
    // cycle applies them: entries are set under a lock and applied from a whole copy.
    using OutputTable = std::array<DOutTargetState, maxIOs>;
    void SetOutputOnReset(int channel, DOutTargetState state);
    void SetOutputOnError(int channel, DOutTargetState state);
    OutputTable OutputsOnReset() const;
    OutputTable OutputsOnError() const;
    double homePosition[jointCount] = {};

    // Seam: the cycle's monotonic clock and sleeps. Set before FinishInit.
    Clock* clock = &Clock::System();
    // Seam for measurements: called on the cycle thread when a period's work starts (true, with
    // its lateness after the deadline in microseconds) and after its publication (false, 0).
    // Set before FinishInit.
    std::function<void(bool start, std::int64_t latenessUs)> periodProbe;

    // ---- digital outputs, brake, PLC interface and PLC triggers ----
    static constexpr int maxPLCTriggers = 10;
    static constexpr int brakeDelayMs = 500;
    // Waits 500 ms before switching the brake output on; off at once. Nothing without a brake output.
    void SetBrake(bool on);
    void DOutResetOnReset();
    bool IsMoving() const;
    // The reference sequence from index 0 (PLC input, ReferenceAllJoints).
    void StartPLCReferenceSequence();
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger);
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const;
    void ClearPLCTriggers();
    // Any thread, returns at once: a "PLCTrigger" request stops the programs and loads the file
    // off the main loop; a second one starts it once it has loaded.
    void LoadProgramAndStartAsync(const std::string& fileName, IPO::StopReason reason);
    // Waits (bounded) until every trigger start has started, failed or been dropped; the
    // destructor calls it after closing the PLC's sources.
    bool WaitForTriggerStarts(std::chrono::milliseconds timeout);
    // The system shutdown that the PLC input asks for; installed by the process at start-up.
    std::function<void(bool powerOff)> shutdownSystem;
    PLCInterface::ReferenceSequence plcReferenceSequence;
    PLCInterface::InputEdges plcInputEdges;  // cycle thread
    std::atomic<int> triggerStartsRunning{0};
    // The PLC inputs' and triggers' way in (after commands, which it opens its sources on).
    PlcRequests plcRequests{commands};

private:
    // The robot file written with robotFileMutex held; a failure leaves the change pending.
    bool WriteRobotFileLocked();
    // The reader threads' writes and the main loop's retry, one at a time.
    std::mutex robotFileMutex;
    std::atomic<bool> robotFileUpdatePending{false};
    long long robotFileFailedAtMs = 0;  // guarded by robotFileMutex
    // One pending change of the commanded state from another thread.
    struct OperatorWrite {
        enum Kind { Output, Signal, Velocity } kind;
        int index;
        float value;
    };
    void QueueWrite(OperatorWrite write);
    void ApplyOperatorWrites();
    bool OnCycleThread() const;

    // Cycle pieces (RobotMasterCycle.cpp).
    std::int64_t NowUs() const;
    void WaitForDeadline();
    void RunPeriod();
    void EnterRealTime();
    // Says once, at start, when the modules' cyclic frames need more than the bus carries.
    void ReportBusLoad();
    void RunPeriodSteps();
    void ApplyOperationModes();
    bool HardwareFit() const;
    // Latches a fault, clears it on the first fit reading after an enable; true while faulted.
    bool LatchedFault();
    // The measured joints inside the soft limits, or no further beyond one than the set-point
    // already is (a joint not measured keeps its set-point): what the robot holds when it may not
    // move. A false reading never becomes a set-point beyond the limits, and a joint the limits
    // were moved away from is held where it stands, so an enable commands no step.
    void MeasuredWithinLimits(const DataTypes::RobotState& s, float* joints) const;
    void SelectMotionSource(bool cartesianAllowed);
    void InterpreterStep(IPO& interpreter);
    void JogJoint();
    void JogCartesian(bool toolFrame);
    // The jog values of a source that has gone silent become 0 (logged once per episode).
    void ExpireJog();
    // The velocity of joint j's jog step this period within its maximum velocity, and faster than
    // the last jog period's by no more than its maximum acceleration allows (slowing down is free,
    // so a release or a dead-man stop is never drawn out).
    double LimitedJogVelocity(int j, double velocity) const;
    // The share (0..1) of the step from joints from to joints to that keeps every joint within
    // LimitedJogVelocity.
    double JogStepShare(const float* from, const float* to) const;
    // Remembers this period's jog velocities (the step from from to to), for the next period's limit.
    void KeepJogVelocities(const float* from, const float* to);
    // Code 13 or 14 when a joint stands beyond its limits (the kinematic lets it move only back), else 0.
    int OutsideLimitsCode(const float* joints) const;
    void RefuseJog(const char* text);
    void DigitalGripperOutputs();
    void ExchangeOutputs();
    void HardwareStatusIntoState();
    void ProgramFieldsIntoState();
    void TrackRunState();
    void Statistics();
    void Publish();

    // Robot operations: hardware work is serialised between threads and counted, so one operation
    // ending never clears the busy flag while another still talks to the modules; cycleWorkMutex is
    // held by the cycle for a whole period and by operations changing the commanded state.
    class HardwareWork;
    void WithCommandedState(const std::function<void(DataTypes::RobotState&)>& change);
    Clock& OperationsClock() const { return operationsClock != nullptr ? *operationsClock : *clock; }
    void ClearVelocities();
    // True sets, False clears, NoChange leaves; then the brake output off when asked.
    void ApplyOutputTable(const OutputTable& table, bool brakeOff, const std::function<void(int, bool)>& set) const;
    mutable std::mutex outputTablesMutex;
    OutputTable outputsOnReset{};
    OutputTable outputsOnError{};
    // The stops before referencing: a running program or direct move, with the referencing reason.
    void StopForReferencing();
    void BeginHardwareWork();
    void EndHardwareWork();
    void StartCheck(bool* connected, bool* mandatory, bool* referenced, bool* cartAllowed, bool* ready,
                    std::string* hardwareText) const;
    std::recursive_mutex hardwareOpsMutex;
    // A text client and the Modbus listener may switch zero torque at once; one switch at a time
    // keeps the flag equal to the joints' mode.
    std::mutex zeroTorqueMutex;
    std::mutex busyMutex;
    int busyCount = 0;
    std::mutex cycleWorkMutex;
    std::atomic<float> externalVelocityRegisters[3] = {};
    mutable std::mutex externalAxesMutex;
    ExternalAxis externalAxes[3];
    bool externalAxisDefined[3] = {false, false, false};
    std::atomic<bool> jogValuesRefusedLogged{false};
    // Cartesian jog: the directions the ramped speeds move along, so a reversal first ramps to zero.
    float jogLinearDirection[3] = {};
    float jogAngularDirection[3] = {};
    // Cycle thread: the joint velocities of the last jog period, and that period's number.
    double jogVelocity[jointCount] = {};
    long long jogVelocityPeriod = -2;
    std::atomic<bool> jogExpiredLogged{false};

    // Referencing a joint waits on the bus (half a second and more on CANopen drives): the PLC
    // reference sequence hands each joint to this thread and the cycle only watches it.
    void QueueReferenceJoint(int joint);
    void ReferenceWorkerLoop();
    void StopReferenceWorker();
    std::thread referenceWorker;
    std::mutex referenceMutex;
    std::condition_variable referenceWake;
    int referenceJointQueued = -1;     // under referenceMutex
    bool referenceWorkerStop = false;  // under referenceMutex
    std::atomic<bool> referenceBusy{false}; // a joint queued or being referenced
    bool referenceSequenceDone = false;     // cycle thread: the last step was handed over

    // PLC interface steps of the cycle (RobotMasterOutputs.cpp).
    void PLCReferenceSequenceStep();
    void PLCInterfaceOutputs();
    void PLCInterfaceInputs();
    void EvaluatePLCTriggers();
    mutable std::mutex plcTriggersMutex;
    std::vector<PLCTrigger::PLCInterfaceTrigger> plcTriggers;  // storage reused; the first count are in use
    int plcTriggerCount = 0;

    std::thread cycleThread;
    std::atomic<std::thread::id> cycleThreadId{};
    std::mutex writesMutex;
    std::vector<OperatorWrite> pendingWrites;

    // Cycle-thread locals.
    std::string lastHardwareText;
    bool firstHardwareReading = true;
    int statisticsCounter = 0;
    std::int64_t windowStartUs = 0;
    std::int64_t lastTopUs = 0;
    std::int64_t workStartUs = 0;
    std::int64_t lastDeadlineUs = 0;  // 0: no deadline since the cycle (re)started
    float lastSample[jointCount] = {};
    float turningPoint[jointCount] = {};
    bool directionUp[jointCount] = {};
};
