// Runs a program file offline: loads it from a scratch data root, starts it and steps the cycle, recording set-points.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/RobotState.h"
#include "motion/IPO.h"
#include "programs/ProgramMemory.h"
#include "support/EventRecorder.h"
#include "support/TestClock.h"

class RobotKinematic;

namespace TestSupport {

class ScratchDataRoot;

// One runner at a time per process receives the interpreter's events (the event callback is a
// plain function). The data root is made the process's data root while the runner lives.
class OfflineRunner {
public:
    using Event = IpoEvent;
    // One cycle: the joint set-points after it and where the program stood.
    struct Sample {
        int cycle;
        int command;
        int program;
        float joints[9];
    };
    enum class End {
        Finished,  // stopped: the program ended or was stopped
        Paused,    // paused (single step, Pause statement, error with pausing)
        CycleLimit,
    };

    // generator: the path generator to use (not owned; may be null for programs without motion).
    OfflineRunner(const ScratchDataRoot& root, PathGenerator* generator, IPO::IpoType type = IPO::IpoTypeMotion);
    ~OfflineRunner();
    OfflineRunner(const OfflineRunner&) = delete;
    OfflineRunner& operator=(const OfflineRunner&) = delete;

    // Loads "Data/Programs/" + name synchronously; true when a program with statements stands.
    bool Load(const std::string& name, bool quiet = true);
    // Starts (or resumes) and calls GetNextPosition every cycleMs until the interpreter stops or
    // pauses, or maxCycles have run. Before each cycle it waits (bounded) for a path that is being
    // computed, so runs are the same whatever the machine's speed. The test clock advances cycleMs
    // per cycle.
    End Run(int maxCycles = 100000);
    // One cycle, without waiting for the path.
    void Step();
    // Waits until the interpreter's current generator has no path thread running; false after the time-out.
    bool WaitForPath(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

    IPO& Ipo() { return *ipo_; }
    Programs::ProgramMemory& Memory() { return memory_; }
    TestClock& Clock() { return clock_; }

    int cycleMs = 10;
    float overridePercent = 100.0f;
    DataTypes::RobotState state;
    // When set (not owned), the state's pose follows the set-points through this kinematic before
    // every cycle, as the controller keeps it, so Cartesian statements start from where the robot is.
    RobotKinematic* poseKinematic = nullptr;
    std::vector<Sample> samples;
    std::vector<Event> events;
    int errorCalls = 0;
    int cycles = 0;

private:
    static void OnEvent(KVTEventType type, int command, int program, const std::string& text);
    static void OnError(void* context, IPO* ipo, bool resetOutputs);

    TestClock clock_;
    Programs::ProgramMemory memory_;
    std::unique_ptr<IPO> ipo_;
    PathGenerator* generator_;
};

} // namespace TestSupport
