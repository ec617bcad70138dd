// The control cycle runner: its thread and deadlines, one period's read, update and write over the controller, and the cycle's statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/RobotState.h"

class CommandSource;
struct CommandRequest;
class IPO;
class RobotKinematic;
class RobotMaster;

// Threads. Start, Stop and the statistics accessors may be called from any thread; everything
// else runs on the cycle thread. The cycle works on its controller's commanded state, interpreters
// and bus protocol, which only it touches while it runs.
class ControlCycle {
public:
    static constexpr int jointCount = 9;
    static constexpr int statisticsPeriods = 50;
    // Frames a 1 Mbit/s bus carries per second (full 8-byte frames with stuffing, about 125 bits
    // each), and the cyclic frames of one module per period (set-point out, answer back).
    static constexpr int busFramesPerSecond = 8000;
    static constexpr int busFramesPerModule = 2;
    static constexpr int idleSleepMs = 50;

    // Called on the cycle thread when a period's work starts (true, with its lateness after the
    // deadline in microseconds) and after its publication (false, 0).
    using PeriodProbe = std::function<void(bool start, std::int64_t latenessUs)>;

    explicit ControlCycle(RobotMaster& controller);
    ~ControlCycle();
    ControlCycle(const ControlCycle&) = delete;
    ControlCycle& operator=(const ControlCycle&) = delete;

    void Start();
    // Asks the cycle to end and waits for its thread; idempotent.
    void Stop();
    bool Running() const { return thread_.joinable(); }
    bool OnCycleThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // Hands the main loop an operation that waits on the bus; never waits. False when the queue is
    // full or closed.
    bool PostRequest(std::function<void()> action);
    // For good, at the controller's end: what waits is dropped, a request running is waited for.
    void CloseRequests();
    // Seam for measurements; set before Start.
    void SetPeriodProbe(PeriodProbe probe) { probe_ = std::move(probe); }

    // Says once, at start, when the modules' cyclic frames need more than the bus carries.
    void ReportBusLoad() const;
    // Logs frequency, longest period and workload, and the overruns since the last call; the
    // longest period starts anew.
    void LogStatistics();

    float Frequency() const { return frequency_.load(); }          // Hz
    int MaxCycleTimeUs() const { return maxCycleTimeUs_.load(); }  // longest period since LogStatistics
    float Workload() const { return workload_.load(); }            // fraction of the period spent working
    int MaxLatenessUs() const { return maxLatenessUs_.load(); }    // latest period start after its deadline, ever
    long long PeriodCount() const { return periodCount_.load(); }  // periods run (statistics and publication included)
    long long SkippedPeriods() const { return skippedPeriods_.load(); }  // deadlines passed without a period, ever
    bool RealTime() const { return realTime_.load(); }             // the cycle thread got its real-time priority
    // Cycle thread: the monotonic time (us) at which this period's work started.
    std::int64_t PeriodStartUs() const { return workStartUs_; }

    // The measured joints inside the soft limits, or no further beyond one than the set-point
    // already is (a joint not measured keeps its set-point): what the robot holds when it may not
    // move. A false reading never becomes a set-point beyond the limits, and a joint the limits
    // were moved away from is held where it stands, so an enable commands no step.
    static void MeasuredWithinLimits(const RobotKinematic& kinematic, const DataTypes::RobotState& s, float* joints);

private:
    void Loop();
    std::int64_t NowUs() const;
    void EnterRealTime();
    void WaitForDeadline();
    void RunPeriod();
    void RunSteps();

    // Update: operator writes, override, operation modes, the reference sequence, the error
    // table, the moulding cell; returns the operation mode (0 when modes are off).
    int UpdateModes();
    void ApplyOperationModes();
    bool HardwareFit() const;
    // Latches a fault, clears it on the first fit reading after an enable; true while faulted.
    bool LatchedFault();
    // Update: the fault latch, the motion source (program, direct move, jog), the logic program, the tool.
    void UpdateMotion(int mode);
    void HoldAtFault();
    void SelectMotionSource(bool cartesianAllowed);
    void InterpreterStep(IPO& interpreter);
    void RefuseJog(const char* text);
    // Write: PLC and gripper outputs to the I/O modules (their inputs come back); then the
    // set-points to the joints.
    void WriteOutputs();
    void DigitalGripperOutputs();
    void ExchangeOutputs();
    void WriteSetpoints();
    // Read: hardware status, joint positions and pose, the program's fields, the run state.
    void HardwareStatusIntoState();
    void ReadPositions();
    void ProgramFieldsIntoState();
    void TrackRunState();
    void Statistics();
    void Publish();

    RobotMaster& rm_;
    // What the cycle hands the main loop: operations that wait on the bus. Posted, never waited for.
    std::shared_ptr<CommandSource> requests_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<bool> stop_{false};
    PeriodProbe probe_;

    std::atomic<float> frequency_{0.0f};
    std::atomic<int> maxCycleTimeUs_{0};
    std::atomic<float> workload_{0.0f};
    std::atomic<int> maxLatenessUs_{0};
    std::atomic<long long> periodCount_{0};
    std::atomic<long long> skippedPeriods_{0};
    std::atomic<bool> realTime_{false};
    long long skippedReported_ = 0;  // by LogStatistics (main loop)

    // Cycle-thread locals.
    float workingTimeUs_ = 0.0f;
    std::string lastHardwareText_;
    bool firstHardwareReading_ = true;
    float override_ = 100.0f;  // this period's override, taken once at its start
    int statisticsCounter_ = 0;
    std::int64_t windowStartUs_ = 0;
    std::int64_t lastTopUs_ = 0;
    std::int64_t workStartUs_ = 0;
    std::int64_t lastDeadlineUs_ = 0;  // 0: no deadline since the cycle (re)started
    float lastSample_[jointCount] = {};
    float turningPoint_[jointCount] = {};
    bool directionUp_[jointCount] = {};
};
