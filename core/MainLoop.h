// The main thread's work: start-up after the project, then one pass after another until the stop flag is set.
#pragma once

#include "core/OperatorCommand.h"
#include "core/OperatorInput.h"
#include "foundation/Clock.h"
#include "foundation/RobotState.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class OperatorCommandQueue;
class ProjectManager;
class RobotMaster;

// A client interface that takes part in every main-loop pass (the text server, the hand-held
// display, ...). Installed by main before the loop runs; called on the main thread only, in the
// order of installation. Neither call may block for long: the pass paces the whole loop.
class MainLoopParticipant {
public:
    virtual ~MainLoopParticipant() = default;
    // Every pass, before the reduced passes of operation modes 1 and 2 return (the display reads
    // its keys and refreshes here).
    virtual void StartOfPass() {}
    // Normal passes only, with the pass's copy of the published state (status telegrams, display
    // values). clock is the loop's: pauses between the participant's own steps go through it.
    virtual void Publish(const DataTypes::RobotState& /*rs*/, Clock& /*clock*/) {}
};

class HardwareProtocol;

// Where each module group starts in the per-module lists (error codes), in the protocols' one
// module order: robot joints, tool modules, external joints, platform modules, DIO modules.
struct ModuleGroups {
    int arm = 0, tool = 0, external = 0, platform = 0, dio = 0;  // counts
    int toolStart = -1, externalStart = -1, platformStart = -1, dioStart = -1;  // -1: from the counts
    int ToolStart() const { return toolStart >= 0 ? toolStart : arm; }
    int ExternalStart() const { return externalStart >= 0 ? externalStart : arm + tool; }
    int PlatformStart() const { return platformStart >= 0 ? platformStart : arm + tool + external; }
    int DioStart() const { return dioStart >= 0 ? dioStart : arm + tool + external + platform; }
};

// The groups of a protocol, with the starts the protocol itself uses; all zero for none.
ModuleGroups ModuleGroupsOf(HardwareProtocol* protocol);

// "Error Codes Arm: ..." of the diagnostics step.
std::string DiagnosticsErrorLine(const DataTypes::RobotState& rs, const ModuleGroups& groups, bool opModesActive,
                                 int opMode);

// "CANopen: ctrlword hex: ..." with the last control and status words of drives 1 to 6; empty
// for any other protocol.
std::string DiagnosticsCANopenLine(HardwareProtocol* protocol);

// Runs the requests of the controller's command path as the main loop does, publishing the snapshot
// after each; returns the number run. normalPass false in the reduced passes of operation modes 1
// and 2, where operator requests wait.
int RunCommandRequests(RobotMaster& rm, bool normalPass);
// Runs requests as they arrive until the deadline (the loop's pause between passes on the system
// clock). Never returns before the deadline, never long after it.
void RunCommandRequestsUntil(RobotMaster& rm, bool normalPass, std::chrono::steady_clock::time_point deadline);

class MainLoop {
public:
    static constexpr int connectionTries = 5;
    static constexpr int statusEvery = 80;
    static constexpr int diagnosticsAt = 500;

    MainLoop(RobotMaster& rm, ProjectManager& pm, OperatorCommandTarget& target, Clock& clock = Clock::System());

    // Inputs whose jog values are summed (keyboard, display).
    std::vector<OperatorInput*> mergedInputs;
    // The active text client: its jog values count only when the merged sum is 0.
    OperatorInput* activeClient = nullptr;
    // Called in every pass (see MainLoopParticipant), in this order.
    std::vector<MainLoopParticipant*> participants;

    // Start-up steps that run only when the project loaded: counters, key help, controller cycle, programs.
    void StartAfterProject(const std::string& versionText, const std::function<void()>& printHelp = {});
    // Runs passes until flagStop is set or a standard exception escapes a pass.
    void Run();
    // One pass; false when the stop flag was set.
    bool Pass();
    // What the loop carries out operator requests on.
    OperatorCommandTarget& Target() { return target_; }
    // A device's operator requests (keyboard, display) from now on run through the controller's
    // command path on this loop's target, in the device's own turns beside the other clients'.
    void AttachRequests(OperatorCommandQueue& requests);
    // Zeroes the jog values of every merged input, of every text client (through activeClient)
    // and the merged values themselves.
    void ResetJogValues();

    DataTypes::RobotState rs;
    float jogValues[9] = {};
    int connectionTriesLeft = connectionTries;
    int slowCnt = statusEvery;

private:
    void ConnectBus();
    void MergeJog();
    void SendSdoRequests();
    void StatusStep();
    void DiagnosticsStep();
    void Sleep(int ms);
    // The pause between passes: the clock's sleep, during which (system clock) or after which
    // (any other clock) the command path's requests run.
    void Pause(int ms, bool normalPass);

    RobotMaster& rm_;
    ProjectManager& pm_;
    OperatorCommandTarget& target_;
    Clock& clock_;
};
