// The interpreter's core: construction, memory, start, pause, stop, error state, run state, information
// and what statements ask of it.
#include "motion/IPO.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/SystemCounters.h"
#include "kinematics/RobotKinematic.h"
#include "programs/Command.h"
#include "programs/ProgramMemory.h"
#include "vision/CameraManager.h"
#include "vision/PluginManager.h"

// The moulding-cell state machine is built beside the interpreter; every stop ends its sequence.
#if __has_include("motion/StateMachineSGM.h")
#include "motion/StateMachineSGM.h"
// Guards the call in StopStateMachine: IPO.h only forward-declares the class, so without its
// header a call to its Stop would not compile.
#define VELNOR_HAVE_STATE_MACHINE 1
#endif

IPO::IPO(IpoType type) : ipoType(type)
{
    // The in-class initialiser has already set clock, so it can be read here; a fresh Start takes
    // the time again.
    passStart = clock->MonotonicNow();
}

IPO::~IPO()
{
    // A path thread still samples statements that point into this interpreter: ask it to give up
    // and wait until it has. A computation is bounded (sample cap, pass limits), so this ends.
    if (pathGenerator != nullptr) {
        // Each round waits at most 10 ms and then repeats the request to give up. The built
        // generators are members, so they are released only after this body has ended.
        while (!pathGenerator->WaitForPathThreads(std::chrono::milliseconds(10))) {
            pathGenerator->waiting.store(true);
        }
    }
}

void IPO::SetMemory(Programs::ProgramMemory* memory)
{
    // A direct-move interpreter keeps the pointer but binds no hook, so its run-state changes are
    // reported to nobody.
    programMemory = memory;
    if (memory == nullptr) {
        return;
    }
    if (ipoType == IpoTypeMotion) {
        // The lambda captures the bare pointer, so the memory must outlive this hook.
        runStateHook = [memory](bool running) { memory->OnProgramRunStateChanged(running); };
    } else if (ipoType == IpoTypeLogic) {
        runStateHook = [memory](bool running) { memory->OnLogicProgramRunStateChanged(running); };
    }
}

void IPO::SendKVTServerCallback(KVTEventType type, int commandIndex, int programIndex, const std::string& text)
{
    // There is no filter by interpreter type here; callers decide who reports. The callback runs
    // on the calling thread, so Pause and Stop go on only after it returns.
    if (eventCallback != nullptr) {
        eventCallback(type, commandIndex, programIndex, text);
    }
}

IPO::RunState IPO::GetRunState() const
{
    // The running flag outranks the index. With the flag down, index -1 means stopped and any
    // other value, say 4, means paused at that statement.
    if (flagRunning.load()) {
        return RunStateRunning;
    }
    if (currentCommand.load() == -1) {
        return RunStateStopped;
    }
    return RunStatePaused;
}

bool IPO::IsProgramLoaded()
{
    // A main program without statements counts as loaded here, although Start refuses it.
    std::lock_guard<std::mutex> lock(programsMutex);
    return !programs.empty();
}

std::chrono::nanoseconds IPO::GetLastProgramDuration() const
{
    return std::chrono::nanoseconds(lastProgramDuration.load());
}

void IPO::TellRunState(bool running)
{
    if (runStateHook) {
        runStateHook(running);
    }
}

void IPO::SetReplayRunning(bool running)
{
    // Only the flag changes, not the statement index: lowering it at statement 4 therefore reads
    // as paused, not stopped.
    flagRunning.store(running);
    TellRunState(running);
}

void IPO::UpdateRunstate()
{
    // Repeats the present state to the hook without changing it.
    TellRunState(flagRunning.load());
}

int IPO::GetNrRobotJoints() const
{
    if (pathGenerator == nullptr || pathGenerator->kinematic == nullptr) {
        return 6;
    }
    return pathGenerator->kinematic->nrRobotJoints;
}

int IPO::GetNrExternalJoints() const
{
    if (pathGenerator == nullptr || pathGenerator->kinematic == nullptr) {
        return 3;
    }
    return pathGenerator->kinematic->nrExternalJoints;
}

void IPO::ProgShowCntIncrease()
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    // Keeps the selection within the entries: with 5 entries it stops at 4, and with none it stays
    // at 0.
    if (progShowCnt + 1 < progShowEntries) {
        ++progShowCnt;
    }
}

void IPO::ProgShowCntDecrease()
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    if (progShowCnt > 0) {
        --progShowCnt;
    }
}

const char* IPO::PauseWord(StopReason reason)
{
    // Reasons 5 to 9 fall through to the default, so every failure pauses with the same word.
    switch (reason) {
    case StopUser:
        return "USER";
    case StopPLC:
        return "PLC";
    case StopProgram:
        return "PROGRAM";
    case StopSingleStep:
    case StopShutdown:
        return "";
    default:
        return "ERROR";
    }
}

const char* IPO::StopWord(StopReason reason)
{
    // Unlike in PauseWord, only a kinematic error is named as an error here: StopHardwareError
    // gives "ERROR" for a pause but "PROGRAM" for a stop.
    switch (reason) {
    case StopUser:
        return "USER";
    case StopPLC:
        return "PLC";
    case StopSingleStep:
        return "REPLAY_STEP";
    case StopShutdown:
        return "SHUTDOWN";
    case StopKinematicError:
        return "ERROR";
    default:
        return "PROGRAM";
    }
}

// Serves both a resume and a fresh start; the statement index decides which. Calling it on a
// running program takes the resume path and leaves the position alone.
void IPO::Start()
{
    LogSingleton& log = LogSingleton::instance();
    if (flagLoading.load()) {
        log.add("IPO: Cannot start while loading!");
        return;
    }

    bool usable = false;
    {
        // The lock covers just the check, so the messages below are sent without holding up the
        // control cycle.
        std::lock_guard<std::mutex> lock(programsMutex);
        usable = !programs.empty() && !programs[0].commands.empty();
    }
    if (!usable) {
        DisplayMessages::instance().DisplayAndServerSetMessage("No Program loaded");
        log.addFormat("%s:    Cannot start, no Program loaded", ipoName.c_str());
        return;
    }

    // Start may run on the control-cycle thread (PLC play edge, moulding cell): the plug-ins read a
    // file and start threads, so their start goes to the manager's worker.
    if (flagUsesPlugins.load() && plugins != nullptr) {
        plugins->RequestStartPlugins();
    }

    // Pause leaves the index in place while Stop sets it to -1, so any other value means there is
    // a position to go on from.
    if (currentCommand.load() != -1) {
        if (ipoType == IpoTypeMotion) {
            int count = 0;
            {
                std::lock_guard<std::mutex> lock(programsMutex);
                // The list may have been emptied since the first check, hence the second test; the
                // count serves the log line alone.
                count = programs.empty() ? 0 : static_cast<int>(programs[0].commands.size());
            }
            // The index counts from zero: index 0 in a program of 12 statements is logged as point
            // 1 of 12.
            log.addFormat("IPO: Resuming program at point %d of %d", currentCommand.load() + 1, count);
            SendKVTServerCallback(KVTEventExecAck, currentCommand.load(), activeProgram.load(), "");
            DisplayMessages::instance().DisplayAndServerSetMessage("Starting/Resuming");
        }
        // A resume skips the Init calls and the resets below, so the statements keep the state
        // they had when the program paused.
        flagRunning.store(true);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(programsMutex);
        // The list may have been deleted since the check above.
        if (programs.empty() || programs[0].commands.empty()) {
            DisplayMessages::instance().DisplayAndServerSetMessage("No Program loaded");
            log.addFormat("%s:    Cannot start, no Program loaded", ipoName.c_str());
            return;
        }
        const std::shared_ptr<Command>& first = programs[0].commands[0];
        // Entry 0 is the main program, so a list of three programs is logged as two subprograms.
        log.addFormat("%s: Starting program with %d points and %d subprograms, first: %s", ipoName.c_str(),
                      static_cast<int>(programs[0].commands.size()), static_cast<int>(programs.size()) - 1,
                      first ? first->className.c_str() : "");
        // Subprogram statements are initialised here as well, before the running flag lets the
        // cycle reach them. The lock keeps the list from changing meanwhile.
        for (RobotProgram& program : programs) {
            for (std::shared_ptr<Command>& command : program.commands) {
                if (command) {
                    command->Init();
                }
            }
        }
    }

    // From here on GetRunState reports paused rather than stopped, until the flag is raised at the
    // end.
    currentCommand.store(0);
    reportedCommand.store(0);
    reportedProgram.store(0);
    restartWaitMs = 0;
    // No statement owns a path yet; together with clearing pathReady this keeps a path from an
    // earlier run from being carried into the new one.
    pathCommand = -1;
    passStart = clock->MonotonicNow();
    if (pathGenerator != nullptr) {
        pathGenerator->pathReady.store(false);
    }
    if (ipoType == IpoTypeMotion) {
        SendKVTServerCallback(KVTEventExecAck, currentCommand.load(), activeProgram.load(), "");
        SystemCounters::instance().IncreaseSystemVariables(SysVarProgramStarts, 1);
        DisplayMessages::instance().DisplayAndServerSetMessage("Starting/Resuming");
    }
    // Raised last, so a cycle that sees the flag also finds the index, the pass time and the path
    // state already reset.
    flagRunning.store(true);
}

void IPO::PauseAtStatement(StopReason reason)
{
    if (pathGenerator != nullptr) {
        // Cleared before the call because Pause may return early; the planned path is dropped even
        // then.
        pathGenerator->pathReady.store(false);
    }
    Pause(reason);
}

void IPO::PauseForStatement()
{
    // StopProgram makes the pause event carry the word "PROGRAM", which tells it from an operator
    // or PLC pause.
    PauseAtStatement(StopProgram);
}

bool IPO::RunsLogicProgram() const
{
    return ipoType == IpoTypeLogic;
}

std::shared_ptr<Camera::CameraInterface> IPO::FindCamera(const std::string& name) const
{
    return cameras != nullptr ? cameras->Get(name) : nullptr;
}

int IPO::PluginTarget(const std::string& name, int* modelClass, float* pose, float* abc,
                      DataTypes::RobotState* state)
{
    if (plugins == nullptr) {
        // The missing manager is reported by an exception, since the return value is whatever the
        // plug-in call yields.
        throw std::runtime_error("CommandPlugin: no plug-in manager");
    }
    // Without a robot state the set-points and both digital arrays are passed as null together.
    return plugins->ExecutePluginCmdTarget(
        name, modelClass, state != nullptr ? state->jointSetpoints : nullptr, pose, abc,
        state != nullptr ? state->digitalInputs : nullptr, state != nullptr ? state->digitalOutputs : nullptr);
}

void IPO::Pause(StopReason reason)
{
    // Ignores a stopped interpreter and one whose stop is still settling. An already paused
    // program passes, so a motion program reports the second pause again, with its new reason.
    if ((!flagRunning.load() && currentCommand.load() == -1) || stopsUnderWay.load() > 0) {
        return;
    }
    if (ipoType == IpoTypeMotion) {
        LogSingleton& log = LogSingleton::instance();
        // The reason is recorded for motion programs only; Stop records it for every type.
        lastStopReason.store(reason);
        SendKVTServerCallback(KVTEventExecPause, currentCommand.load(), activeProgram.load(), PauseWord(reason));
        // Reasons 0 to 4 are the deliberate pauses. Failure reasons 5 to 9 leave the display as it
        // is, so a message already shown there stays readable.
        if (reason >= StopUser && reason <= StopShutdown) {
            DisplayMessages::instance().DisplayAndServerSetMessage("Pausing Program");
        }
        log.add("IPO:    Pausing Program");
    }
    // The statement index is deliberately left unchanged, because Start resumes from it.
    flagRunning.store(false);
    TellRunState(false);
}

void IPO::StopStateMachine()
{
#ifdef VELNOR_HAVE_STATE_MACHINE
    if (stateMachine != nullptr) {
        stateMachine->Stop();
    }
#endif
}

void IPO::Stop(StopReason reason, const std::string& text)
{
    // Only a stop of a running or paused program ends the cell sequence: the controller stops the
    // idle direct-move interpreter at every program start, the sequence's own starts included.
    if (!flagRunning.load() && currentCommand.load() == -1) {
        return;
    }
    StopStateMachine();
    LogSingleton& log = LogSingleton::instance();
    // Counted before the running flag goes: a cycle that sees the halted program during the
    // settle wait must not take it for a pause.
    stopsUnderWay.fetch_add(1);
    lastStopReason.store(reason);
    // A text from the caller replaces the standard word in the event, and is also added to the log
    // line at the end.
    const std::string word = text.empty() ? std::string(StopWord(reason)) : text;
    // Sent while the indices still hold their values, so the event names the statement at which
    // the program ended.
    SendKVTServerCallback(reason == StopKinematicError ? KVTEventExecError : KVTEventExecEnd, currentCommand.load(),
                          activeProgram.load(), word);
    if (reason != StopSingleStep && reason != StopKinematicError) {
        DisplayMessages::instance().DisplayAndServerSetMessage("Stopping Program");
    }
    flagRunning.store(false);
    TellRunState(false);

    // Lets a control cycle that is inside the program finish before the index goes.
    if (std::this_thread::get_id() != cycleThread.load()) {
        clock->SleepFor(std::chrono::milliseconds(stopSettleMs));
    }

    // A start that slipped in during the wait must not leave a running interpreter without a
    // statement: the stop wins.
    flagRunning.store(false);
    activeProgram.store(0);
    currentCommand.store(-1);
    // Released only after the index is -1. Pause thus finds either a stop under way or a stopped
    // interpreter at every moment, and never reports a pause in between.
    stopsUnderWay.fetch_sub(1);
    if (text.empty()) {
        log.add("IPO:    Stopping Program");
    } else {
        log.add("IPO:    Stopping Program, reason: " + text);
    }
}

void IPO::ErrorState(StopReason reason, bool resetOutputs)
{
    // A nonzero default state stops the program and passes on the caller's wish to reset the
    // outputs; zero pauses it and always passes false. The callback runs even when Stop or Pause
    // returned early because nothing was running.
    if (programDefaultState.load() != 0) {
        Stop(reason, "");
        if (errorCallback != nullptr) {
            errorCallback(errorContext, this, resetOutputs);
        }
    } else {
        Pause(reason);
        if (errorCallback != nullptr) {
            errorCallback(errorContext, this, false);
        }
    }
}

void IPO::DeleteAll()
{
    LogSingleton::instance().add("IPO:    Deleting All Programs");
    // Lowered before waiting for the lock, so the next cycles leave the program alone while the
    // deletion is pending.
    flagRunning.store(false);
    TellRunState(false);
    currentCommand.store(-1);

    std::vector<RobotProgram> released;
    {
        std::lock_guard<std::mutex> lock(programsMutex);
        // The swap only exchanges the buffers, so the lock is held briefly however many statements
        // are loaded.
        released.swap(programs);
        // A cycle that was inside the program when the flag went down may have set it again.
        flagRunning.store(false);
        currentCommand.store(-1);
        activeProgram.store(0);
    }
    // Statements are destroyed here, outside the lock, so the control cycle never waits on them.
    released.clear();

    // Direct moves replace their one-statement program repeatedly, so they must not clear the
    // variables a program relies on.
    if (ipoType != IpoTypeDirect && programMemory != nullptr) {
        programMemory->Clear();
    }
    activeProgram.store(0);
    SetProgramToLoad("");
    flagUsesPlugins.store(false);
}

void IPO::EmptyProgramList()
{
    // Declared outside the locked block, so the old statements are destroyed on return, after the
    // lock is gone. Unlike DeleteAll, this keeps the variables, the requested program name and the
    // plug-in flag.
    std::vector<RobotProgram> released;
    {
        std::lock_guard<std::mutex> lock(programsMutex);
        if (programs.empty()) {
            return;
        }
        released.swap(programs);
        flagRunning.store(false);
        currentCommand.store(-1);
        activeProgram.store(0);
    }
    // Called after unlocking, so the hook does not run with the program list locked. An empty list
    // returns earlier and tells the hook nothing.
    TellRunState(false);
    LogSingleton::instance().add("IPO:    Replacing the loaded programs");
}

void IPO::GetProgramInformation(std::string* name, int* commands, int* point)
{
    std::lock_guard<std::mutex> lock(programsMutex);
    if (programs.empty()) {
        return;
    }
    const int active = activeProgram.load();
    if (active < 0 || static_cast<std::size_t>(active) >= programs.size()) {
        return;
    }
    // Each output is optional: a null pointer skips that value alone.
    if (name != nullptr) {
        *name = programs[active].name;
    }
    if (commands != nullptr) {
        *commands = static_cast<int>(programs[active].commands.size());
    }
    if (point != nullptr) {
        *point = currentCommand.load();
    }
}

IPO::ProgramListInfo IPO::GetProgramListInfo()
{
    ProgramListInfo info;
    std::lock_guard<std::mutex> lock(programsMutex);
    info.names.reserve(programs.size());
    for (const RobotProgram& program : programs) {
        // Names are copied, so the reader can use them after the lock is released and the programs
        // have been replaced.
        info.names.push_back(program.name);
    }
    info.activeProgram = activeProgram.load();
    if (info.activeProgram >= 0 && static_cast<std::size_t>(info.activeProgram) < programs.size()) {
        info.activeCommands = static_cast<int>(programs[info.activeProgram].commands.size());
    }
    info.currentCommand = currentCommand.load();
    return info;
}

void IPO::PrintCommands(int programIndex)
{
    LogSingleton& log = LogSingleton::instance();
    // Held for the whole listing, so no statement is destroyed while it prints itself; a control
    // cycle that fails to get the lock skips its turn.
    std::lock_guard<std::mutex> lock(programsMutex);
    if (programIndex < 0 || static_cast<std::size_t>(programIndex) >= programs.size()) {
        log.addFormat("IPO:    PrintCommands: no program %d", programIndex);
        return;
    }
    log.add("PrintCommands: ");
    for (const std::shared_ptr<Command>& command : programs[programIndex].commands) {
        log.add("IPO: cmd ");
        if (command) {
            command->ToString();
        }
    }
}

void IPO::PrintStacks(std::string label, std::stack<int> first, std::stack<int> second)
{
    std::string line(20, ' ');
    line += label;
    line += " -- ";
    // The stacks are passed by value, so popping leaves the caller's untouched. Pairs run from the
    // top and end with the shorter stack: 1, 2 and 5, 6, 7, pushed in that order, print as "2/7
    // 1/6".
    while (!first.empty() && !second.empty()) {
        line += std::to_string(first.top()) + "/" + std::to_string(second.top()) + " ";
        first.pop();
        second.pop();
    }
    std::cout << line << std::endl;
}

std::string IPO::GetLoadedProgramName() const
{
    // The texts have a mutex of their own, so reading a name does not wait for a cycle that holds
    // the program list.
    std::lock_guard<std::mutex> lock(textMutex);
    return loadedProgramName;
}

void IPO::SetLoadedProgramName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(textMutex);
    loadedProgramName = name;
}

std::string IPO::GetProgramToLoad() const
{
    std::lock_guard<std::mutex> lock(textMutex);
    return programToLoad;
}

void IPO::SetProgramToLoad(const std::string& name)
{
    std::lock_guard<std::mutex> lock(textMutex);
    programToLoad = name;
}

// ---------------------------------------------------------------------------------------------
// Offsets and limits

void IPO::OffsetSet(const float* values)
{
    // The caller must supply 15 values: 0 to 8 are the joints, 9 to 11 are x, y, z and 12 to 14
    // are A, B, C.
    for (int i = 0; i < 9; ++i) {
        jointOffset[i] = values[i];
    }
    for (int i = 0; i < 6; ++i) {
        cartesianOffset[i] = values[9 + i];
    }
    if (ipoType == IpoTypeMotion) {
        const float* j = jointOffset;
        const float* c = cartesianOffset;
        LogSingleton::instance().addFormat(
            "%s: Offset defined: joint %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   cart %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf ",
            ipoName.c_str(), j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], c[0], c[1], c[2], c[3], c[4],
            c[5]);
    }
}

void IPO::OffsetReset()
{
    for (float& value : jointOffset) {
        value = 0.0f;
    }
    for (float& value : cartesianOffset) {
        value = 0.0f;
    }
    if (ipoType == IpoTypeMotion) {
        // Fills all fifteen placeholders, nine for joints and six Cartesian, so the line matches
        // the layout of the one in OffsetSet.
        const double z = 0.0;
        LogSingleton::instance().addFormat(
            "%s: Offset reset: joint %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   cart %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf ",
            ipoName.c_str(), z, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
    }
}

void IPO::SetVelocityLimit(double mmPerSecond)
{
    // Stored as given, so a negative argument switches the limit off just as VelocityLimitDisable
    // does.
    velocityLimit.store(mmPerSecond);
}

void IPO::VelocityLimitDisable()
{
    velocityLimit.store(-1.0);
}
