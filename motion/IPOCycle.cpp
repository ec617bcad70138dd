// The interpreter's control cycle: GetNextPosition, the statement, logic and motion steps, PreparePath.
#include "motion/IPO.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/SystemCounters.h"
#include "motion/IPOInternal.h"
#include "programs/Command.h"

using IpoInternal::Formatted;

namespace {

// Before the cycle goes on to a further statement: the active program must still hold statements.
void RequireStatements(const std::vector<RobotProgram>& programs, int active)
{
    // The range tests must come first, because the last condition indexes the list. The exception
    // ends in the handlers of StatementLoop or LogicLoop, which stop the program as they do for a
    // failing statement.
    if (active < 0 || static_cast<std::size_t>(active) >= programs.size() ||
        programs[static_cast<std::size_t>(active)].commands.empty()) {
        throw std::runtime_error("no command in program");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Cycle

std::string IPO::PathErrorText(int code)
{
    // Statements and the path generator can throw plain ints, and this turns them into text. A
    // code without an entry keeps its number, so 99 becomes "unknown error 99".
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

// Gives how far the path time moves in one cycle, in microseconds, with the override in percent. A
// 20 ms cycle at 50 percent gives 50 * 1000 * 20 / 100 = 10000, so the path advances 10 ms in 20
// ms and the motion runs at half speed.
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
    // The cast drops the fraction. An override of 0.05 percent with a 1 ms cycle gives 0.5 and
    // thus 0, so the path stands still.
    return static_cast<int>(step);
}

// Returns null for every index pair that names no statement, including the -1 that HandleResult
// stores at the program end, so callers must test the result. It takes no lock itself; in the
// control cycle GetNextPosition already holds programsMutex.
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

// Runs the current statement and returns its result code, which the caller must pass to
// HandleResult to move the program on. The hook is called before each statement, so several times
// in one cycle when statements are combined.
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

// Lets a motion statement decide the next step before its path is followed. A result of -1 means
// no decision, and MotionStep then samples the path; any other code goes straight to HandleResult.
int IPO::InterpolateLogic(int cycleMs, float override, DataTypes::RobotState* state)
{
    std::shared_ptr<Command> command = CurrentStatement();
    if (!command) {
        throw std::out_of_range(Formatted(128, "IPO-Error: Invalid command index in InterpolateLogic: activeProgram=%d, currentPoint=%d",
                                          activeProgram.load(), currentCommand.load()));
    }
    // The choice is made by class name, so a new motion class must be added here. Otherwise its
    // own logic is not asked, a line is logged in each cycle, and the -1 still lets its path be
    // followed.
    const std::string& name = command->className;
    if (name == "CommandJoint" || name == "CommandLinear" || name == "CommandCircular" || name == "CommandRelative") {
        return command->InterpolateLogic(cycleMs, override, state);
    }
    LogSingleton::instance().addFormat("IPO:    Unknown command '%s' in InterpolateLogic!", name.c_str());
    return -1;
}

// Moves the program position according to a result code. Zero or more is the next statement, -2 is
// the end of the program, and -11 or less calls a sub-program. Other negative codes such as -1
// leave the position as it is, so a motion can stay on its statement over many cycles.
void IPO::HandleResult(int code)
{
    LogSingleton& log = LogSingleton::instance();
    // Drops the path that belongs to the position being left. With pathCommand at -1 no valid
    // statement index matches it, so MotionStep does not follow the old path and CallPreparePath
    // sets up a new one.
    auto clearPath = [this]() {
        if (pathGenerator != nullptr) {
            pathGenerator->pathReady.store(false);
        }
        pathCommand = -1;
        pathTimeUs = 0;
    };
    auto singleStepPause = [this]() {
        if (replayMode.load() == ReplaySingleStep) {
            PauseAtStatement(StopSingleStep);
        }
    };

    // A return lands on its statement itself (and has paused in single-step mode already).
    bool returned = false;
    if (code == -2) {
        // Sub-programs that end unwind to their callers, several levels when a call was its
        // caller's last statement. The return points form a chain that cannot be longer than the list.
        std::size_t levels = 0;
        // Suppose program 0 calls program 1 with successor 5, and the last statement of program 1,
        // with successor -2, calls program 2. When program 2 ends, the first round lands in
        // program 1 at -2, and the second lands in program 0 at 5 and leaves the loop. If program
        // 0 itself is reached with -2, the code stays -2 and the whole run is over.
        while (activeProgram.load() != 0) {
            const int active = activeProgram.load();
            // The level count ends a chain of return points that runs in a circle, which would
            // otherwise keep the control cycle in this loop.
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
            // Repeat mode starts again at statement 0 without leaving the running state. The other
            // modes end with currentCommand at -1, where CurrentStatement finds nothing.
            if (replayMode.load() == ReplayRepeat) {
                currentCommand.store(0);
                clearPath();
                flagRunning.store(true);
                TellRunState(true);
                if (ipoType == IpoTypeMotion) {
                    DisplayMessages::instance().DisplayAndServerSetMessage("Program done, restarting");
                    log.add("IPO: Program done, restarting");
                    log.add(" ");
                    SystemCounters::instance().IncreaseSystemVariables(SysVarProgramStarts, 1);
                }
                const Clock::MonotonicTime now = clock->MonotonicNow();
                const std::chrono::nanoseconds elapsed = now - passStart;
                // A pass shorter than the minimum is padded by a wait that GetNextPosition counts
                // down, so nothing sleeps here. With a minimum of 100 ms and a pass of 30 ms, the
                // remaining 70000000 ns become 70 ms.
                if (elapsed < m_MinimumExecutionTime) {
                    restartWaitMs.store(static_cast<int>((m_MinimumExecutionTime - elapsed).count() / 1000000));
                }
                // One reading serves as both the end of the old pass and the start of the new one,
                // so no time is lost between them.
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
                    DisplayMessages::instance().DisplayAndServerSetMessage("Program done");
                    log.add("IPO: Program done");
                    log.add(" ");
                }
                // Leaves before the acknowledgement below, so the end of the program is announced
                // only by the events sent above.
                return;
            }
        }
    }

    if (code <= -11) {
        // Maps the code to an index in programs: -11 calls program 1 and -13 calls program 3.
        // Program 0 cannot be called, since -10 does not enter this branch.
        const int n = -10 - code;
        const std::shared_ptr<Command> caller = CurrentStatement();
        if (!caller || n < 1 || static_cast<std::size_t>(n) >= programs.size()) {
            throw std::out_of_range(Formatted(128, "IPO-Error: Invalid program call: program=%d, from %d, %d", n,
                                              activeProgram.load(), currentCommand.load()));
        }
        RobotProgram& called = programs[static_cast<std::size_t>(n)];
        // The return point is kept in the called program's own entry and names the statement after
        // the call, not the call itself. It must be stored before activeProgram changes, because
        // it is read from there.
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
    // Sends an acknowledgement only when the position differs from the last one reported. A motion
    // that stays on its statement for many cycles is therefore announced once.
    if (current >= 0 && active >= 0 && (current != reportedCommand.load() || active != reportedProgram.load())) {
        reportedCommand.store(current);
        reportedProgram.store(active);
        if (ipoType == IpoTypeMotion) {
            SendKVTServerCallback(KVTEventExecAck, current, active, "");
        }
    }
}

// Hands the current motion and, where smoothing allows it, the motions after it to the generator,
// then starts the computation on a thread. The path is followed in a later cycle, once pathReady
// is set and pathCommand still matches the position.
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
    // A computation still running (the program was restarted or stopped before its path was
    // ready) is asked to give up; the path is set up in a later cycle instead of waiting here.
    if (!pathGenerator->IdleForSetUp()) {
        // The -1 differs from the current index, so CallPreparePath tries again in the next cycle.
        pathCommand = -1;
        return;
    }
    const int current = currentCommand.load();
    pathCommand = current;
    pathGenerator->eventCallback.store(eventCallback);
    // Once SetFirstCmd holds the mutex no earlier computation can still report a failure.
    pathGenerator->SetFirstCmd(first, state, current, first->successor);
    pathGenerator->status.store(0);

    const bool singleStep = replayMode.load() == ReplaySingleStep;
    // In single-step mode only the first motion is handed over, since the program pauses after
    // each statement and must not blend into the next one.
    if (pathGenerator->lookAhead > 1 && first->successor >= 1 && !singleStep) {
        const std::vector<std::shared_ptr<Command>>& statements =
            programs[static_cast<std::size_t>(activeProgram.load())].commands;
        int count = 1;
        std::shared_ptr<Command> previous = first;
        int next = first->successor;
        while (next >= 0 && static_cast<std::size_t>(next) < statements.size()) {
            const std::shared_ptr<Command>& following = statements[static_cast<std::size_t>(next)];
            // Blending needs a further motion and a smoothing value above 0 on the motion before
            // it. Writing the test as a negated comparison also ends the chain when smooth is not
            // a number.
            if (!following || following->commandType == CommandTypeOther || !(previous->smooth > 0.0f)) {
                break;
            }
            pathGenerator->SetNextCmd(following, next, following->successor);
            ++count;
            // The count includes the first motion. With a lookAhead of 3 and smoothed motions 4,
            // 5, 6 and 7, the generator gets 4, 5 and 6. A successor below 1 also ends the chain,
            // so a jump back to statement 0 is not looked through.
            if (count >= pathGenerator->lookAhead || following->successor < 1 || replayMode.load() == ReplaySingleStep) {
                break;
            }
            previous = following;
            next = following->successor;
        }
    }
    // Started last, so that the thread finds the complete chain of motions.
    pathGenerator->ComputePathStartThread();
    pathTimeUs = 0;
}

// The event is sent before ErrorState so that it still carries the position at which the statement
// failed.
void IPO::ReportCycleError(const std::string& text)
{
    LogSingleton& log = LogSingleton::instance();
    SendKVTServerCallback(KVTEventExecError, currentCommand.load(), activeProgram.load(), text);
    log.add(" ");
    log.add(text);
    log.add(" ");
    DisplayMessages::instance().DisplayAndServerSetMessage(text);
    ErrorState(StopException, true);
}

// Both variants log the text with the statement index and stop the program. With display set, the
// event also carries that full text and the message goes to the display as well as the server;
// without it, the event carries the bare text and only the server gets the message.
void IPO::ReportPathError(const std::string& text, bool display)
{
    LogSingleton& log = LogSingleton::instance();
    const std::string logText = Formatted(1024, "PathGen Error in command %d: %s", currentCommand.load(), text.c_str());
    if (display) {
        SendKVTServerCallback(KVTEventExecError, currentCommand.load(), activeProgram.load(), logText);
        log.add(" ");
        log.add(logText);
        log.add(" ");
        DisplayMessages::instance().DisplayAndServerSetMessage(logText);
    } else {
        SendKVTServerCallback(KVTEventExecError, currentCommand.load(), activeProgram.load(), text);
        log.add(logText);
        DisplayMessages::instance().ServerSetMessage(logText);
    }
    ErrorState(StopException, true);
}

// Runs statements that are not motions, several in one cycle as long as they are combinable. The
// loop ends before a motion, so that CallPreparePath can set up its path in the same cycle.
void IPO::StatementLoop(int cycleMs, float override, DataTypes::RobotState* state)
{
    try {
        for (int called = 1;; ++called) {
            pathCommand = 0;
            // Fetched before the statement runs, because HandleResult moves the position and the
            // IsCombinable test below must ask the statement that was executed.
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
            // At most ten statements run in one cycle, so a loop of combinable statements cannot
            // hold up the control cycle.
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

// The counterpart of StatementLoop for the logic interpreter, which sets up no path. It returns
// true when the statement it stops at is a Cartesian motion; after an error or the tenth statement
// it returns false.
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
        DisplayMessages::instance().ServerSetMessage(text);
        ErrorState(StopException, true);
    } catch (const char* text) {
        ReportCycleError(Formatted(1024, "IPO ERROR: %s", text != nullptr ? text : ""));
    } catch (int code) {
        ReportCycleError(Formatted(1024, "IPO ERROR: %s", PathErrorText(code).c_str()));
    }
    return false;
}

// Must be called from inside a catch block, because the bare throw rethrows the exception being
// handled and would terminate the process without one. Types not listed here pass on to the last
// handler of GetNextPosition.
void IPO::ReportThrownPathError()
{
    try {
        throw;
    } catch (int code) {
        ReportPathError(PathErrorText(code), true);
    } catch (const std::exception& e) {
        ReportPathError(e.what(), false);
    } catch (const char* text) {
        ReportPathError(text != nullptr ? text : "", false);
    }
}

// One cycle of a motion statement. Its own logic is asked first, then the computed path is
// sampled, and HandleResult applies whichever code came out. Until the path is ready the code
// stays -1 and the set-points are left alone.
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
                // Cleared after the report, so one failed computation is reported once and not in
                // each later cycle.
                pathGenerator->status.store(0);
            }
            // Only the path set up for this statement: one that a superseded computation
            // published after a restart is never followed.
            if (flagRunning.load() && pathGenerator->pathReady.load() && pathCommand == currentCommand.load()) {
                int index = -1;
                // The path can run over several blended motions, so the generator also reports
                // which statement the sample belongs to. Storing that index in both fields keeps
                // them equal, and CallPreparePath does not restart the path in the middle of a
                // blend.
                code = pathGenerator->GetJointPosition(pathTimeUs, state->jointSetpoints, &index);
                currentCommand.store(index);
                pathCommand = index;
                // Advanced after the sample is taken, so the first sample of a new path is at time
                // 0.
                pathTimeUs += PathTimeStepUs(override, cycleMs);
            }
        }
        HandleResult(code);
    } catch (...) {
        ReportThrownPathError();
    }
}

void IPO::CallPreparePath(DataTypes::RobotState* state)
{
    // Equal indexes mean that the path for this statement is already set up or being computed.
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
    } catch (...) {
        ReportThrownPathError();
    }
}

// The entry point of each control cycle. It applies the waiting time and the velocity limit, takes
// the program list if it is free, and then runs one step of the logic or motion interpreter. The
// result can be true only for the logic interpreter, as returned by LogicLoop.
bool IPO::GetNextPosition(int cycleMs, float override, DataTypes::RobotState* state)
{
    try {
        if (restartWaitMs.load() > 0) {
            restartWaitMs.fetch_sub(cycleMs);
            // The start is moved along while waiting, so the pause does not count as part of the
            // next pass.
            passStart = clock->MonotonicNow();
            return false;
        }
        const double limitMmPerSecond = velocityLimit.load();
        // A negative limit means that none is set. With a Cartesian maximum of 250 mm/s, a limit
        // of 50 mm/s gives 20 percent: an override of 80 drops to 20, while one of 10 stays.
        if (limitMmPerSecond >= 0.0) {
            // Without a Cartesian maximum the limit has no percentage: hold rather than divide by 0.
            const float limit = cartesianMaxVelocity > 0.0
                                    ? static_cast<float>(limitMmPerSecond * 100.0 / cartesianMaxVelocity)
                                    : 0.0f;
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
        // Called after the step, so a motion that has just become current gets its path started in
        // this cycle rather than the next one.
        CallPreparePath(state);
        return false;
    } catch (...) {
        // Nothing of a program may reach the control cycle.
        LogSingleton::instance().addError("IPO: unexpected failure in the interpreter cycle");
        // ErrorState can throw as well, and this inner handler keeps that from leaving the cycle.
        try {
            ErrorState(StopException, true);
        } catch (...) {
        }
        return false;
    }
}
