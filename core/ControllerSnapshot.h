// The state clients read: published by the control cycle (robot and module states) and the main loop (the rest), read whole by any thread.
#pragma once

#include "foundation/RobotState.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class RobotMaster;
class IPO;

struct ProgramSnapshot {
    bool loaded = false;
    int runState = 0;        // IPO::RunState
    int replayMode = 0;      // IPO::ReplayMode
    int lastStopReason = 0;  // IPO::StopReason
    int defaultState = 1;    // 1: an error stops the program; 0: it pauses it
    std::string loadedName;
    std::string toLoad;
    // The active program as the interpreter reports it; activeCommands is -1 while it has none.
    std::string activeName;
    int activeCommands = -1;
    int currentCommand = -1;
    bool running = false;  // IPO::flagRunning
    long long lastDurationMs = 0;
};

struct ControllerSnapshot {
    // The cycle's latest publication; the rest is the main loop's.
    DataTypes::RobotState robot;
    // Main-loop publications since start; 0 before the first.
    unsigned long long number = 0;

    int motionType = 1;
    float overridePercent = 100.0f;
    int operationMode = -1;  // while the project's switching is active, else -1
    bool zeroTorqueOn = false;
    bool zeroTorqueAllowed = false;
    bool moving = false;
    int velocitySetting = 0;
    ProgramSnapshot motion;
    ProgramSnapshot logic;

    // Cycle statistics.
    float frequency = 0.0f;
    int maxCycleTimeUs = 0;
    float workload = 0.0f;
    long long periodCount = 0;
    long long skippedPeriods = 0;
};

// The program fields of an interpreter (main loop's thread, or any thread: IPO's getters lock).
ProgramSnapshot ProgramSnapshotOf(IPO& ipo);
// The main loop's part, read from the controller on the main loop's thread.
ControllerSnapshot ComposeSnapshot(RobotMaster& rm);
// Main loop's thread: ComposeSnapshot published to rm.snapshot.
void PublishSnapshot(RobotMaster& rm);

// Publications change hands whole: a reader gets one consistent record, never a half-written one,
// and never waits for the cycle or the main loop beyond a copy.
class SnapshotBoard {
public:
    // Where the cycle's robot state is read (the controller's publication); set before clients read.
    void SetRobotStateSource(std::function<DataTypes::RobotState()> source);
    // Main loop: the new record (its robot field is not used; Read takes the cycle's newest).
    void Publish(ControllerSnapshot snapshot);
    // The main loop's latest record with the cycle's latest robot state.
    ControllerSnapshot Read() const;
    // The main loop's latest record alone (robot as it was at publication); never null.
    std::shared_ptr<const ControllerSnapshot> Latest() const;
    DataTypes::RobotState Robot() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ControllerSnapshot> latest_ = std::make_shared<ControllerSnapshot>();
    unsigned long long published_ = 0;
    std::function<DataTypes::RobotState()> robotSource_;
};
