// The main thread's work: start-up after the project, then one pass after another until the stop flag is set.
#pragma once

#include "core/OperatorCommand.h"
#include "foundation/Clock.h"
#include "foundation/RobotState.h"

#include <functional>
#include <string>
#include <vector>

class ProjectManager;
class RobotMaster;

// One source of operator requests and jog values (keyboard, hand-held display, text client).
class OperatorInput {
public:
    virtual ~OperatorInput() = default;
    // The pending request, cleared; code 0 when none.
    virtual OperatorCommand TakeCommand() = 0;
    virtual void GetJogValues(float* nine) = 0;
    virtual void ResetJogValues() = 0;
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

class MainLoop {
public:
    static constexpr int connectionTries = 5;
    static constexpr int statusEvery = 80;
    static constexpr int diagnosticsAt = 500;

    MainLoop(RobotMaster& rm, ProjectManager& pm, OperatorCommandTarget& target, Clock& clock = Clock::System());

    // Inputs whose jog values are summed (keyboard, display), in the order in which their pending
    // requests replace each other: a later one wins.
    std::vector<OperatorInput*> mergedInputs;
    // The active text client: its jog values count only when the merged sum is 0; its request is
    // replaced by any of the merged inputs'.
    OperatorInput* activeClient = nullptr;

    // Start-up steps that run only when the project loaded: counters, key help, controller cycle, programs.
    void StartAfterProject(const std::string& versionText, const std::function<void()>& printHelp = {});
    // Runs passes until flagStop is set or a standard exception escapes a pass.
    void Run();
    // One pass; false when the stop flag was set.
    bool Pass();
    void ResetJogValues();

    DataTypes::RobotState rs;
    float jogValues[9] = {};
    int connectionTriesLeft = connectionTries;
    int slowCnt = statusEvery;

private:
    void ConnectBus();
    void MergeJog();
    void TakeAndExecuteCommand();
    void StatusStep();
    void DiagnosticsStep();
    void Sleep(int ms);

    RobotMaster& rm_;
    ProjectManager& pm_;
    OperatorCommandTarget& target_;
    Clock& clock_;
};
