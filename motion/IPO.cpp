#include "motion/IPO.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/StringHelper.h"
#include "kinematics/RobotKinematic.h"
#include "programs/Command.h"
#include "programs/ProgramMemory.h"

// The moulding-cell state machine is built beside the interpreter; every stop ends its sequence.
#if __has_include("motion/StateMachineSGM.h")
#include "motion/StateMachineSGM.h"
#define VELNOR_HAVE_STATE_MACHINE 1
#endif

IPO::IPO(IpoType type) : ipoType(type)
{
    passStart = clock->MonotonicNow();
}

IPO::~IPO() = default;

void IPO::SetMemory(Programs::ProgramMemory* memory)
{
    programMemory = memory;
    if (memory == nullptr) {
        return;
    }
    if (ipoType == IpoTypeMotion) {
        runStateHook = [memory](bool running) { memory->OnProgramRunStateChanged(running); };
    } else if (ipoType == IpoTypeLogic) {
        runStateHook = [memory](bool running) { memory->OnLogicProgramRunStateChanged(running); };
    }
}

void IPO::SendKVTServerCallback(KVTEventType type, int commandIndex, int programIndex, const std::string& text)
{
    if (eventCallback != nullptr) {
        eventCallback(type, commandIndex, programIndex, text);
    }
}

IPO::RunState IPO::GetRunState() const
{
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
    flagRunning.store(running);
    TellRunState(running);
}

void IPO::UpdateRunstate()
{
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

void IPO::Start()
{
    LogSingleton& log = LogSingleton::instance();
    if (flagLoading.load()) {
        log.add("IPO: Cannot start while loading!");
        return;
    }

    bool usable = false;
    {
        std::lock_guard<std::mutex> lock(programsMutex);
        usable = !programs.empty() && !programs[0].commands.empty();
    }
    if (!usable) {
        log.DisplayAndServerSetMessage("No Program loaded");
        log.addFormat("%s:    Cannot start, no Program loaded", ipoName.c_str());
        return;
    }

    // Outside the program lock: the plug-ins may read files and start threads.
    if (flagUsesPlugins.load()) {
        pluginManager.StartPlugins();
    }

    if (currentCommand.load() != -1) {
        if (ipoType == IpoTypeMotion) {
            int count = 0;
            {
                std::lock_guard<std::mutex> lock(programsMutex);
                count = programs.empty() ? 0 : static_cast<int>(programs[0].commands.size());
            }
            log.addFormat("IPO: Resuming program at point %d of %d", currentCommand.load() + 1, count);
            SendKVTServerCallback(KVTEventExecAck, currentCommand.load(), activeProgram.load(), "");
            log.DisplayAndServerSetMessage("Starting/Resuming");
        }
        flagRunning.store(true);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(programsMutex);
        // The list may have been deleted since the check above.
        if (programs.empty() || programs[0].commands.empty()) {
            log.DisplayAndServerSetMessage("No Program loaded");
            log.addFormat("%s:    Cannot start, no Program loaded", ipoName.c_str());
            return;
        }
        const std::shared_ptr<Command>& first = programs[0].commands[0];
        log.addFormat("%s: Starting program with %d points and %d subprograms, first: %s", ipoName.c_str(),
                      static_cast<int>(programs[0].commands.size()), static_cast<int>(programs.size()) - 1,
                      first ? first->className.c_str() : "");
        for (RobotProgram& program : programs) {
            for (std::shared_ptr<Command>& command : program.commands) {
                if (command) {
                    command->Init();
                }
            }
        }
    }

    currentCommand.store(0);
    reportedCommand.store(0);
    reportedProgram.store(0);
    restartWaitMs = 0;
    pathCommand = -1;
    passStart = clock->MonotonicNow();
    if (pathGenerator != nullptr) {
        pathGenerator->pathReady.store(false);
    }
    if (ipoType == IpoTypeMotion) {
        SendKVTServerCallback(KVTEventExecAck, currentCommand.load(), activeProgram.load(), "");
        log.IncreaseSystemVariables(SysVarProgramStarts, 1);
        log.DisplayAndServerSetMessage("Starting/Resuming");
    }
    flagRunning.store(true);
}

void IPO::Pause(StopReason reason)
{
    if (!flagRunning.load() && currentCommand.load() == -1) {
        return;
    }
    if (ipoType == IpoTypeMotion) {
        LogSingleton& log = LogSingleton::instance();
        lastStopReason.store(reason);
        SendKVTServerCallback(KVTEventExecPause, currentCommand.load(), activeProgram.load(), PauseWord(reason));
        if (reason >= StopUser && reason <= StopShutdown) {
            log.DisplayAndServerSetMessage("Pausing Program");
        }
        log.add("IPO:    Pausing Program");
    }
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
    lastStopReason.store(reason);
    const std::string word = text.empty() ? std::string(StopWord(reason)) : text;
    SendKVTServerCallback(reason == StopKinematicError ? KVTEventExecError : KVTEventExecEnd, currentCommand.load(),
                          activeProgram.load(), word);
    if (reason != StopSingleStep && reason != StopKinematicError) {
        log.DisplayAndServerSetMessage("Stopping Program");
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
    if (text.empty()) {
        log.add("IPO:    Stopping Program");
    } else {
        log.add("IPO:    Stopping Program, reason: " + text);
    }
}

void IPO::ErrorState(StopReason reason, bool resetOutputs)
{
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
    flagRunning.store(false);
    TellRunState(false);
    currentCommand.store(-1);

    std::vector<RobotProgram> released;
    {
        std::lock_guard<std::mutex> lock(programsMutex);
        released.swap(programs);
        // A cycle that was inside the program when the flag went down may have set it again.
        flagRunning.store(false);
        currentCommand.store(-1);
        activeProgram.store(0);
    }
    // Statements are destroyed here, outside the lock, so the control cycle never waits on them.
    released.clear();

    if (ipoType != IpoTypeDirect && programMemory != nullptr) {
        programMemory->Clear();
    }
    activeProgram.store(0);
    SetProgramToLoad("");
    flagUsesPlugins.store(false);
}

void IPO::EmptyProgramList()
{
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

void IPO::PrintCommands(int programIndex)
{
    LogSingleton& log = LogSingleton::instance();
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
    while (!first.empty() && !second.empty()) {
        line += std::to_string(first.top()) + "/" + std::to_string(second.top()) + " ";
        first.pop();
        second.pop();
    }
    std::cout << line << std::endl;
}

std::string IPO::GetLoadedProgramName() const
{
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
// Statement classes whose own fields the loader fills.
#include "programs/CommandJoint.h"
#include "programs/CommandLinear.h"
#include "programs/CommandRelative.h"
#include "programs/CommandSub.h"
// The plug-in statement comes with the camera plug-in; until then no row of the table creates one.
#if __has_include("programs/CommandPlugin.h")
#include "programs/CommandPlugin.h"
#define VELNOR_HAVE_COMMAND_PLUGIN 1
#endif

namespace {

// Binds a Joint, Linear or Relative statement to the interpreter's program offsets; false for
// other classes.
bool BindOffsets(Command& command, float* joint, float* cart)
{
    auto bind = [joint, cart](auto* typed) {
        typed->jointOffsets = joint;
        typed->cartesianOffsets = cart;
        return true;
    };
    if (auto* typed = dynamic_cast<CommandJoint*>(&command)) {
        return bind(typed);
    }
    if (auto* typed = dynamic_cast<CommandLinear*>(&command)) {
        return bind(typed);
    }
    if (auto* typed = dynamic_cast<CommandRelative*>(&command)) {
        return bind(typed);
    }
    return false;
}

bool BindPluginManager(Command& command, PluginFramework::PluginManager* manager)
{
#ifdef VELNOR_HAVE_COMMAND_PLUGIN
    if (auto* typed = dynamic_cast<CommandPlugin*>(&command)) {
        typed->pluginManager = manager;
        return true;
    }
#endif
    (void)command;
    (void)manager;
    return false;
}

CommandSub& AsSub(Command& command)
{
    auto* typed = dynamic_cast<CommandSub*>(&command);
    if (typed == nullptr) {
        throw std::runtime_error("Statement " + command.className + " is no Sub statement");
    }
    return *typed;
}

std::string Formatted(std::size_t size, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string Formatted(std::size_t size, const char* format, ...)
{
    std::vector<char> buffer(size, '\0');
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    return std::string(buffer.data());
}

// The link slots of a statement: 0 successor, 1 successor2, 2 successor3.
int& Slot(Command& command, int slot)
{
    switch (slot) {
    case 1:
        return command.successor2;
    case 2:
        return command.successor3;
    default:
        return command.successor;
    }
}

// A load that meets block ends that do not fit what was opened refuses the file.
const char* const nestingFailure = "Blocks of the program do not nest";

struct LinkState {
    std::vector<std::pair<int, int>> pending;  // (statement, slot) still waiting for a target
    std::vector<int> loops;
    std::vector<int> matrices;
    std::vector<int> ifs;

    std::pair<int, int> Pop()
    {
        if (pending.empty()) {
            throw std::runtime_error(nestingFailure);
        }
        std::pair<int, int> top = pending.back();
        pending.pop_back();
        return top;
    }
    int TopIndex() const
    {
        if (pending.empty()) {
            throw std::runtime_error(nestingFailure);
        }
        return pending.back().first;
    }
};

// Before the cycle goes on to a further statement: the active program must still hold statements.
void RequireStatements(const std::vector<RobotProgram>& programs, int active)
{
    if (active < 0 || static_cast<std::size_t>(active) >= programs.size() ||
        programs[static_cast<std::size_t>(active)].commands.empty()) {
        throw std::runtime_error("no command in program");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Loading

std::string IPO::ProgramsDirectory() const
{
    return LogSingleton::instance().get_rootPath() + "Data/Programs/";
}

bool IPO::AcceptLoad(const std::string& name, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    if (flagLoading.load()) {
        log.add("IPO: Cannot load a new program while loading!");
        return false;
    }
    if (name.find(' ') != std::string::npos) {
        log.add("IPO: Cannot load program, whitespace in filename not allowed!");
        return false;
    }
    bool expected = false;
    if (!flagLoading.compare_exchange_strong(expected, true)) {
        log.add("IPO: Cannot load a new program while loading!");
        return false;
    }
    flagUsesPlugins.store(false);
    SetProgramToLoad(name);
    quietLoad = quiet;
    return true;
}

int IPO::LoadProgram(const std::string& name, bool quiet)
{
    if (!AcceptLoad(name, quiet)) {
        return 2;
    }
    try {
        std::thread([this] { RunLoad(); }).detach();
    } catch (const std::system_error& e) {
        LogSingleton::instance().addFormat("IPO: could not start the loading thread: %s", e.what());
        flagLoading.store(false);
        return 2;
    }
    return 0;
}

int IPO::LoadProgramSynchronous(const std::string& name, bool quiet)
{
    if (!AcceptLoad(name, quiet)) {
        return 2;
    }
    RunLoad();
    return 0;
}

void IPO::RunLoad()
{
    LogSingleton& log = LogSingleton::instance();
    flagLoading.store(true);
    // A top-level load replaces: it never lands behind a main program that is still in the list.
    EmptyProgramList();
    loadingPrograms.clear();
    bool stands = false;
    try {
        const int result = LoadXMLFile2(0, GetProgramToLoad(), quietLoad, -1);
        stands = result >= 0 && !loadingPrograms.empty() && !loadingPrograms[0].commands.empty();
    } catch (const char* text) {
        log.add(" ");
        log.addFormat("Exception while loading program: %s", text != nullptr ? text : "");
        log.add(" ");
    } catch (const std::exception& e) {
        log.add(" ");
        log.addFormat("Exception while loading program: %s", e.what());
        log.add(" ");
    } catch (...) {
        log.add(" ");
        log.add("Exception while loading program: unknown");
        log.add(" ");
    }

    std::vector<RobotProgram> released;
    if (stands) {
        std::lock_guard<std::mutex> lock(programsMutex);
        released.swap(programs);
        programs.swap(loadingPrograms);
        currentCommand.store(-1);
        activeProgram.store(0);
    } else {
        released.swap(loadingPrograms);
    }
    loadingPrograms.clear();
    released.clear();
    flagLoading.store(false);
    if (!stands) {
        DeleteAll();
    }
}

int IPO::LoadXMLFile2(int programIndex, const std::string& name, bool quiet, int callerIndex)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        if (name.size() <= 3) {
            log.addError(ipoName + " - Empty filename to load!");
            log.DisplayAndServerSetMessage(ipoName + " - Empty filename to load!");
            throw std::runtime_error("Empty filename!");
        }
        if (!Filesystem::IsConfinedName(name)) {
            log.addError(ipoName + " - Program name not allowed: " + name);
            log.DisplayAndServerSetMessage(ipoName + " - Program name not allowed: " + name);
            throw std::runtime_error("Program " + name + " not allowed!");
        }
        const std::string path = ProgramsDirectory() + name;
        log.add(" ");
        log.add(Formatted(512, "%s: Starting to read program from %s", ipoName.c_str(), path.c_str()));

        std::string text;
        {
            std::ifstream in;
            if (Filesystem::IsFile(path)) {
                in.open(path, std::ios::in | std::ios::binary);
            }
            if (!in.is_open()) {
                log.addError(ipoName + " - Program not found: " + name);
                log.DisplayAndServerSetMessage(ipoName + " - Program not found: " + name);
                throw std::runtime_error("Program " + name + " not found!");
            }
            std::ostringstream content;
            content << in.rdbuf();
            text = content.str();
            if (text.empty()) {
                log.addError("File empty: " + name);
                log.DisplayAndServerSetMessage("File empty: " + name);
                throw std::runtime_error("Program file " + name + " empty!!");
            }
        }

        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
            log.add("XML parsing failed! ");
            log.DisplayAndServerSetMessage("XML parsing failed! ");
            throw std::runtime_error("XML parsing failed!");
        }

        RobotProgram record(name);
        if (callerIndex >= 0) {
            record.AddAncestor(callerIndex);
        }
        loadingPrograms.push_back(std::move(record));
        const int k0 = static_cast<int>(loadingPrograms.size()) - 1;

        tinyxml2::XMLElement* root = document.FirstChildElement("Program");
        tinyxml2::XMLElement* first = root != nullptr ? root->FirstChildElement() : nullptr;
        if (first == nullptr) {
            throw std::runtime_error("No entries in program");
        }
        LoadElements(programIndex, k0, first, quiet);

        const RobotProgram& loaded = loadingPrograms[static_cast<std::size_t>(k0)];
        const int count = static_cast<int>(loaded.commands.size());
        loadedCommandCount.store(count);
        SetLoadedProgramName(loaded.name);
        log.add(Formatted(1024, "%s: Program: %s (%d of %d) with %d points", ipoName.c_str(), loaded.name.c_str(),
                          k0, static_cast<int>(loadingPrograms.size()), count));
        log.add(" ");
        if (ipoType == IpoTypeMotion) {
            log.DisplayAndServerSetMessage(Formatted(1024, "Program loaded: %s", loaded.name.c_str()));
        }
        return 0;
    } catch (const std::exception& e) {
        log.add("Could not parse program " + name + ": " + e.what());
        log.DisplayAndServerSetMessage("Error in Loading");
        if (programIndex >= 0 && static_cast<std::size_t>(programIndex) < loadingPrograms.size() &&
            eventCallback != nullptr) {
            const int held = static_cast<int>(loadingPrograms[static_cast<std::size_t>(programIndex)].commands.size());
            SendKVTServerCallback(KVTEventExecError, held, programIndex, e.what());
        }
        return -3;
    } catch (int) {
        log.addError("defective xml file");
        return -4;
    }
}

void IPO::SetUpStatement(Command& command, unsigned loaderSets)
{
    if ((loaderSets & Command::SetsOffsets) != 0 && !BindOffsets(command, jointOffset, cartesianOffset)) {
        throw std::runtime_error("Statement " + command.className + " takes no program offsets");
    }
    if ((loaderSets & Command::SetsPluginManager) != 0) {
        if (!BindPluginManager(command, &pluginManager)) {
            throw std::runtime_error("Statement " + command.className + " takes no plug-in manager");
        }
        flagUsesPlugins.store(true);
    }
    if ((loaderSets & Command::CapsVelocity) != 0 && command.vel > cartesianMaxVelocity) {
        command.vel = static_cast<float>(cartesianMaxVelocity);
    }
}

void IPO::LoadElements(int programIndex, int k0, tinyxml2::XMLElement* first, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    LinkState links;
    links.pending.emplace_back(0, 0);
    // Sub-program loads append to the list and may move its records: always address by index.
    auto statements = [this, k0]() -> std::vector<std::shared_ptr<Command>>& {
        return loadingPrograms[static_cast<std::size_t>(k0)].commands;
    };
    auto at = [&statements](int index) -> Command& {
        if (index < 0 || static_cast<std::size_t>(index) >= statements().size()) {
            throw std::runtime_error(nestingFailure);
        }
        return *statements()[static_cast<std::size_t>(index)];
    };
    auto link = [&at](std::pair<int, int> pair, int target) { Slot(at(pair.first), pair.second) = target; };
    auto lastSuccessorTo = [&statements](int target) {
        if (!statements().empty() && statements().back()->successor == -2) {
            statements().back()->successor = target;
        }
    };

    for (tinyxml2::XMLElement* element = first; element != nullptr; element = element->NextSiblingElement()) {
        const std::string elementName = element->Name() != nullptr ? element->Name() : "";

        if (elementName == "Header") {
            CheckHeaderConsistency(element, quiet);
            continue;
        }
        if (elementName == "Else") {
            if (links.ifs.empty()) {
                throw std::runtime_error("Else without If!");
            }
            links.ifs.back() = 1;
            std::pair<int, int> pair = links.Pop();
            const int t = links.TopIndex();
            link(pair, t);
            lastSuccessorTo(t);
            if (!quiet) {
                log.add("          Else");
            }
            continue;
        }
        if (elementName == "EndIf") {
            if (links.ifs.empty()) {
                throw std::runtime_error("EndIf without If!");
            }
            const int hadElse = links.ifs.back();
            links.ifs.pop_back();
            if (hadElse == 0) {
                std::pair<int, int> pair = links.Pop();
                const int t = links.TopIndex();
                link(pair, t);
                lastSuccessorTo(t);
            }
            std::pair<int, int> pair = links.Pop();
            const int t = links.TopIndex();
            link(pair, t);
            lastSuccessorTo(t);
            Command& opener = at(t);
            if (opener.successor2 == -2) {
                opener.successor2 = t;
            }
            if (opener.successor3 == -2) {
                opener.successor3 = t;
            }
            if (!quiet) {
                log.add("          EndIf");
            }
            continue;
        }
        if (elementName == "EndLoop" || elementName == "MatrixEnd") {
            const bool loop = elementName == "EndLoop";
            std::vector<int>& blocks = loop ? links.loops : links.matrices;
            if (blocks.empty()) {
                throw std::runtime_error(loop ? "EndLoop without Loop!" : "MatrixEnd without Matrix!");
            }
            blocks.pop_back();
            links.Pop();
            const int t = links.TopIndex();
            for (int i = static_cast<int>(statements().size()) - 1; i >= 0; --i) {
                if (at(i).successor == -2) {
                    at(i).successor = t;
                    break;
                }
            }
            if (at(t).successor2 == -2) {
                at(t).successor2 = t;
            }
            if (!quiet) {
                log.add(loop ? "          EndLoop" : "          MatrixEnd");
            }
            continue;
        }

        const Command::StatementClass* row = statementLookup != nullptr ? statementLookup(elementName) : nullptr;
        if (row == nullptr) {
            throw std::runtime_error(Formatted(256, "Unknown command '%s' in program", elementName.c_str()));
        }
        std::shared_ptr<Command> command = row->create();
        if (!command) {
            throw std::runtime_error(Formatted(256, "Unknown command '%s' in program", elementName.c_str()));
        }
        command->nrRobotJoints = GetNrRobotJoints();
        command->nrExternalJoints = GetNrExternalJoints();
        if ((row->loaderSets & Command::SetsJointMaxima) != 0) {
            command->InitJointMaxVelocities(jointMaxVelocity);
        }
        if ((row->loaderSets & Command::SetsIpoBeforeRead) != 0) {
            command->ipo = this;
        }
        command->ReadXML(element, quiet);
        command->programMemory = programMemory;
        if ((row->loaderSets & Command::SetsIpoAfterRead) != 0) {
            command->ipo = this;
        }
        SetUpStatement(*command, row->loaderSets);

        if ((row->loaderSets & Command::LoadsSubProgram) != 0) {
            LoadSubProgram(programIndex, k0, *command, quiet);
            statements().push_back(command);
            const int k = static_cast<int>(statements().size()) - 1;
            std::pair<int, int> pair = links.Pop();
            if (!(pair.second == 0 && k == 0)) {
                link(pair, k);
            }
            at(k).predecessor = pair.first;
            links.pending.emplace_back(k, 0);
            if (!command->readOk) {
                throw std::runtime_error(Formatted(256, "Unknown command '%s' in program", elementName.c_str()));
            }
            continue;
        }
        if (!command->readOk) {
            throw std::runtime_error(Formatted(256, "Unknown command '%s' in program", elementName.c_str()));
        }

        statements().push_back(command);
        const int k = static_cast<int>(statements().size()) - 1;
        const bool opensLoop = elementName == "Loop";
        const bool opensMatrix = elementName == "Matrix";
        const bool opensIf = elementName == "If";
        if (opensLoop || opensMatrix || opensIf) {
            if (opensLoop) {
                command->successor2 = k;
                links.loops.push_back(0);
            } else if (opensMatrix) {
                links.matrices.push_back(0);
            } else {
                command->successor2 = k;
                command->successor3 = k;
                links.ifs.push_back(0);
            }
            if (k > 0) {
                std::pair<int, int> pair = links.Pop();
                link(pair, k);
                command->predecessor = pair.first;
            }
            links.pending.emplace_back(k, 0);
            if (opensIf) {
                links.pending.emplace_back(k, 2);
            }
            links.pending.emplace_back(k, 1);
            continue;
        }

        std::pair<int, int> pair = links.Pop();
        if (!(pair.second == 0 && k == 0)) {
            link(pair, k);
        }
        command->predecessor = pair.first;
        links.pending.emplace_back(k, 0);
    }

    if (!links.loops.empty()) {
        throw std::runtime_error("Nr of Loop and EndLoop do not fit!");
    }
    if (!links.ifs.empty()) {
        throw std::runtime_error("Nr of If and EndIf do not fit!");
    }
}

void IPO::LoadSubProgram(int programIndex, int k0, Command& sub, bool quiet)
{
    CommandSub& call = AsSub(sub);
    const std::string file = call.fileName;
    if (loadingPrograms[static_cast<std::size_t>(k0)].IsAncestor(file, loadingPrograms)) {
        throw std::runtime_error("Sub program loop");
    }
    if (static_cast<int>(loadingPrograms.size()) > maxNumberOfPrograms) {
        throw std::runtime_error("Max number of programs reached");
    }
    int found = -1;
    for (std::size_t i = 0; i < loadingPrograms.size(); ++i) {
        if (loadingPrograms[i].name == file) {
            found = static_cast<int>(i);
            break;
        }
    }
    if (found >= 0) {
        loadingPrograms[static_cast<std::size_t>(found)].AddAncestor(programIndex);
    } else {
        found = static_cast<int>(loadingPrograms.size());
        if (LoadXMLFile2(found, file, quiet, k0) != 0) {
            throw std::logic_error("Loading sub program failed");
        }
    }
    if (programIndex < 0 || static_cast<std::size_t>(programIndex) >= loadingPrograms.size() ||
        static_cast<std::size_t>(found) >= loadingPrograms.size()) {
        throw std::runtime_error("Loading sub program failed");
    }
    if (loadingPrograms[static_cast<std::size_t>(found)].commands.empty()) {
        throw std::runtime_error("No commands in sub program");
    }
    call.programMemory = programMemory;
    call.programIndex = found;
}

int IPO::CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    if (flagIgnoreConsistencyCheck.load()) {
        log.add("IPO.LoadProgram: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to true)");
        return 8;
    }
    const int ownVersion = log.get_softwareVersionMajor();
    int version = ownVersion;
    std::string name, type, gripper, software;
    if (const char* text = header->Attribute("Software")) {
        software = text;
        const std::size_t at = software.find("V348-");
        if (at != std::string::npos) {
            int parsed = 0;
            if (std::sscanf(software.c_str() + at, "V348-%d", &parsed) == 1) {
                version = parsed;
            } else {
                log.addError("Could not parse software version number in program");
            }
        }
    }
    if (header->Attribute("RobotType") == nullptr) {
        if (!quiet) {
            log.add("Information on robot name/type/gripper not found, skipping consistency check.");
            log.add(" ");
        }
        return 0;
    }
    type = header->Attribute("RobotType");
    if (const char* text = header->Attribute("RobotName")) {
        name = text;
    }
    if (const char* text = header->Attribute("GripperType")) {
        gripper = text;
    }
    int velocity = -1;
    if (header->Attribute("VelocitySetting") != nullptr &&
        header->QueryIntAttribute("VelocitySetting", &velocity) != tinyxml2::XML_SUCCESS) {
        velocity = -1;
    }

    const std::string ownName = log.get_robotName();
    const std::string ownType = DataTypes::StringHelper::SplitGetLast(log.get_robotType(), "/");
    const std::string ownGripper = log.get_robotGripper();
    if (!quiet) {
        log.add(" ");
        log.add("IPO.LoadProgram: Consistency check:");
        log.add(Formatted(1024,
                          "System:   Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" sw version=\"V617-%d-xxx\"",
                          ownName.c_str(), ownType.c_str(), ownGripper.c_str(), velocitySetting, ownVersion));
        log.add(Formatted(1024,
                          "Program:  Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" sw version=\"%s\"",
                          name.c_str(), type.c_str(), gripper.c_str(), velocity, software.c_str()));
        log.add(" ");
    }
    if (version != ownVersion) {
        log.DisplayAndServerSetMessage("Error: wrong program version");
        throw std::runtime_error("Version check failed: program was created with too old or new version of Quillo/Omvi");
    }
    if (name == ownName && type == ownType && gripper == ownGripper && (velocity < 0 || velocity == velocitySetting)) {
        if (!quiet) {
            log.add("Consistency verified.");
            log.add(" ");
        }
        return 0;
    }
    log.DisplayAndServerSetMessage("Error: prog uses wrong config");
    throw std::runtime_error("Consistency check failed: program uses different robot or gripper!");
}

// ---------------------------------------------------------------------------------------------
// Writing and deletion

int IPO::WriteXMLFile(int /*unused*/, const char* fileName)
{
    LogSingleton& log = LogSingleton::instance();
    // The statements are shared, not copied: the file is written outside the lock, so the control
    // cycle never waits for the disk.
    std::vector<std::shared_ptr<Command>> statements;
    {
        std::lock_guard<std::mutex> lock(programsMutex);
        if (!programs.empty()) {
            statements = programs[0].commands;
        }
    }
    if (statements.empty()) {
        log.add("IPO:    Cannot write, no Program loaded");
        log.ServerSetMessage("No Program to write");
        return 0;
    }
    const std::string name = fileName != nullptr ? fileName : "";
    auto fail = [&log, &name](const std::string& why) {
        log.addError("IPO: Could not write XML program file " + name + ": " + why);
        log.ServerSetMessage("Error: Could not write file " + name);
        return 0;
    };
    std::string path;
    if (!Filesystem::ConfinedPath(ProgramsDirectory(), name, &path)) {
        return fail("name not allowed");
    }
    log.add("IPO: Starting to write XML program file " + path);

    // The statements write into memory (their stream's buffer is a text buffer, never a file);
    // the text then replaces the file through a synced temporary beside it.
    std::stringbuf text;
    bool good = false;
    {
        std::ofstream out;
        static_cast<std::ostream&>(out).rdbuf(&text);
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?><Program>";
        int number = 0;
        for (const std::shared_ptr<Command>& command : statements) {
            if (command) {
                command->WriteXML(&out, number);
            }
            ++number;
        }
        out << "</Program>";
        out.flush();
        good = out.good();
    }
    if (!good) {
        return fail("write failed");
    }
    int error = 0;
    if (!Filesystem::ReplaceFile(path, text.str(), &error)) {
        return fail(error != 0 ? std::strerror(error) : "write failed");
    }
    const int count = static_cast<int>(statements.size());
    log.addFormat("IPO: XML program file written with %d commands", count);
    log.ServerSetMessage(Formatted(64, "%d Cmds written", count));
    return count;
}

int IPO::DeleteProgramFile(const char* fileName)
{
    LogSingleton& log = LogSingleton::instance();
    const std::string name = fileName != nullptr ? fileName : "";
    std::string path;
    if (Filesystem::ConfinedPath(ProgramsDirectory(), name, &path) && ::unlink(path.c_str()) == 0) {
        log.add("Deleted file " + name);
        log.DisplayAndServerSetMessage("Deleted file " + name);
        return 0;
    }
    log.add("Error: Could not delete file " + name);
    log.DisplayAndServerSetMessage("Error: Could not delete file " + name);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Program browser

int IPO::GetFilename(int index, std::string* name)
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    const std::string directory = ProgramsDirectory() + progPath;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        std::perror("could not open dir");
        progShowEntries = 0;
        return 0;
    }
    std::vector<std::string> entries;
    if (!progPath.empty()) {
        entries.emplace_back("../");
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName.empty() || entryName[0] == '.') {
            continue;
        }
        struct stat info {};
        const bool isDirectory =
            ::stat((directory + entryName).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        entries.push_back(progPath + entryName + (isDirectory ? "/" : ""));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), DataTypes::fileComparator);
    progShowEntries = static_cast<int>(entries.size());
    if (name != nullptr) {
        if (index < 0 || index >= progShowEntries) {
            *name = "n/a";
        } else {
            *name = entries[static_cast<std::size_t>(index)];
        }
    }
    return progShowEntries;
}

std::string IPO::GetCurrentProgShowName()
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    std::string name = "storage01.xml";
    GetFilename(progShowCnt, &name);
    return name;
}

void IPO::SendCurrentProgShowName()
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    std::string name = GetCurrentProgShowName();
    if (name.size() > 1) {
        const std::size_t slash = name.rfind('/', name.size() - 2);
        if (slash != std::string::npos) {
            name = name.substr(slash + 1);
        }
    }
    LogSingleton::instance().addFormat("IPO:     Sending selected filename %d: %s", progShowCnt, name.c_str());
    LogSingleton::instance().DisplaySetFilename(name);
}

bool IPO::IsSelectedEntryAFile()
{
    const std::string name = GetCurrentProgShowName();
    std::string path;
    return Filesystem::ConfinedPath(ProgramsDirectory(), name, &path) && Filesystem::IsFile(path);
}

int IPO::LoadDirectoryOrProgram(const std::string& entry)
{
    LogSingleton& log = LogSingleton::instance();
    if (!entry.empty() && entry.back() == '/') {
        if (entry != "../" && !Filesystem::IsConfinedName(entry)) {
            log.addFormat("IPO: Program directory not allowed: %s", entry.c_str());
            return 2;
        }
        log.addFormat("IPO: Changing program directory %s", entry.c_str());
        std::lock_guard<std::recursive_mutex> lock(browserMutex);
        SetProgPath(entry);
        SendCurrentProgShowName();
        return -1;
    }
    log.add(Formatted(1024, "IPO: Loading program %s", entry.c_str()));
    Stop(StopUser, "");
    DeleteAll();
    OffsetReset();
    return LoadProgram(entry, false);
}

int IPO::LoadCurrentDirectoryOrProgram()
{
    return LoadDirectoryOrProgram(GetCurrentProgShowName());
}

void IPO::GotoBasedir()
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    progShowCnt = 0;
    progPath.clear();
    progShowCntStack.clear();
    std::string ignored;
    GetFilename(0, &ignored);
}

void IPO::SetProgPath(std::string entry)
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    if (entry == "../" || entry == "..") {
        if (progPath.size() > 1) {
            const std::size_t slash = progPath.rfind('/', progPath.size() - 2);
            progPath = slash == std::string::npos ? std::string() : progPath.substr(0, slash + 1);
        } else {
            progPath.clear();
        }
        if (!progShowCntStack.empty()) {
            progShowCnt = progShowCntStack.back();
            progShowCntStack.pop_back();
        }
        return;
    }
    if (!Filesystem::IsConfinedName(entry)) {
        LogSingleton::instance().addFormat("IPO: Program directory not allowed: %s", entry.c_str());
        return;
    }
    progPath = entry;
    progShowCntStack.push_back(progShowCnt);
}

// ---------------------------------------------------------------------------------------------
// Offsets and limits

void IPO::OffsetSet(const float* values)
{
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
        const double z = 0.0;
        LogSingleton::instance().addFormat(
            "%s: Offset reset: joint %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   cart %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf ",
            ipoName.c_str(), z, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
    }
}

void IPO::SetVelocityLimit(double mmPerSecond)
{
    velocityLimit.store(mmPerSecond);
}

void IPO::VelocityLimitDisable()
{
    velocityLimit.store(-1.0);
}

// ---------------------------------------------------------------------------------------------
// Cycle

std::string IPO::PathErrorText(int code)
{
    switch (code) {
    case 13:
        return "Joint Min";
    case 14:
        return "Joint Max";
    case 21:
        return "Center Sing.";
    case 22:
        return "Out of Reach";
    case 51:
        return "PathGen Error LF";
    case 61:
        return "Variable not found";
    default:
        return "unknown error " + std::to_string(code);
    }
}

std::int64_t IPO::PathTimeStepUs(float override, int cycleMs)
{
    const double step = static_cast<double>(override) * 1000.0 * cycleMs / 100.0;
    // An override that is not a finite number holds the path; one far beyond any real value
    // takes the largest step an int holds instead of an undefined conversion.
    if (!std::isfinite(step)) {
        return 0;
    }
    if (step >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (step <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(step);
}

std::shared_ptr<Command> IPO::CurrentStatement()
{
    const int active = activeProgram.load();
    const int current = currentCommand.load();
    if (active < 0 || current < 0 || static_cast<std::size_t>(active) >= programs.size()) {
        return nullptr;
    }
    const std::vector<std::shared_ptr<Command>>& statements = programs[static_cast<std::size_t>(active)].commands;
    if (static_cast<std::size_t>(current) >= statements.size()) {
        return nullptr;
    }
    return statements[static_cast<std::size_t>(current)];
}

int IPO::Interpolate(int cycleMs, float override, DataTypes::RobotState* state)
{
    std::shared_ptr<Command> command = CurrentStatement();
    if (!command) {
        throw std::out_of_range(Formatted(256, "IPO-Error: Invalid command index in Interpolate: activeProgram=%d, currentPoint=%d",
                                          activeProgram.load(), currentCommand.load()));
    }
    if (runStateHook) {
        runStateHook(flagRunning.load());
    }
    return command->Interpolate(cycleMs, override, state);
}

int IPO::InterpolateLogic(int cycleMs, float override, DataTypes::RobotState* state)
{
    std::shared_ptr<Command> command = CurrentStatement();
    if (!command) {
        throw std::out_of_range(Formatted(128, "IPO-Error: Invalid command index in InterpolateLogic: activeProgram=%d, currentPoint=%d",
                                          activeProgram.load(), currentCommand.load()));
    }
    const std::string& name = command->className;
    if (name == "CommandJoint" || name == "CommandLinear" || name == "CommandCircular" || name == "CommandRelative") {
        return command->InterpolateLogic(cycleMs, override, state);
    }
    LogSingleton::instance().addFormat("IPO:    Unknown command '%s' in InterpolateLogic!", name.c_str());
    return -1;
}

void IPO::HandleResult(int code)
{
    LogSingleton& log = LogSingleton::instance();
    auto clearPath = [this]() {
        if (pathGenerator != nullptr) {
            pathGenerator->pathReady.store(false);
        }
        pathCommand = -1;
        pathTimeUs = 0;
    };
    auto singleStepPause = [this]() {
        if (replayMode.load() == ReplaySingleStep) {
            if (pathGenerator != nullptr) {
                pathGenerator->pathReady.store(false);
            }
            Pause(StopSingleStep);
        }
    };

    // A return lands on its statement itself (and has paused in single-step mode already).
    bool returned = false;
    if (code == -2) {
        // Sub-programs that end unwind to their callers, several levels when a call was its
        // caller's last statement. The return points form a chain that cannot be longer than the list.
        std::size_t levels = 0;
        while (activeProgram.load() != 0) {
            const int active = activeProgram.load();
            if (active < 0 || static_cast<std::size_t>(active) >= programs.size() || ++levels > programs.size()) {
                throw std::out_of_range(Formatted(128, "IPO-Error: Invalid program index on return: %d", active));
            }
            const RobotProgram& ending = programs[static_cast<std::size_t>(active)];
            currentCommand.store(ending.returnCommand);
            activeProgram.store(ending.returnProgram);
            clearPath();
            singleStepPause();
            if (currentCommand.load() != -2) {
                code = currentCommand.load();
                returned = true;
                break;
            }
        }
        if (code == -2) {
            if (replayMode.load() == ReplayRepeat) {
                currentCommand.store(0);
                clearPath();
                flagRunning.store(true);
                TellRunState(true);
                if (ipoType == IpoTypeMotion) {
                    log.DisplayAndServerSetMessage("Program done, restarting");
                    log.add("IPO: Program done, restarting");
                    log.add(" ");
                    log.IncreaseSystemVariables(SysVarProgramStarts, 1);
                }
                const Clock::MonotonicTime now = clock->MonotonicNow();
                const std::chrono::nanoseconds elapsed = now - passStart;
                if (elapsed < m_MinimumExecutionTime) {
                    restartWaitMs.store(static_cast<int>((m_MinimumExecutionTime - elapsed).count() / 1000000));
                }
                const Clock::MonotonicTime again = clock->MonotonicNow();
                lastProgramDuration.store(std::chrono::nanoseconds(again - passStart).count());
                passStart = again;
            } else {
                currentCommand.store(-1);
                clearPath();
                flagRunning.store(false);
                TellRunState(false);
                lastProgramDuration.store(std::chrono::nanoseconds(clock->MonotonicNow() - passStart).count());
                if (ipoType == IpoTypeMotion) {
                    SendKVTServerCallback(KVTEventExecEnd, currentCommand.load(), activeProgram.load(), "PLAN");
                    log.DisplayAndServerSetMessage("Program done");
                    log.add("IPO: Program done");
                    log.add(" ");
                }
                return;
            }
        }
    }

    if (code <= -11) {
        const int n = -10 - code;
        const std::shared_ptr<Command> caller = CurrentStatement();
        if (!caller || n < 1 || static_cast<std::size_t>(n) >= programs.size()) {
            throw std::out_of_range(Formatted(128, "IPO-Error: Invalid program call: program=%d, from %d, %d", n,
                                              activeProgram.load(), currentCommand.load()));
        }
        RobotProgram& called = programs[static_cast<std::size_t>(n)];
        called.returnProgram = activeProgram.load();
        called.returnCommand = caller->successor;
        activeProgram.store(n);
        currentCommand.store(0);
        clearPath();
        if (ipoType == IpoTypeMotion) {
            log.addFormat("IPO - changing to program %d, from %d, %d", n, called.returnProgram, called.returnCommand);
        }
    } else if (code >= 0 && !returned) {
        currentCommand.store(code);
        singleStepPause();
    }

    const int current = currentCommand.load();
    const int active = activeProgram.load();
    if (current >= 0 && active >= 0 && (current != reportedCommand.load() || active != reportedProgram.load())) {
        reportedCommand.store(current);
        reportedProgram.store(active);
        if (ipoType == IpoTypeMotion) {
            SendKVTServerCallback(KVTEventExecAck, current, active, "");
        }
    }
}

void IPO::PreparePath(DataTypes::RobotState* state)
{
    if (pathGenerator == nullptr) {
        throw std::runtime_error("no path generator");
    }
    const std::shared_ptr<Command> first = CurrentStatement();
    if (!first) {
        throw std::out_of_range(Formatted(128, "IPO-Error: Invalid command index in PreparePath: activeProgram=%d, currentPoint=%d",
                                          activeProgram.load(), currentCommand.load()));
    }
    const int current = currentCommand.load();
    pathCommand = current;
    pathGenerator->eventCallback.store(eventCallback);
    pathGenerator->status.store(0);
    pathGenerator->SetFirstCmd(first, state, current, first->successor);

    const bool singleStep = replayMode.load() == ReplaySingleStep;
    if (pathGenerator->lookAhead > 1 && first->successor >= 1 && !singleStep) {
        const std::vector<std::shared_ptr<Command>>& statements =
            programs[static_cast<std::size_t>(activeProgram.load())].commands;
        int count = 1;
        std::shared_ptr<Command> previous = first;
        int next = first->successor;
        while (next >= 0 && static_cast<std::size_t>(next) < statements.size()) {
            const std::shared_ptr<Command>& following = statements[static_cast<std::size_t>(next)];
            if (!following || following->commandType == CommandTypeOther || !(previous->smooth > 0.0f)) {
                break;
            }
            pathGenerator->SetNextCmd(following, next, following->successor);
            ++count;
            if (count >= pathGenerator->lookAhead || following->successor < 1 || replayMode.load() == ReplaySingleStep) {
                break;
            }
            previous = following;
            next = following->successor;
        }
    }
    pathGenerator->ComputePathStartThread();
    pathTimeUs = 0;
}

void IPO::ReportCycleError(const std::string& text)
{
    LogSingleton& log = LogSingleton::instance();
    SendKVTServerCallback(KVTEventExecError, currentCommand.load(), activeProgram.load(), text);
    log.add(" ");
    log.add(text);
    log.add(" ");
    log.DisplayAndServerSetMessage(text);
    ErrorState(StopException, true);
}

void IPO::ReportPathError(const std::string& text, bool display)
{
    LogSingleton& log = LogSingleton::instance();
    const std::string logText = Formatted(1024, "PathGen Error in command %d: %s", currentCommand.load(), text.c_str());
    if (display) {
        SendKVTServerCallback(KVTEventExecError, currentCommand.load(), activeProgram.load(), logText);
        log.add(" ");
        log.add(logText);
        log.add(" ");
        log.DisplayAndServerSetMessage(logText);
    } else {
        SendKVTServerCallback(KVTEventExecError, currentCommand.load(), activeProgram.load(), text);
        log.add(logText);
        log.ServerSetMessage(logText);
    }
    ErrorState(StopException, true);
}

void IPO::StatementLoop(int cycleMs, float override, DataTypes::RobotState* state)
{
    try {
        for (int called = 1;; ++called) {
            pathCommand = 0;
            const std::shared_ptr<Command> statement = CurrentStatement();
            const int code = Interpolate(cycleMs, override, state);
            HandleResult(code);
            if (code == -2 && activeProgram.load() == 0) {
                break;
            }
            if (replayMode.load() == ReplaySingleStep) {
                break;
            }
            if (!statement || !statement->IsCombinable()) {
                break;
            }
            RequireStatements(programs, activeProgram.load());
            const std::shared_ptr<Command> next = CurrentStatement();
            if (next && next->commandType != CommandTypeOther) {
                break;
            }
            if (called >= 10 || !flagRunning.load()) {
                break;
            }
        }
    } catch (const std::exception& e) {
        ReportCycleError(Formatted(1024, "IPO ERROR: %s", e.what()));
    } catch (const char* text) {
        ReportCycleError(Formatted(1024, "IPO ERROR: %s", text != nullptr ? text : ""));
    } catch (int code) {
        // An error code of a statement (variable or kinematic error) stops the program like any other.
        ReportCycleError(Formatted(1024, "IPO ERROR: %s", PathErrorText(code).c_str()));
    }
}

bool IPO::LogicLoop(int cycleMs, float override, DataTypes::RobotState* state)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        for (int called = 1;; ++called) {
            const std::shared_ptr<Command> statement = CurrentStatement();
            const int code = Interpolate(cycleMs, override, state);
            HandleResult(code);
            if ((code == -2 && activeProgram.load() == 0) || replayMode.load() == ReplaySingleStep ||
                !statement->IsCombinable()) {
                return statement->commandType == CommandTypeCartesian;
            }
            RequireStatements(programs, activeProgram.load());
            const std::shared_ptr<Command> next = CurrentStatement();
            if (next && next->commandType != CommandTypeOther) {
                return next->commandType == CommandTypeCartesian;
            }
            if (called >= 10) {
                return false;
            }
            if (!flagRunning.load() || currentCommand.load() < 0) {
                return next && next->commandType == CommandTypeCartesian;
            }
        }
    } catch (const std::exception& e) {
        const std::string text = Formatted(1024, "IPO Error in %d: %s", currentCommand.load(), e.what());
        SendKVTServerCallback(KVTEventExecError, currentCommand.load(), activeProgram.load(), e.what());
        log.add(text);
        log.ServerSetMessage(text);
        ErrorState(StopException, true);
    } catch (const char* text) {
        ReportCycleError(Formatted(1024, "IPO ERROR: %s", text != nullptr ? text : ""));
    } catch (int code) {
        ReportCycleError(Formatted(1024, "IPO ERROR: %s", PathErrorText(code).c_str()));
    }
    return false;
}

void IPO::MotionStep(int cycleMs, float override, DataTypes::RobotState* state)
{
    try {
        int code = InterpolateLogic(cycleMs, override, state);
        if (code == -1) {
            if (pathGenerator == nullptr) {
                throw std::runtime_error("no path generator");
            }
            if (pathGenerator->status.load() < 0) {
                ErrorState(StopPathGeneration, true);
                pathGenerator->status.store(0);
            }
            if (flagRunning.load() && pathGenerator->pathReady.load()) {
                int index = -1;
                code = pathGenerator->GetJointPosition(pathTimeUs, state->jointSetpoints, &index);
                currentCommand.store(index);
                pathCommand = index;
                pathTimeUs += PathTimeStepUs(override, cycleMs);
            }
        }
        HandleResult(code);
    } catch (int code) {
        ReportPathError(PathErrorText(code), true);
    } catch (const std::exception& e) {
        ReportPathError(e.what(), false);
    } catch (const char* text) {
        ReportPathError(text != nullptr ? text : "", false);
    }
}

void IPO::CallPreparePath(DataTypes::RobotState* state)
{
    if (!flagRunning.load() || pathCommand == currentCommand.load()) {
        return;
    }
    const std::shared_ptr<Command> current = CurrentStatement();
    if (!current || current->commandType == CommandTypeOther) {
        return;
    }
    // What the generator throws while a path is set up stops the program like a failed path.
    try {
        PreparePath(state);
    } catch (int code) {
        ReportPathError(PathErrorText(code), true);
    } catch (const std::exception& e) {
        ReportPathError(e.what(), false);
    } catch (const char* text) {
        ReportPathError(text != nullptr ? text : "", false);
    }
}

bool IPO::GetNextPosition(int cycleMs, float override, DataTypes::RobotState* state)
{
    try {
        if (restartWaitMs.load() > 0) {
            restartWaitMs.fetch_sub(cycleMs);
            passStart = clock->MonotonicNow();
            return false;
        }
        const double limitMmPerSecond = velocityLimit.load();
        if (limitMmPerSecond >= 0.0) {
            const float limit = static_cast<float>(limitMmPerSecond * 100.0 / cartesianMaxVelocity);
            if (limit < override) {
                override = limit;
            }
        }
        if (state == nullptr) {
            return false;
        }

        // Busy (a load, a deletion or a writer copying statements): skip this cycle, never wait.
        std::unique_lock<std::mutex> lock(programsMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            return false;
        }
        if (ipoType == IpoTypeLogic) {
            if (!flagRunning.load() || currentCommand.load() < 0) {
                return false;
            }
            return LogicLoop(cycleMs, override, state);
        }
        if (!flagRunning.load()) {
            return false;
        }
        const std::shared_ptr<Command> current = CurrentStatement();
        if (current && current->commandType != CommandTypeOther) {
            MotionStep(cycleMs, override, state);
        } else {
            StatementLoop(cycleMs, override, state);
        }
        CallPreparePath(state);
        return false;
    } catch (...) {
        // Nothing of a program may reach the control cycle.
        LogSingleton::instance().addError("IPO: unexpected failure in the interpreter cycle");
        try {
            ErrorState(StopException, true);
        } catch (...) {
        }
        return false;
    }
}
