// Interpreter core: run states, events, shown messages, error state and the program store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stack>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/DisplayMessages.h"
#include "foundation/SystemCounters.h"
#include "motion/IPO.h"
#include "programs/Command.h"
#include "programs/ProgramMemory.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"
#include "support/TestLog.h"

namespace {

using Event = TestSupport::IpoEvent;
using TestSupport::EventRecorder;

// One entry per call of the error callback. The pointers are kept for comparison and are not
// followed.
struct ErrorCall {
    void* context;
    IPO* ipo;
    bool resetOutputs;
};
// RecordError is a free function without access to the fixture, so its records live at namespace
// scope and have to be cleared before each use.
std::vector<ErrorCall> errorCalls;

void RecordError(void* context, IPO* ipo, bool resetOutputs)
{
    errorCalls.push_back({context, ipo, resetOutputs});
}

// A statement that only records what the interpreter does to it.
class FakeCommand : public Command {
public:
    // The optional callback runs while the statement is being destroyed, which lets a test look at
    // the interpreter at that very moment.
    explicit FakeCommand(std::function<void()> onDestroy = {}) : onDestroy_(std::move(onDestroy))
    {
        // The interpreter writes this name to the log, and the tests look for "CommandFake" there.
        className = "CommandFake";
    }
    ~FakeCommand() override
    {
        // Most statements are made without a callback. Calling an empty std::function throws, and
        // an exception leaving a destructor would end the process.
        if (onDestroy_) {
            onDestroy_();
        }
    }
    // Programs are built in code here, so there is nothing to read.
    void ReadXML(tinyxml2::XMLElement*, bool) override {}

private:
    std::function<void()> onDestroy_;
};

// The statements are not linked: their successors stay at the default of -2 unless a test sets
// them.
RobotProgram MakeProgram(const std::string& name, int statements)
{
    RobotProgram program(name);
    for (int i = 0; i < statements; ++i) {
        program.commands.push_back(std::make_shared<FakeCommand>());
    }
    return program;
}

// Tests build an interpreter with MakeIpo, drive it by direct calls and compare four records:
// events, shown messages, hook calls and the log. No cycle runs, so a test moves currentCommand
// and activeProgram itself.
class IPOTest : public ::testing::Test {
protected:
    IPOTest()
    {
        // The event recorder and errorCalls outlive a single test and would carry over entries
        // from the one before.
        EventRecorder::Clear();
        errorCalls.clear();
        DisplayMessages::instance().SetServerMessageCallback(
            [this](const std::string& text) { shown.push_back(text); });
    }
    // The callback captures this, while DisplayMessages lives on after the test.
    ~IPOTest() override { DisplayMessages::instance().SetServerMessageCallback(nullptr); }

    // By default the interpreter holds main.xml with four statements at index 0 and sub0.xml with
    // two at index 1. With no statements the list stays empty and subPrograms has no effect.
    std::unique_ptr<IPO> MakeIpo(IPO::IpoType type, int statements = 4, int subPrograms = 1)
    {
        auto ipo = std::make_unique<IPO>(type);
        // Waiting is counted by this clock, which lets a test measure the settle time of a stop.
        ipo->clock = &clock;
        ipo->eventCallback = &EventRecorder::Record;
        ipo->errorCallback = &RecordError;
        // The context comes back in the error callback, where a test can compare it with this.
        ipo->errorContext = this;
        // The hook writes into the fixture, so the interpreter must not outlive it.
        ipo->runStateHook = [this](bool running) { hookCalls.push_back(running); };
        if (statements > 0) {
            ipo->programs.push_back(MakeProgram("main.xml", statements));
            for (int i = 0; i < subPrograms; ++i) {
                ipo->programs.push_back(MakeProgram("sub" + std::to_string(i) + ".xml", 2));
            }
        }
        return ipo;
    }

    std::vector<Event> Events() { return EventRecorder::Events(); }
    // Called after the set-up of a test so that the checks see just the step under test. The error
    // calls and the time slept are not reset; tests clear the former themselves and compare
    // differences of the latter.
    void ClearRecords()
    {
        EventRecorder::Clear();
        shown.clear();
        hookCalls.clear();
        log.Clear();
    }
    bool Shown(const std::string& text) const
    {
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    }

    TestSupport::LogCapture log;
    TestSupport::TestClock clock;
    std::vector<std::string> shown;
    std::vector<bool> hookCalls;
};

TEST_F(IPOTest, FreshInterpreterIsStoppedWithItsDefaults)
{
    IPO ipo(IPO::IpoTypeMotion);
    EXPECT_EQ(ipo.GetRunState(), IPO::RunStateStopped);
    // With 1 an error stops the program, with 0 it pauses it;
    // ErrorStateStopsByDefaultAndPausesWhenSetSo covers both.
    EXPECT_EQ(ipo.programDefaultState.load(), 1);
    // Later tests use this start value as the sign that no stop reason was stored.
    EXPECT_EQ(ipo.lastStopReason.load(), IPO::StopShutdown);
    EXPECT_EQ(ipo.replayMode.load(), IPO::ReplayRepeat);
    EXPECT_EQ(ipo.ipoName, "IPO");
    // No statement is current before a program was started.
    EXPECT_EQ(ipo.currentCommand.load(), -1);
    EXPECT_FALSE(ipo.IsProgramLoaded());
    EXPECT_EQ(ipo.GetLastProgramDuration().count(), 0);
    EXPECT_DOUBLE_EQ(ipo.cartesianMaxVelocity, 100.0);
    // Index 8 is the last of nine joints, six of the robot and three external ones.
    EXPECT_DOUBLE_EQ(ipo.jointMaxVelocity[8], 10.0);
    EXPECT_LT(ipo.velocityLimit.load(), 0.0);
    // Without a kinematic the statements keep their own joint counts.
    EXPECT_EQ(ipo.GetNrRobotJoints(), 6);
    EXPECT_EQ(ipo.GetNrExternalJoints(), 3);
}

TEST_F(IPOTest, StartIsRefusedWithoutProgramAndWhileLoading)
{
    // No program at all; further down the list holds one that has no statements. Both have to be
    // refused in the same way.
    auto empty = MakeIpo(IPO::IpoTypeMotion, 0);
    empty->ipoName = "LogicIPO";
    empty->Start();
    EXPECT_TRUE(Shown("No Program loaded"));
    EXPECT_TRUE(log.Contains("LogicIPO:    Cannot start, no Program loaded"));
    EXPECT_EQ(empty->GetRunState(), IPO::RunStateStopped);

    // A main program without statements counts as no program.
    empty->programs.push_back(RobotProgram("empty.xml"));
    ClearRecords();
    empty->Start();
    EXPECT_TRUE(Shown("No Program loaded"));
    EXPECT_EQ(empty->GetRunState(), IPO::RunStateStopped);

    auto loading = MakeIpo(IPO::IpoTypeMotion);
    // This interpreter has a complete program, so the loading flag is the one thing that can stop
    // the start.
    loading->flagLoading = true;
    ClearRecords();
    loading->Start();
    EXPECT_TRUE(log.Contains("IPO: Cannot start while loading!"));
    EXPECT_EQ(loading->GetRunState(), IPO::RunStateStopped);
    EXPECT_TRUE(Events().empty());
}

TEST_F(IPOTest, StartPauseResumeOnTheMotionInterpreter)
{
    auto ipo = MakeIpo(IPO::IpoTypeMotion, 4, 1);
    // Cleared by hand so that the re-arming by Start can be seen.
    for (auto& program : ipo->programs) {
        for (auto& command : program.commands) {
            command->firstEntry = false;
        }
    }
    // The counters belong to the whole process and other tests start programs too, so differences
    // are compared rather than totals.
    const int startsBefore = SystemCounters::instance().GetSystemVar(SysVarProgramStarts);

    ipo->Start();
    EXPECT_EQ(ipo->GetRunState(), IPO::RunStateRunning);
    // Four statements of the main program. The sub-program is counted separately and its two
    // statements are not included.
    EXPECT_TRUE(log.Contains("IPO: Starting program with 4 points and 1 subprograms, first: CommandFake"));
    EXPECT_TRUE(Shown("Starting/Resuming"));
    EXPECT_EQ(SystemCounters::instance().GetSystemVar(SysVarProgramStarts), startsBefore + 1);
    // A fresh start re-arms every statement of every program.
    for (auto& program : ipo->programs) {
        for (auto& command : program.commands) {
            EXPECT_TRUE(command->firstEntry);
            // Cleared once more, so that a resume that wrongly re-armed the statements would show
            // up below.
            command->firstEntry = false;
        }
    }
    EXPECT_TRUE(hookCalls.empty());  // the cycle tells the hook, not Start

    ipo->currentCommand = 2;  // as the cycle would advance it
    ipo->Pause(IPO::StopUser);
    EXPECT_EQ(ipo->GetRunState(), IPO::RunStatePaused);
    EXPECT_TRUE(log.Contains("IPO:    Pausing Program"));

    ClearRecords();
    ipo->Start();
    EXPECT_EQ(ipo->GetRunState(), IPO::RunStateRunning);
    // The text counts from 1: index 2 of four statements is point 3 of 4.
    EXPECT_TRUE(log.Contains("IPO: Resuming program at point 3 of 4"));
    EXPECT_EQ(ipo->currentCommand.load(), 2);
    EXPECT_FALSE(ipo->programs[0].commands[0]->firstEntry);  // a resume leaves the statements armed as they were
    // Continuing after a pause is not a new start of the program.
    EXPECT_EQ(SystemCounters::instance().GetSystemVar(SysVarProgramStarts), startsBefore + 1);

    // A stop, unlike a pause, forgets the position, so the next Start begins anew and counts
    // again.
    ipo->Stop(IPO::StopUser, "");
    ipo->Start();  // fresh again after a stop
    EXPECT_EQ(SystemCounters::instance().GetSystemVar(SysVarProgramStarts), startsBefore + 2);
}

TEST_F(IPOTest, EventSequenceOfStartPauseStartStop)
{
    auto ipo = MakeIpo(IPO::IpoTypeMotion);
    // Events carry the active program and the current statement, so both are set to known values
    // along the way.
    ipo->activeProgram = 0;
    ipo->Start();
    ipo->currentCommand = 1;
    ipo->Pause(IPO::StopPLC);
    ipo->Start();
    ipo->activeProgram = 1;
    ipo->Stop(IPO::StopUser, "");

    const std::vector<Event> seen = Events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].type, KVTEventExecAck);
    // A fresh start moves the current statement from -1 to 0 before the event is sent.
    EXPECT_EQ(seen[0].command, 0);
    EXPECT_EQ(seen[0].text, "");
    EXPECT_EQ(seen[1].type, KVTEventExecPause);
    EXPECT_EQ(seen[1].command, 1);
    EXPECT_EQ(seen[1].text, "PLC");
    EXPECT_EQ(seen[2].type, KVTEventExecAck);
    // The acknowledgement of a resume names the statement that was paused, not the first one.
    EXPECT_EQ(seen[2].command, 1);
    EXPECT_EQ(seen[3].type, KVTEventExecEnd);
    EXPECT_EQ(seen[3].command, 1);
    EXPECT_EQ(seen[3].program, 1);  // as it was when the stop came
    EXPECT_EQ(seen[3].text, "USER");
    // The program index is reset by the stop, but after the event was filled: the event says 1,
    // the interpreter says 0.
    EXPECT_EQ(ipo->activeProgram.load(), 0);
    EXPECT_EQ(ipo->GetRunState(), IPO::RunStateStopped);
}

// A clock whose next sleep first runs what another thread does while the sleeper waits.
class SleepHookClock : public TestSupport::TestClock {
public:
    // Lets a single-threaded test place a step exactly inside a wait of the interpreter, with no
    // second thread and no timing.
    void SleepFor(std::chrono::nanoseconds duration) override
    {
        // The function is taken out before it runs, so a sleep that happens within it does not run
        // it again. The explicit null is needed because a moved-from std::function has no defined
        // content.
        std::function<void()> run = std::move(during);
        during = nullptr;
        if (run) {
            run();
        }
        TestClock::SleepFor(duration);
    }
    std::function<void()> during;
};

TEST_F(IPOTest, APauseWhileAStopSettlesIsNone)
{
    auto ipo = MakeIpo(IPO::IpoTypeMotion);
    SleepHookClock settle;
    ipo->clock = &settle;
    ipo->Start();
    ipo->currentCommand = 1;
    // Starts with a value other than the expected one, so the check below fails if the hook did
    // not run.
    IPO::RunState seen = IPO::RunStateRunning;
    // The cycle sees the halted program during the settle wait and takes it for a pause.
    settle.during = [&] {
        // Halfway through Stop the program is halted but not yet marked as stopped, which from
        // outside looks like a pause.
        seen = ipo->GetRunState();
        ipo->Pause(IPO::StopProgram);
    };
    ClearRecords();
    ipo->Stop(IPO::StopPLC, "");

    ASSERT_EQ(seen, IPO::RunStatePaused);
    // The late pause must not replace the reason of the stop with its own.
    EXPECT_EQ(ipo->lastStopReason.load(), IPO::StopPLC);
    const std::vector<Event> events = Events();
    // One end event and no pause event, so a client sees a single change of state.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, KVTEventExecEnd);
    EXPECT_FALSE(log.Contains("IPO:    Pausing Program"));
    EXPECT_EQ(ipo->GetRunState(), IPO::RunStateStopped);
}

TEST_F(IPOTest, LogicAndDirectInterpretersStartWithoutEventsOrCount)
{
    // The program is complete for both types, so a missing event is due to the type and not to a
    // refused start.
    for (IPO::IpoType type : {IPO::IpoTypeLogic, IPO::IpoTypeDirect}) {
        auto ipo = MakeIpo(type);
        ClearRecords();
        const int startsBefore = SystemCounters::instance().GetSystemVar(SysVarProgramStarts);
        ipo->Start();
        EXPECT_EQ(ipo->GetRunState(), IPO::RunStateRunning) << type;
        ipo->Pause(IPO::StopUser);
        ipo->Start();  // resume
        EXPECT_EQ(ipo->GetRunState(), IPO::RunStateRunning) << type;
        EXPECT_TRUE(Events().empty()) << type;
        EXPECT_TRUE(shown.empty()) << type;
        // The counter of program starts belongs to the motion interpreter; the other two run
        // without touching it.
        EXPECT_EQ(SystemCounters::instance().GetSystemVar(SysVarProgramStarts), startsBefore) << type;
        EXPECT_FALSE(log.ContainsPart("Resuming")) << type;
    }
}

// What one reason leads to, first when it pauses a program and then when it stops one: the event
// text, whether the message is shown, and for a stop also the event type.
struct ReasonCase {
    IPO::StopReason reason;
    const char* pauseWord;
    bool pauseShown;
    KVTEventType stopEvent;
    const char* stopWord;
    bool stopShown;
};

// The table cannot be shortened to one word per reason. A single step gives an empty text when
// pausing and REPLAY_STEP when stopping. The five error reasons from StopReferencing on pause with
// ERROR and without a shown message, but four of them stop with PROGRAM and a normal end event.
// Just StopKinematicError stops with an error event.
const ReasonCase reasonCases[] = {
    {IPO::StopUser, "USER", true, KVTEventExecEnd, "USER", true},
    {IPO::StopPLC, "PLC", true, KVTEventExecEnd, "PLC", true},
    {IPO::StopProgram, "PROGRAM", true, KVTEventExecEnd, "PROGRAM", true},
    {IPO::StopSingleStep, "", true, KVTEventExecEnd, "REPLAY_STEP", false},
    {IPO::StopShutdown, "", true, KVTEventExecEnd, "SHUTDOWN", true},
    {IPO::StopReferencing, "ERROR", false, KVTEventExecEnd, "PROGRAM", true},
    {IPO::StopKinematicError, "ERROR", false, KVTEventExecError, "ERROR", false},
    {IPO::StopPathGeneration, "ERROR", false, KVTEventExecEnd, "PROGRAM", true},
    {IPO::StopException, "ERROR", false, KVTEventExecEnd, "PROGRAM", true},
    {IPO::StopHardwareError, "ERROR", false, KVTEventExecEnd, "PROGRAM", true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReasonCase. Without it, a failed case would print the bytes of the struct.
void PrintTo(const ReasonCase& c, std::ostream* os)
{
    *os << "reason " << c.reason;
}

// Ten reasons and three types give 30 runs of each test below.
class IPOReasonTest : public IPOTest, public ::testing::WithParamInterface<std::tuple<ReasonCase, IPO::IpoType>> {};

TEST_P(IPOReasonTest, PauseRaisesTheReasonWordOnlyOnTheMotionInterpreter)
{
    const ReasonCase c = std::get<0>(GetParam());
    const IPO::IpoType type = std::get<1>(GetParam());
    auto ipo = MakeIpo(type);
    ipo->Start();
    ipo->currentCommand = 3;
    // Drops what Start has reported, so that the single event expected below is the one from
    // Pause.
    ClearRecords();

    ipo->Pause(c.reason);

    EXPECT_EQ(ipo->GetRunState(), IPO::RunStatePaused);
    EXPECT_EQ(ipo->currentCommand.load(), 3);
    // The hook is told once on every type, even where no event or message follows.
    EXPECT_EQ(hookCalls, std::vector<bool>{false});
    const std::vector<Event> seen = Events();
    if (type == IPO::IpoTypeMotion) {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].type, KVTEventExecPause);
        EXPECT_EQ(seen[0].command, 3);
        EXPECT_EQ(seen[0].text, c.pauseWord);
        EXPECT_EQ(Shown("Pausing Program"), c.pauseShown);
        EXPECT_TRUE(log.Contains("IPO:    Pausing Program"));
        // A pause stores its reason on the motion interpreter only. On the others the start value
        // remains.
        EXPECT_EQ(ipo->lastStopReason.load(), c.reason);
    } else {
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(shown.empty());
        EXPECT_EQ(ipo->lastStopReason.load(), IPO::StopShutdown);
    }
}

TEST_P(IPOReasonTest, StopRaisesItsEventOnEveryInterpreter)
{
    const ReasonCase c = std::get<0>(GetParam());
    const IPO::IpoType type = std::get<1>(GetParam());
    auto ipo = MakeIpo(type);
    ipo->Start();
    ipo->currentCommand = 2;
    ipo->activeProgram = 1;
    ClearRecords();
    // The clock has been counting since the interpreter was made, so the wait is taken as a
    // difference.
    const auto sleptBefore = clock.TotalSlept();

    ipo->Stop(c.reason, "");

    EXPECT_EQ(ipo->GetRunState(), IPO::RunStateStopped);
    EXPECT_EQ(ipo->activeProgram.load(), 0);
    // A stop stores its reason on all types, in contrast to a pause.
    EXPECT_EQ(ipo->lastStopReason.load(), c.reason);
    EXPECT_EQ(hookCalls, std::vector<bool>{false});
    // A stop of a running program waits once for 50 milliseconds to let it settle.
    EXPECT_EQ(clock.TotalSlept() - sleptBefore, std::chrono::milliseconds(50));
    const std::vector<Event> seen = Events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, c.stopEvent);
    // The event reports the position at the moment of the stop, although the program index has
    // been reset by now.
    EXPECT_EQ(seen[0].command, 2);
    EXPECT_EQ(seen[0].program, 1);
    EXPECT_EQ(seen[0].text, c.stopWord);
    EXPECT_EQ(Shown("Stopping Program"), c.stopShown);
    EXPECT_TRUE(log.Contains("IPO:    Stopping Program"));
}

INSTANTIATE_TEST_SUITE_P(ReasonsAndTypes, IPOReasonTest,
                         ::testing::Combine(::testing::ValuesIn(reasonCases),
                                            ::testing::Values(IPO::IpoTypeMotion, IPO::IpoTypeLogic,
                                                              IPO::IpoTypeDirect)),
                         [](const ::testing::TestParamInfo<IPOReasonTest::ParamType>& info) {
                             // Names of parameterized tests may hold letters, digits and
                             // underscores, so reason and type appear as their numbers. Each pair
                             // is unique, and so is each name.
                             return "Reason" + std::to_string(std::get<0>(info.param).reason) + "Type" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_F(IPOTest, StopWithTextReportsTheTextInEventAndLog)
{
    auto ipo = MakeIpo(IPO::IpoTypeMotion);
    ipo->Start();
    ClearRecords();
    // A given text takes the place of the reason word: the event says "abc" and not "USER".
    ipo->Stop(IPO::StopUser, "abc");
    const std::vector<Event> seen = Events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, KVTEventExecEnd);
    EXPECT_EQ(seen[0].text, "abc");
    EXPECT_TRUE(log.Contains("IPO:    Stopping Program, reason: abc"));

    auto kin = MakeIpo(IPO::IpoTypeMotion);
    kin->Start();
    ClearRecords();
    // The text changes the wording only. The event type still follows from the reason, here an
    // error.
    kin->Stop(IPO::StopKinematicError, "Kinematic error: out of reach");
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].type, KVTEventExecError);
    EXPECT_EQ(Events()[0].text, "Kinematic error: out of reach");
}

TEST_F(IPOTest, PauseAndStopOfAStoppedInterpreterDoNothing)
{
    auto ipo = MakeIpo(IPO::IpoTypeMotion);
    // Pause and Stop have to leave a stopped interpreter untouched, so that repeated calls send no
    // second event.
    ipo->Pause(IPO::StopUser);
    ipo->Stop(IPO::StopUser, "abc");
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(hookCalls.empty());
    // Even the reason is left alone and keeps its start value.
    EXPECT_EQ(ipo->lastStopReason.load(), IPO::StopShutdown);
    // The settle wait is skipped as well, so a needless stop costs no time.
    EXPECT_EQ(clock.TotalSlept().count(), 0);
    EXPECT_FALSE(log.ContainsPart("Stopping"));
}

TEST_F(IPOTest, ErrorStateStopsByDefaultAndPausesWhenSetSo)
{
    // Default case: the error stops the program, and the caller's wish about the outputs is passed
    // on as given.
    for (bool reset : {true, false}) {
        auto ipo = MakeIpo(IPO::IpoTypeMotion);
        ipo->Start();
        errorCalls.clear();
        ClearRecords();
        ipo->ErrorState(IPO::StopException, reset);
        EXPECT_EQ(ipo->GetRunState(), IPO::RunStateStopped);
        ASSERT_EQ(errorCalls.size(), 1u);
        EXPECT_EQ(errorCalls[0].context, this);
        EXPECT_EQ(errorCalls[0].ipo, ipo.get());
        EXPECT_EQ(errorCalls[0].resetOutputs, reset);
        ASSERT_EQ(Events().size(), 1u);
        EXPECT_EQ(Events()[0].type, KVTEventExecEnd);
        // StopException ends a program with this word, in line with the table of reasons.
        EXPECT_EQ(Events()[0].text, "PROGRAM");
    }

    for (bool reset : {true, false}) {
        auto ipo = MakeIpo(IPO::IpoTypeMotion);
        // From here on an error pauses the program instead of stopping it.
        ipo->programDefaultState = 0;
        ipo->Start();
        ipo->currentCommand = 3;
        errorCalls.clear();
        ClearRecords();
        ipo->ErrorState(IPO::StopException, reset);
        EXPECT_EQ(ipo->GetRunState(), IPO::RunStatePaused);
        EXPECT_EQ(ipo->currentCommand.load(), 3);
        ASSERT_EQ(errorCalls.size(), 1u);
        // Outputs are kept on a pause even when the caller asks for a reset, because the program
        // may go on from the same place.
        EXPECT_FALSE(errorCalls[0].resetOutputs);
        ASSERT_EQ(Events().size(), 1u);
        EXPECT_EQ(Events()[0].type, KVTEventExecPause);
        EXPECT_EQ(Events()[0].text, "ERROR");
        ipo->Start();  // the operator can resume
        // The resume goes on at statement 3, where the error occurred.
        EXPECT_EQ(ipo->currentCommand.load(), 3);
        EXPECT_EQ(ipo->GetRunState(), IPO::RunStateRunning);
    }
}

TEST_F(IPOTest, SetMemoryBindsTheRunStateToTheSystemVariables)
{
    // Declared before the interpreters, which keep a pointer to it, so that it is destroyed after
    // them.
    Programs::ProgramMemory memory;
    IPO motion(IPO::IpoTypeMotion);
    IPO logic(IPO::IpoTypeLogic);
    IPO direct(IPO::IpoTypeDirect);
    motion.SetMemory(&memory);
    logic.SetMemory(&memory);
    direct.SetMemory(&memory);
    EXPECT_EQ(motion.programMemory, &memory);
    // The direct interpreter keeps the memory but has no variable for its run state.
    EXPECT_FALSE(direct.runStateHook);

    motion.SetReplayRunning(true);
    EXPECT_EQ(memory.GetVariable("#programrunning").value, 1.0);
    // Two interpreters share one memory, so each must write to its own variable and leave the
    // other's alone.
    EXPECT_EQ(memory.GetVariable("#logicprogramrunning").value, 0.0);
    logic.SetReplayRunning(true);
    EXPECT_EQ(memory.GetVariable("#logicprogramrunning").value, 1.0);
    // Changing the flag does not tell anyone by itself; UpdateRunstate passes the current value to
    // the hook.
    motion.flagRunning = false;
    motion.UpdateRunstate();
    EXPECT_EQ(memory.GetVariable("#programrunning").value, 0.0);
    direct.SetReplayRunning(true);  // no hook: nothing to tell
    EXPECT_TRUE(direct.flagRunning.load());

    IPO unbound(IPO::IpoTypeMotion);
    unbound.SetMemory(nullptr);
    // Without a memory there is nothing to write to, so no hook may be installed.
    EXPECT_FALSE(unbound.runStateHook);
}

// ---- program store ----

TEST_F(IPOTest, DeleteAllStopsSteppingBeforeAnyStatementGoes)
{
    auto ipo = MakeIpo(IPO::IpoTypeMotion, 0);
    IPO* raw = ipo.get();
    // The state of the interpreter as a statement sees it from its own destructor.
    struct Seen {
        bool running;
        int current;
        int hookCallsSoFar;
    };
    std::vector<Seen> atDestruction;
    RobotProgram program("main.xml");
    for (int i = 0; i < 3; ++i) {
        // The callback records whether stepping had ended by the time this statement went. A cycle
        // still running then could step into a freed statement.
        program.commands.push_back(std::make_shared<FakeCommand>([&, raw] {
            atDestruction.push_back({raw->flagRunning.load(), raw->currentCommand.load(),
                                     static_cast<int>(hookCalls.size())});
        }));
    }
    // Moving leaves the list as the one holder of the statements. A copy kept here would hold them
    // alive beyond DeleteAll, and nothing would be recorded.
    ipo->programs.push_back(std::move(program));
    ipo->Start();
    ipo->currentCommand = 2;
    ipo->activeProgram = 0;
    ipo->SetProgramToLoad("next.xml");
    ipo->flagUsesPlugins = true;
    // Starts the count at zero, so the 1 seen by the destructors comes from DeleteAll.
    hookCalls.clear();

    ipo->DeleteAll();

    EXPECT_TRUE(log.Contains("IPO:    Deleting All Programs"));
    // All three statements were destroyed during the call, not later with the interpreter.
    ASSERT_EQ(atDestruction.size(), 3u);
    for (const Seen& s : atDestruction) {
        EXPECT_FALSE(s.running);
        EXPECT_EQ(s.current, -1);
        // The hook had been told before the first statement went, and it was not told again
        // between statements.
        EXPECT_EQ(s.hookCallsSoFar, 1);
    }
    EXPECT_EQ(hookCalls, std::vector<bool>{false});
    EXPECT_TRUE(ipo->programs.empty());
    EXPECT_EQ(ipo->activeProgram.load(), 0);
    EXPECT_EQ(ipo->GetRunState(), IPO::RunStateStopped);
    EXPECT_EQ(ipo->GetProgramToLoad(), "");
    EXPECT_FALSE(ipo->flagUsesPlugins.load());

    // With no program there is nothing to report, so the three outputs must keep these unlikely
    // values.
    std::string name = "untouched";
    int commands = 77;
    int point = 55;
    ipo->GetProgramInformation(&name, &commands, &point);
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(commands, 77);
    EXPECT_EQ(point, 55);
}

TEST_F(IPOTest, DeleteAllClearsProgramVariablesExceptOnTheDirectInterpreter)
{
    // A new memory for each type, so that one deletion cannot hide the effect of the next.
    for (IPO::IpoType type : {IPO::IpoTypeMotion, IPO::IpoTypeLogic, IPO::IpoTypeDirect}) {
        Programs::ProgramMemory memory;
        memory.SetVariableSingle("counter", 3.0, true);
        memory.SetVariable(Programs::MemoryPosition("kept", 1.0, true), Programs::StoreContentType::Number);
        IPO ipo(type);
        ipo.SetMemory(&memory);
        ipo.programs.push_back(MakeProgram("main.xml", 1));

        ipo.DeleteAll();

        // The direct interpreter deletes its programs but must leave the variables of the others
        // in place.
        EXPECT_EQ(memory.HasVariable("counter"), type == IPO::IpoTypeDirect) << type;
        EXPECT_TRUE(memory.HasVariable("kept")) << type;  // static variables survive
        // System variables have to survive too, or the run state could not be reported afterwards.
        EXPECT_TRUE(memory.HasVariable("#programrunning")) << type;
        EXPECT_TRUE(ipo.programs.empty());
    }
}

TEST_F(IPOTest, DeleteAllOnAnEmptyListStillLogsAndTellsTheHook)
{
    auto ipo = MakeIpo(IPO::IpoTypeLogic, 0);
    // The call is not cut short on an empty list: the run state is still told, so listeners end up
    // with a definite value.
    ipo->DeleteAll();
    EXPECT_TRUE(log.Contains("IPO:    Deleting All Programs"));
    EXPECT_EQ(hookCalls, std::vector<bool>{false});
}

TEST_F(IPOTest, ProgramInformationOfTheActiveProgram)
{
    auto ipo = MakeIpo(IPO::IpoTypeMotion, 4, 1);
    std::string name;
    int commands = 0;
    int point = 0;
    ipo->GetProgramInformation(&name, &commands, &point);
    EXPECT_EQ(name, "main.xml");
    EXPECT_EQ(commands, 4);
    // Before the first start there is no current statement, which is reported as -1 and not as 0.
    EXPECT_EQ(point, -1);

    // The answer follows the active program, so the same call now describes sub0.xml with its two
    // statements.
    ipo->activeProgram = 1;
    ipo->currentCommand = 1;
    ipo->GetProgramInformation(&name, &commands, &point);
    EXPECT_EQ(name, "sub0.xml");
    EXPECT_EQ(commands, 2);
    EXPECT_EQ(point, 1);
}

TEST_F(IPOTest, PrintCommandsLogsEveryStatement)
{
    auto ipo = MakeIpo(IPO::IpoTypeMotion, 2, 0);
    // The log line lists successor, successor2 and successor3. Setting just the first gives "1 -2
    // -2", while the second statement keeps three defaults.
    ipo->programs[0].commands[0]->successor = 1;
    ipo->PrintCommands(0);
    EXPECT_TRUE(log.Contains("PrintCommands: "));
    EXPECT_EQ(log.Count("IPO: cmd "), 2);
    EXPECT_TRUE(log.Contains("VCmd CommandFake: 1 -2 -2"));
    EXPECT_TRUE(log.Contains("VCmd CommandFake: -2 -2 -2"));

    log.Clear();
    // The list has one program, so index 5 is out of range and not even the heading may be logged.
    ipo->PrintCommands(5);  // refused, not read out of range
    EXPECT_FALSE(log.Contains("PrintCommands: "));
}

TEST_F(IPOTest, PrintStacksWritesPairsToStandardOutput)
{
    auto ipo = MakeIpo(IPO::IpoTypeMotion);
    // The stacks differ in height: 1, 2, 3 against 7, 8, with 3 and 8 on top.
    std::stack<int> a;
    std::stack<int> b;
    a.push(1);
    a.push(2);
    a.push(3);
    b.push(7);
    b.push(8);
    ::testing::internal::CaptureStdout();
    ipo->PrintStacks("links", a, b);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Pairs are written from the top down, 3 with 8 and 2 with 7. The shorter stack ends the
    // output, so the 1 at the bottom of the first is left out.
    EXPECT_EQ(out, std::string(20, ' ') + "links -- 3/8 2/7 \n");
}

TEST_F(IPOTest, ProgramBrowserSelectionStaysInRange)
{
    IPO ipo(IPO::IpoTypeMotion);
    // Three entries make 0 to 2 the valid positions. Five steps either way must stop at the edge
    // and not wrap around.
    ipo.progShowEntries = 3;
    for (int i = 0; i < 5; ++i) {
        ipo.ProgShowCntIncrease();
    }
    EXPECT_EQ(ipo.progShowCnt, 2);
    for (int i = 0; i < 5; ++i) {
        ipo.ProgShowCntDecrease();
    }
    EXPECT_EQ(ipo.progShowCnt, 0);
}

TEST_F(IPOTest, FreshStartClearsTheReadyPath)
{
    // The smallest generator that can be created: it plans nothing, and the test sets and reads
    // its pathReady flag directly.
    struct NullGenerator : PathGenerator {
        NullGenerator() : PathGenerator(3) {}
        int ComputePath() override { return 0; }
        int GetJointPosition(std::int64_t, float*, int*) override { return 0; }
        void InitVelAcc(float*, float*, float*, double, double, double, double, double, double) override {}
        void Init(bool, int, bool) override {}
        void SetFirstCmd(std::shared_ptr<Command>, DataTypes::RobotState*, int, int) override {}
    } generator;
    auto ipo = MakeIpo(IPO::IpoTypeMotion);
    // The interpreter gets a plain pointer. The generator is declared earlier and so is destroyed
    // after it.
    ipo->pathGenerator = &generator;
    ipo->pathCommand = 3;
    ipo->pathTimeUs = 5000000000LL;  // 64-bit path time
    // Makes the path look finished. If a fresh start kept it, the new run would begin with a path
    // from the last one.
    generator.pathReady = true;
    ipo->Start();
    EXPECT_FALSE(generator.pathReady.load());
    // No statement owns a path any more, so the index 3 from above must be gone too.
    EXPECT_EQ(ipo->pathCommand, -1);

    // A resume keeps the path.
    ipo->Pause(IPO::StopUser);
    // Set again because the fresh start cleared it. The program is paused now, so the next Start
    // is a resume.
    generator.pathReady = true;
    ipo->Start();
    EXPECT_TRUE(generator.pathReady.load());
}

} // namespace

namespace {

TEST_F(IPOTest, DestructionWaitsForTheGeneratorsPathThread)
{
    // Computes until someone wants the generator (or for a few seconds): the path thread of a
    // program that is being planned while its interpreter goes.
    struct GatedGenerator : PathGenerator {
        GatedGenerator() : PathGenerator(3) {}
        int ComputePath() override
        {
            // Tells the test that the path thread is really inside the computation.
            entered = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Ends as soon as a cancel is requested. The limit of five seconds lets the thread
            // finish even if no request comes, so a failure does not hang the test run.
            while (!CancelRequested() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The computation was broken off and there is no path to offer.
            return -1;
        }
        int GetJointPosition(std::int64_t, float*, int*) override { return 0; }
        void InitVelAcc(float*, float*, float*, double, double, double, double, double, double) override {}
        void Init(bool, int, bool) override {}
        void SetFirstCmd(std::shared_ptr<Command>, DataTypes::RobotState*, int, int) override {}
        // Written by the path thread and read by the test, hence atomic.
        std::atomic<bool> entered{false};
    } generator;
    auto ipo = MakeIpo(IPO::IpoTypeMotion);
    ipo->pathGenerator = &generator;
    generator.ComputePathStartThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Destroying the interpreter before the thread has begun to compute would not test the wait.
    while (!generator.entered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(generator.entered.load());
    // The path thread is still computing at this point, so the destructor has to get it to end
    // before it returns.
    ipo.reset();
    // Read right after the destruction with no further waiting: a thread still running here could
    // go on using an interpreter that no longer exists.
    EXPECT_EQ(generator.RunningPathThreads(), 0);
}

} // namespace
