// The program interpreter: holds the loaded programs and runs, pauses and stops them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stack>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Vector3.h"
#include "motion/IpoEvents.h"
#include "motion/PathGenerator.h"
#include "motion/RobotProgram.h"
#include "programs/Command.h"
#include "programs/StatementContext.h"

namespace Programs {
class ProgramMemory;
}
namespace tinyxml2 {
class XMLElement;
}
namespace QuilloStateMachine {
class StateMachineSGM;
}
namespace Camera {
class CameraManager;
}
namespace PluginFramework {
class PluginManager;
}

// Threads: the control cycle steps the programs (GetNextPosition); the main loop, client threads, the Modbus
// listener and trigger threads start, pause and stop them. The run state, flags and indices are
// atomic. The program list is changed only under programsMutex; whoever steps through the
// statements holds it (the control cycle by try-lock, skipping a cycle rather than waiting), so
// no statement is destroyed while it runs. A load builds its programs in a list of its own and
// puts them in place under the lock when it has finished, so the cycle never sees half a load.
// Statements must not call DeleteAll or Start from inside Interpolate (the cycle holds the lock).
class IPO : public Programs::StatementContext {
public:
    // Kind of interpreter.
    enum IpoType : int {
        IpoTypeMotion = 0,  // motion programs, drives the path generator; raises every event
        IpoTypeLogic = 1,   // the logic program beside it; raises stop and error events only
        IpoTypeDirect = 2,  // one-statement direct moves; no events, keeps the program variables
    };
    // Result of GetRunState.
    enum RunState : int {
        RunStatePaused = 0,
        RunStateStopped = 1,
        RunStateRunning = 2,
    };
    enum ReplayMode : int {
        ReplayOnce = 0,        // run once; other values act like it
        ReplayRepeat = 1,      // restart at the end of the main program
        ReplaySingleStep = 2,  // pause with StopSingleStep after every statement
    };
    enum StopReason : int {
        StopUser = 0,            // operator
        StopPLC = 1,             // PLC interface
        StopProgram = 2,         // a Pause statement
        StopSingleStep = 3,      // single-step mode
        StopShutdown = 4,        // shutdown
        StopReferencing = 5,     // referencing
        StopKinematicError = 6,  // kinematic error
        StopPathGeneration = 7,  // the path generator reported a failure
        StopException = 8,       // exception in the interpreter cycle
        StopHardwareError = 9,   // robot hardware in error or not enabled
    };

    // Which path generator InitPathGen builds; any value but 1 gives the joint generator.
    enum PathGenType : int {
        PathGenTypeJoint = 0,   // PathGenerator_01Joint, the sampling generator
        PathGenTypeLinear = 1,  // PathGenerator_02Linear ("GeneratorType" "02Linear")
    };

    // Shortest duration of one pass in repeat mode.
    static constexpr std::chrono::nanoseconds m_MinimumExecutionTime{500000000};
    static constexpr int stopSettleMs = 50;

    explicit IPO(IpoType type);
    ~IPO() override;
    IPO(const IPO&) = delete;
    IPO& operator=(const IPO&) = delete;

    // Binds the shared program memory and, for types 0 and 1, the run-state hook to it.
    void SetMemory(Programs::ProgramMemory* memory);
    void SendKVTServerCallback(KVTEventType type, int commandIndex, int programIndex, const std::string& text);

    RunState GetRunState() const;
    bool IsProgramLoaded();
    std::chrono::nanoseconds GetLastProgramDuration() const;
    void SetReplayRunning(bool running);
    void UpdateRunstate();
    // Joint counts of the path generator's kinematic; the statement defaults (6, 3) without one.
    int GetNrRobotJoints() const;
    int GetNrExternalJoints() const;
    void ProgShowCntIncrease();
    void ProgShowCntDecrease();

    void Start();
    void Pause(StopReason reason);
    // A pause at a statement (the "Pause" statement, a single step): the path planned beyond it is
    // dropped, so the program goes on with a fresh plan when it is resumed.
    void PauseAtStatement(StopReason reason);
    void Stop(StopReason reason, const std::string& text);
    // Stops (programDefaultState != 0) or pauses, then tells the owner through errorCallback.
    void ErrorState(StopReason reason, bool resetOutputs);

    // ---- program store ----
    void DeleteAll();
    // Name, statement count and current statement of the active program; untouched when none.
    void GetProgramInformation(std::string* name, int* commands, int* point);
    // One consistent copy of the program list for readers on other threads (the cloud telemetry).
    struct ProgramListInfo {
        std::vector<std::string> names;  // main program first
        int activeProgram = 0;
        int activeCommands = 0;  // 0 when the active index is not a position in the list
        int currentCommand = -1;
    };
    ProgramListInfo GetProgramListInfo();
    void PrintCommands(int programIndex);
    void PrintStacks(std::string label, std::stack<int> first, std::stack<int> second);

    // Texts that loader threads write and other threads read.
    std::string GetLoadedProgramName() const;
    void SetLoadedProgramName(const std::string& name);
    std::string GetProgramToLoad() const;
    void SetProgramToLoad(const std::string& name);

    // ---- cycle (control-cycle thread) ----
    // One control cycle: runs statements or steps the path and writes the joint set-points into
    // state. Nothing thrown by a statement or the path generator leaves it. The logic interpreter
    // returns true when the statement it looked at last is a Cartesian motion; the others false.
    bool GetNextPosition(int cycleMs, float override, DataTypes::RobotState* state);
    // Applies a statement's result code. The caller holds programsMutex.
    void HandleResult(int code);
    // Calls the current statement; the caller holds programsMutex.
    int Interpolate(int cycleMs, float override, DataTypes::RobotState* state);
    int InterpolateLogic(int cycleMs, float override, DataTypes::RobotState* state);
    // Hands the current motion statement and its look-ahead successors to the path generator.
    void PreparePath(DataTypes::RobotState* state);
    // Microseconds the path advances in one cycle: override % of cycleMs, truncated toward zero;
    // a non-finite override holds the path, a huge one is cut to the int range.
    static std::int64_t PathTimeStepUs(float override, int cycleMs);
    // Text of an integer error code from the path generator or a statement.
    static std::string PathErrorText(int code);

    // ---- offsets and limits ----
    void OffsetSet(const float* values);
    void OffsetReset();
    void SetVelocityLimit(double mmPerSecond);
    void VelocityLimitDisable();

    // ---- start-up configuration ----
    // Builds the path generator once at start-up; a generator built before stays alive (a path
    // thread may still use it) until the interpreter goes.
    void InitPathGen(PathGenType type, float smoothDistCart, float smoothDistJoint, int lookAhead);
    // Joint and Cartesian limits, handed on to the path generator (9 values per array).
    void InitJointMaxValues(float* jointVel, float* jointAcc, float* jointAccInc, float cartVel, float cartAcc,
                            float cartAccInc, double oriVel, double oriAcc, double oriAccInc);
    void TouchUpLastCommand();

    // ---- direct moves: one-statement programs that replace whatever the interpreter held ----
    // The caller starts the interpreter afterwards. A velocity of 0.001 or less only clears; a
    // target or velocity that is not a finite number clears and is refused with a log line.
    void MoveJoint(const float* joints, float velocity);          // 9 joints, percent (at most 100)
    void MoveRelativeJoint(const float* offsets, float velocity);  // 9 offsets, percent
    void MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                    const DataTypes::Vector3& external, float velocity);  // mm/s, at most cartesianMaxVelocity
    void MoveRelativeBase(const DataTypes::Vector3& offset, const DataTypes::Vector3& orientation,
                          const DataTypes::Vector3& external, float velocity);
    void MoveRelativeTool(const DataTypes::Vector3& offset, const DataTypes::Vector3& orientation,
                          const DataTypes::Vector3& external, float velocity);

    // ---- appending to the main program ("new.xml" when none is held); never starts it ----
    // Each returns whether the statement was appended (a refusal is logged).
    // Milliseconds beyond the statement's 32 bits are clamped.
    bool AddCommandWait(int nr, long ms);
    // Refused for a channel outside the digital outputs.
    bool AddCommandDIO(int nr, int channel, bool state);
    bool AddCommandGripper(int nr, const float* values);  // 3 values
    // The first count values (at most 9; none for 0 or less). Motion statements with a value that
    // is not a finite number are refused.
    bool AddCommandJoint(int nr, int count, const float* joints, float velocity);
    bool AddCommandRelativeJoint(int nr, int count, const float* offsets, float velocity);
    // velocity in percent of 150 mm/s.
    bool AddCommandLinear(int nr, float x, float y, float z, float a, float b, float c, float e1, float e2, float e3,
                          float velocity);
    bool AddCommandRelativeLinear(int nr, float dx, float dy, float dz, float velocity);
    bool AddCommandRelativeTool(int nr, float dx, float dy, float dz, float velocity);

    // ---- loading ----
    // 0 when accepted (the load runs on a detached thread), 2 when refused.
    int LoadProgram(const std::string& name, bool quiet);
    // As LoadProgram, but loads in the calling thread; 0 whatever the outcome, 2 when refused.
    int LoadProgramSynchronous(const std::string& name, bool quiet);
    // Empties the interpreter (DeleteAll) and loads, on the calling thread, with the load claimed
    // first: no other load or start comes between the deletion and the load. 0 loaded or failed
    // (IsProgramLoaded tells), 3 another load is under way, 2 the name is refused.
    int ReplaceProgramSynchronous(const std::string& name, bool quiet);
    // As ReplaceProgramSynchronous, but the load runs on a thread of its own, which calls loaded
    // when it has ended; loaded is called only when the result is 0.
    int ReplaceProgram(const std::string& name, bool quiet, std::function<void()> loaded);
    // Reads one file into a new record of the list being loaded, recursing for sub-programs.
    // 0 success, -3 a standard exception ended it, -4 an integer code.
    int LoadXMLFile2(int programIndex, const std::string& name, bool quiet, int callerIndex);
    // 8 when switched off, 0 passed or skipped; throws std::runtime_error on a mismatch.
    int CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet);
    // The load itself (thread body of LoadProgram).
    void RunLoad();

    // ---- writing and deletion (below "Data/Programs/") ----
    // Writes program 0; the number of its statements, or 0 when nothing was written.
    int WriteXMLFile(int unused, const char* fileName);
    // 0 when removed, -1 otherwise.
    int DeleteProgramFile(const char* fileName);

    // ---- program browser ----
    int GetFilename(int index, std::string* name);
    std::string GetCurrentProgShowName();
    void SendCurrentProgShowName();
    bool IsSelectedEntryAFile();
    // -1 directory changed, else the result of LoadProgram (2 also for a refused folder name).
    int LoadDirectoryOrProgram(const std::string& entry);
    int LoadCurrentDirectoryOrProgram();
    void GotoBasedir();
    void SetProgPath(std::string entry);

    // The names of program files the loader takes from outside: more than three characters, no
    // blank, confined below the programs folder. The writer refuses every other name.
    static bool IsProgramName(const std::string& name);

    // The pause and stop words of a reason in events.
    static const char* PauseWord(StopReason reason);
    static const char* StopWord(StopReason reason);

    // ---- what statements ask of the interpreter (Programs::StatementContext) ----
    void PauseForStatement() override;
    bool RunsLogicProgram() const override;
    std::shared_ptr<Camera::CameraInterface> FindCamera(const std::string& name) const override;
    int PluginTarget(const std::string& name, int* modelClass, float* pose, float* abc,
                     DataTypes::RobotState* state) override;

    // ---- fields ----
    const IpoType ipoType;
    std::string ipoName = "IPO";                 // set at start-up, before threads run
    IpoEventCallback eventCallback = nullptr;    // installed at start-up (types 0 and 1)
    IpoErrorCallback errorCallback = nullptr;    // installed at start-up
    void* errorContext = nullptr;
    std::function<void(bool)> runStateHook;      // bound by SetMemory
    std::atomic<ReplayMode> replayMode{ReplayRepeat};
    int maxNumberOfPrograms = 200;
    std::atomic<bool> flagRunning{false};
    std::atomic<int> stopsUnderWay{0};  // while one is, a pause is none
    Programs::ProgramMemory* programMemory = nullptr;
    std::atomic<double> velocityLimit{-1.0};     // mm/s; negative: off
    Clock::MonotonicTime passStart;              // start of the current pass (monotonic)
    std::atomic<int> restartWaitMs{0};
    std::atomic<std::int64_t> lastProgramDuration{0};  // nanoseconds of the last finished pass
    std::atomic<int> programDefaultState{1};     // 1: an error stops the program; 0: it pauses it
    std::atomic<StopReason> lastStopReason{StopShutdown};
    std::atomic<bool> flagIgnoreConsistencyCheck{false};
    std::vector<RobotProgram> programs;          // main program first; under programsMutex
    std::mutex programsMutex;
    std::atomic<int> activeProgram{0};
    QuilloStateMachine::StateMachineSGM* stateMachine = nullptr;
    // Browser state; under browserMutex (main loop, Modbus listener and text clients use it).
    std::string progPath;
    int progShowCnt = 0;
    int progShowEntries = 0;
    std::deque<int> progShowCntStack;
    std::recursive_mutex browserMutex;
    std::atomic<int> loadedCommandCount{0};
    std::atomic<int> currentCommand{-1};
    std::atomic<int> reportedCommand{-1};
    std::atomic<int> reportedProgram{0};
    int velocitySetting = -1;
    double cartesianMaxVelocity = 100.0;
    double jointMaxVelocity[9] = {10, 10, 10, 10, 10, 10, 10, 10, 10};
    double jointMaxAcceleration[9] = {};
    float jointOffset[9] = {};
    float cartesianOffset[6] = {};  // x, y, z, A, B, C
    bool quietLoad = false;
    PathGenerator* pathGenerator = nullptr;  // the destructor waits for its path threads
    // The generators InitPathGen built; released only with the interpreter, after the destructor
    // has waited for their path threads.
    std::vector<std::unique_ptr<PathGenerator>> builtPathGenerators;
    int pathCommand = -1;
    std::int64_t pathTimeUs = 0;
    // Handed in by the owner at start-up, before threads run; not owned, they outlive the
    // interpreter. Null: the interpreter has none (a camera or plug-in statement then fails).
    PluginFramework::PluginManager* plugins = nullptr;  // one for the process, shared by the interpreters
    Camera::CameraManager* cameras = nullptr;
    std::atomic<bool> flagUsesPlugins{false};
    std::atomic<bool> flagLoading{false};
    // Seam: where the loader finds the class of a program-file element (tests install their own).
    const Command::StatementClass* (*statementLookup)(const std::string& element) = &Command::FindStatementClass;
    Clock* clock = &Clock::System();  // seam: the 50 ms settle wait of Stop and the pass times
    // The thread that steps the programs (the controller's control cycle). A stop made on it has no
    // cycle inside the program to wait for, so it skips the settle wait and the cycle keeps its period.
    std::atomic<std::thread::id> cycleThread{};

private:
    // Calls the run-state hook when one is bound.
    void TellRunState(bool running);
    void StopStateMachine();
    // The checks of a load request; on acceptance raises flagLoading and stores the request.
    bool AcceptLoad(const std::string& name, bool quiet);
    // The claimed deletion before a replacing load: the results of ReplaceProgramSynchronous.
    int ClaimReplace(const std::string& name, bool quiet);
    // Loading helpers; they work on loadingPrograms, which only the loading thread touches.
    void LoadElements(int programIndex, int k0, tinyxml2::XMLElement* first, bool quiet);
    // A statement made and read from its element; loaderSets gets what the loader still sets up.
    std::shared_ptr<Command> ReadStatement(tinyxml2::XMLElement* element, const std::string& elementName, bool quiet,
                                           unsigned* loaderSets);
    void SetUpStatement(Command& command, unsigned loaderSets);
    void LoadSubProgram(int programIndex, int k0, Command& sub, bool quiet);
    // Empties the program list and leaves the interpreter stopped, keeping the program variables.
    void EmptyProgramList();
    // Failure reports of the cycle's branches.
    void ReportCycleError(const std::string& text);
    void ReportPathError(const std::string& text, bool display);
    // Called inside a catch: reports the path generator's code, exception or C string as
    // ReportPathError; anything else goes on up.
    void ReportThrownPathError();
    void CallPreparePath(DataTypes::RobotState* state);
    bool LogicLoop(int cycleMs, float override, DataTypes::RobotState* state);
    void StatementLoop(int cycleMs, float override, DataTypes::RobotState* state);
    void MotionStep(int cycleMs, float override, DataTypes::RobotState* state);
    // The statement at (activeProgram, currentCommand), or null when either is out of range.
    std::shared_ptr<Command> CurrentStatement();
    std::string ProgramsDirectory() const;
    // Direct moves and appending: the statement settings they share, and where the statement goes.
    void SetUpMotion(Command& command, bool jointCountsOfRobot);
    void LoadDirectMove(const std::shared_ptr<Command>& statement);
    void AppendToMainProgram(const std::shared_ptr<Command>& statement);
    // The base- and tool-frame forms differ only in their kind.
    void MoveRelativeCartesian(const char* name, int kind, const DataTypes::Vector3& offset,
                               const DataTypes::Vector3& orientation, const DataTypes::Vector3& external,
                               float velocity);
    bool AppendRelativeCartesian(int kind, float dx, float dy, float dz, float velocity);

    std::vector<RobotProgram> loadingPrograms;

    mutable std::mutex textMutex;
    std::string loadedProgramName;
    std::string programToLoad;
};
