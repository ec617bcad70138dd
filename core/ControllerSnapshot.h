// The state clients read: published by the control cycle (robot and module states) and the main loop (the rest), read whole by any thread.
#pragma once

#include "core/MainLoop.h"
#include "foundation/RobotState.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RobotMaster;
class IPO;

struct ProgramSnapshot {
    bool loaded = false;
    int runState = 0;        // IPO::RunState
    int replayMode = 0;      // IPO::ReplayMode
    int lastStopReason = 0;  // IPO::StopReason
    std::string loadedName;
    // The active program as the interpreter reports it (the text server's OPINFO); infoCommands is
    // -1 while it has none.
    std::string infoName;
    int infoCommands = -1;
    int infoCurrent = -1;
    bool running = false;  // IPO::flagRunning
    long long lastDurationMs = 0;
    // The program list: the main program first, then its sub-programs; the one running now, its
    // statements (0 when the active index is not a position in the list) and the current one.
    std::vector<std::string> programNames;
    int programCount = 0;
    int activeProgram = 0;
    int activeCommands = 0;
    int currentCommand = -1;
};

// What the bus protocol reports; all empty without one.
struct HardwareSnapshot {
    bool present = false;
    std::string status;     // GetError's status text
    std::string shortCode;  // and its short code
    // The error texts of the modules before the DIO modules.
    std::vector<std::string> moduleErrors;
    // Every module's board temperature, maxModules of them.
    std::vector<float> temperatures;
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
    HardwareSnapshot hardware;
    std::string robotType;  // the robot type text Init was given

    // Cycle statistics.
    float frequency = 0.0f;
    int maxCycleTimeUs = 0;
    float workload = 0.0f;
    int cycleTimeMs = 0;

    // The process's mode: normal, serious failure or CAN bridge.
    int processMode = 0;
    // The bus as the protocol reports it; zeros and false without a protocol.
    ModuleGroups modules;
    bool busConnected = false;
    bool motorsEnabled = false;
    bool allReferenced = false;
    float supplyVoltage = 0.0f;
    std::array<int, 16> moduleErrorHexCodes{};  // per module, in the protocols' one module order
};

// The program fields of an interpreter (main loop's thread, or any thread: IPO's getters lock).
ProgramSnapshot ProgramSnapshotOf(IPO& ipo);
class HardwareProtocol;
// The protocol's reports (main loop's thread); empty for null.
HardwareSnapshot HardwareSnapshotOf(HardwareProtocol* protocol);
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
