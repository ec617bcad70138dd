// The interpreter cycle on the offline harness: statement runs per cycle, paths and override,
// repeat and single-step modes, sub-program calls and returns, and the errors of each branch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "support/LogCapture.h"
#include "support/OfflineRunner.h"
#include "support/ProgramTestKit.h"
#include "support/ScratchDataRoot.h"

namespace {

using TestSupport::OfflineRunner;

// Steps an interpreter cycle by cycle and checks what each cycle ran, planned, reported and
// logged. The fixture ties a scratch data root, a test path generator and an OfflineRunner
// together; Load writes the program's XML under the root and loads it, Step runs a single cycle,
// and Run goes on until the program ends, pauses or reaches a cycle limit. Executed test
// statements land in the list behind TestSupport::Ran, which outlives a single test and so is
// cleared by the fixture. Paths are computed on another thread, so tests wait for that thread
// before they look at its results; WaitUntilTrue does this by polling every millisecond and gives
// up with false after 20 seconds.
bool WaitUntilTrue(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The members are built in the order of their declaration and destroyed in reverse. The runner
// takes the root and the generator's address, so it has to stay last.
class IPOCycleTest : public ::testing::Test {
protected:
    IPOCycleTest()
    {
        TestSupport::ClearRan();
        // The T and J elements of the test programs are found through this lookup, so it is set
        // before a program is loaded.
        runner.Ipo().statementLookup = &TestSupport::TestStatementLookup;
    }

    // Loads a program whose elements are given without the root.
    void Load(const std::string& body, const std::string& name = "p.xml")
    {
        root.Write("Data/Programs/" + name, "<Program>" + body + "</Program>");
        // Only the main program is loaded here. Other names are just written to disk for a Sub
        // statement to name, and the tests write them before the program that calls them. A failed
        // assertion leaves only Load, so the calling test still goes on.
        if (name == "p.xml") {
            ASSERT_TRUE(runner.Load(name)) << ::testing::PrintToString(log.Texts());
        }
    }
    static std::string Plain(const std::string& id, const std::string& extra = "")
    {
        return "<T Id=\"" + id + "\" " + extra + "/>";
    }
    // Returns a copy, so a stored result does not grow with later cycles.
    std::vector<OfflineRunner::Event> EventsOf(KVTEventType type) const
    {
        return TestSupport::EventsOfType(runner.events, type);
    }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    // With 1 each motion is planned as a path of its own. Tests of joined motions put a generator
    // of 3 in its place.
    TestSupport::TestPathGenerator generator{1};
    OfflineRunner runner{root, &generator};
};

TEST_F(IPOCycleTest, RunsAtMostTenStatementsPerCycleBeforeTheMotion)
{
    std::string body;
    for (int i = 0; i < 11; ++i) {
        body += Plain(std::to_string(i));
    }
    Load(body + "<J J1=\"10\"/>");
    runner.Ipo().Start();
    runner.Step();
    EXPECT_EQ(TestSupport::Ran().size(), 10u);
    // Finished and running computations are added so that a path that has been started but is not
    // done would also show. Zero means the first cycle did not get as far as the motion.
    EXPECT_EQ(generator.pathsComputed.load() + generator.RunningPathThreads(), 0);
    runner.Step();
    EXPECT_EQ(TestSupport::Ran().size(), 11u);
    // The second cycle runs the eleventh statement and goes on to the motion in the same cycle.
    // The path is computed on its own thread, so its list may be read only after this wait.
    ASSERT_TRUE(runner.WaitForPath());
    EXPECT_EQ(generator.paths.size(), 1u);
    // Statements 0 to 10 are the plain ones, so the motion has index 11.
    EXPECT_EQ(generator.paths[0], std::vector<int>{11});
}

TEST_F(IPOCycleTest, AStatementThatIsNotCombinableEndsTheCycle)
{
    Load(Plain("a", "Combinable=\"false\"") + Plain("b") + Plain("c"));
    runner.Ipo().Start();
    runner.Step();
    EXPECT_EQ(TestSupport::Ran(), std::vector<std::string>{"a"});
    runner.Step();
    // Both remaining statements are combinable, so the second cycle runs b and c and also reaches
    // the end of the program.
    EXPECT_EQ(TestSupport::Ran(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(runner.Ipo().GetRunState(), IPO::RunStateStopped);
    ASSERT_FALSE(EventsOf(KVTEventExecEnd).empty());
    // A program that ran to its end reports PLAN as the text of its end event.
    EXPECT_EQ(EventsOf(KVTEventExecEnd).back().text, "PLAN");
}

TEST_F(IPOCycleTest, LoopsAndBranchesFollowTheLinks)
{
    Load("<Loop Count=\"2\"/>" + Plain("x") + "<If Cond=\"false\"/>" + Plain("then") + "<Else/>" + Plain("else") +
         "<EndIf/><EndLoop/>" + Plain("end"));
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Finished);
    // The false condition skips "then" in both passes of the loop, and "end" runs once after the
    // second pass.
    EXPECT_EQ(TestSupport::Ran(), (std::vector<std::string>{"x", "else", "x", "else", "end"}));
}

// Override and velocity cap both scale the path time: 100 ms segments, 10 ms cycles.
struct OverrideCase {
    float override;
    double limit;         // mm/s, negative: off
    int cyclesToTarget;   // cycles until the joint reaches 100
    float secondSample;   // fraction of the segment after two stepping cycles
};

class IPOOverrideTest : public IPOCycleTest, public ::testing::WithParamInterface<OverrideCase> {};

// At 100 % the 100 ms segment needs ten advancing cycles of 10 ms, at 50 % twenty and at 25 %
// forty. Each expected count is one higher because the first cycle only prepares the path.
TEST_P(IPOOverrideTest, PathTimeAdvancesWithTheOverride)
{
    const OverrideCase& c = GetParam();
    Load("<J J1=\"100\"/>");
    runner.overridePercent = c.override;
    // The limit acts as a share of this maximum, so the two must be set together for the expected
    // numbers: 250 of 1000 gives 25 %.
    runner.Ipo().cartesianMaxVelocity = 1000.0;
    runner.Ipo().SetVelocityLimit(c.limit);
    ASSERT_EQ(runner.Run(), OfflineRunner::End::Finished);
    // First cycle prepares the path, the others step it; the joint rises linearly to 100.
    int reached = -1;
    // Only the first sample at the target counts, since later samples stay there. If the joint
    // never arrives, -1 remains and the comparison fails.
    for (const auto& s : runner.samples) {
        if (s.joints[0] >= 100.0f) {
            reached = s.cycle;
            break;
        }
    }
    EXPECT_EQ(reached, c.cyclesToTarget);
    // After the second stepping cycle the path time is two cycles at the effective override.
    EXPECT_FLOAT_EQ(runner.samples[2].joints[0], 100.0f * c.secondSample);
}

INSTANTIATE_TEST_SUITE_P(Overrides, IPOOverrideTest,
                         ::testing::Values(OverrideCase{100.0f, -1.0, 11, 0.1f}, OverrideCase{50.0f, -1.0, 21, 0.05f},
                                           // 250 of 1000 mm/s caps 80 % at 25 %
                                           OverrideCase{80.0f, 250.0, 41, 0.025f}));

// Zero is a real limit that stops the path time, unlike a negative value, which turns the limit
// off. The program stays running but makes no progress, so Run ends at its cycle limit of 20.
TEST_F(IPOCycleTest, VelocityLimitZeroHoldsThePath)
{
    Load("<J J1=\"100\"/>");
    runner.Ipo().SetVelocityLimit(0.0);
    EXPECT_EQ(runner.Run(20), OfflineRunner::End::CycleLimit);
    EXPECT_FLOAT_EQ(runner.samples.back().joints[0], 0.0f);
    // With the limit off the motion can reach its target, which shows that the hold was no error
    // and did not end the program.
    runner.Ipo().VelocityLimitDisable();
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Finished);
    EXPECT_FLOAT_EQ(runner.samples.back().joints[0], 100.0f);
}

TEST_F(IPOCycleTest, SmoothedMotionsShareOnePathWithinTheLookAhead)
{
    // Three motions may share a path here. Motion 2 is smoothed as well, so it is the look-ahead
    // and not a missing Smooth that puts motion 3 into a second path.
    TestSupport::TestPathGenerator three(3);
    runner.Ipo().pathGenerator = &three;
    Load("<J J1=\"10\" Smooth=\"20\"/><J J1=\"20\" Smooth=\"20\"/><J J1=\"30\" Smooth=\"20\"/><J J1=\"40\"/>" +
         Plain("end"));
    ASSERT_EQ(runner.Run(), OfflineRunner::End::Finished);
    ASSERT_TRUE(runner.WaitForPath());
    EXPECT_EQ(three.paths, (std::vector<std::vector<int>>{{0, 1, 2}, {3}}));
    EXPECT_FLOAT_EQ(runner.samples.back().joints[0], 40.0f);
    // Every statement of the path was reported as it was reached.
    std::vector<int> reported;
    for (const auto& e : EventsOf(KVTEventExecAck)) {
        reported.push_back(e.command);
    }
    // Joining motions into one path must not swallow their reports: 0, 1 and 2 are still reported
    // one by one, then 3 and the plain statement 4.
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2, 3, 4}));
    // The local generator is destroyed at the end of this test while the runner lives on, so the
    // pointer goes back to the fixture's generator.
    runner.Ipo().pathGenerator = &generator;
}

TEST_F(IPOCycleTest, ARestartDuringAComputationNeverWaitsForItAndPlansTheNewPathNextCycle)
{
    Load("<J J1=\"10\"/><J J1=\"20\"/>");
    std::mutex gate;
    // The gate is closed before the callback is installed, so the first computation is sure to
    // block on it.
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<int> entered{0};
    generator.onCompute = [&] {
        // fetch_add returns the old value, so only the first computation sees 0 and waits at the
        // gate. Later ones pass straight through.
        if (entered.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> held(gate);  // the first computation takes as long as the test wants
        }
    };
    runner.Ipo().Start();
    runner.Step();
    // The computation must be inside the callback before the restart. Otherwise the stop could
    // come before there is anything running to interrupt.
    ASSERT_TRUE(WaitUntilTrue([&] { return entered.load() == 1; }));
    runner.Ipo().Stop(IPO::StopUser, "");
    runner.Ipo().Start();
    // The cycle sets up the new path only when no computation runs: it asks the running one to give
    // up and goes on at once. Waiting for the mutex here would wait for the gate.
    runner.Step();
    runner.Step();
    // One thread still runs and only one computation was ever entered, so the restart has neither
    // started a second one beside it nor waited for the first.
    EXPECT_EQ(generator.RunningPathThreads(), 1);
    EXPECT_TRUE(generator.waiting.load());
    EXPECT_EQ(entered.load(), 1);
    // Opening the gate lets the old computation end, and a following cycle can then set up the new
    // path.
    closed.unlock();
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Finished);
    ASSERT_TRUE(runner.WaitForPath());
    EXPECT_FLOAT_EQ(runner.samples.back().joints[0], 20.0f);
    ASSERT_GE(generator.paths.size(), 2u);
    // The last path is that of the second motion. At least two paths are asked for, not an exact
    // number, because the interrupted one may or may not be listed.
    EXPECT_EQ(generator.paths.back(), std::vector<int>{1});
    // The callback holds references to locals of this test, so it is removed before they go out of
    // scope.
    generator.onCompute = nullptr;
}

// The first motion's condition holds from the start, so its path to 50 is given up and the program
// goes on with the second. Only the final position of 10 is checked.
TEST_F(IPOCycleTest, AnAbortConditionLeavesThePathAtOnce)
{
    Load("<J J1=\"50\" Abort=\"true\"/><J J1=\"10\"/>");
    ASSERT_EQ(runner.Run(), OfflineRunner::End::Finished);
    ASSERT_TRUE(runner.WaitForPath());
    EXPECT_FLOAT_EQ(runner.samples.back().joints[0], 10.0f);
}

TEST_F(IPOCycleTest, RepeatModeStretchesAShortPassToHalfASecond)
{
    // The statement (not combinable, as a wait) stays 19 cycles and finishes in the 20th, 190 ms
    // after the start.
    Load(Plain("a", "Cycles=\"19\" Combinable=\"false\""));
    IPO& ipo = runner.Ipo();
    ipo.replayMode.store(IPO::ReplayRepeat);
    ipo.Start();
    for (int i = 0; i < 20; ++i) {
        runner.Step();
    }
    EXPECT_EQ(TestSupport::Ran().size(), 1u);
    // The pass took 190 ms, so 500 - 190 = 310 ms are left to wait, which is 31 cycles of 10 ms.
    EXPECT_EQ(ipo.restartWaitMs.load(), 310);
    EXPECT_EQ(ipo.GetLastProgramDuration(), std::chrono::milliseconds(190));
    EXPECT_TRUE(log.Contains("IPO: Program done, restarting"));
    // 31 waiting cycles, then the second pass runs its 20 cycles.
    for (int i = 0; i < 31; ++i) {
        runner.Step();
    }
    EXPECT_EQ(ipo.restartWaitMs.load(), 0);
    // The statement is listed when it finishes, not when it begins, so after 19 cycles of the
    // second pass there is still one entry. The 20th cycle adds the second.
    for (int i = 0; i < 19; ++i) {
        runner.Step();
    }
    EXPECT_EQ(TestSupport::Ran().size(), 1u);
    runner.Step();
    EXPECT_EQ(TestSupport::Ran().size(), 2u);
    EXPECT_EQ(ipo.GetRunState(), IPO::RunStateRunning);
}

TEST_F(IPOCycleTest, SingleStepPausesAfterEveryStatement)
{
    Load(Plain("a") + Plain("b") + Plain("c"));
    runner.Ipo().replayMode.store(IPO::ReplaySingleStep);
    // Each further Run resumes behind the statement that caused the pause. After the last
    // statement the program ends instead of pausing, so three statements give two pauses.
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Paused);
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Paused);
    EXPECT_EQ(TestSupport::Ran(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Finished);
    EXPECT_EQ(TestSupport::Ran().size(), 3u);
    const auto pauses = EventsOf(KVTEventExecPause);
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(pauses[0].text, "");
    // The pause names the statement that comes next, index 1, and not the one that has just run.
    EXPECT_EQ(pauses[0].command, 1);
    EXPECT_EQ(EventsOf(KVTEventExecEnd).back().text, "PLAN");
}

TEST_F(IPOCycleTest, SingleStepPlansEveryMotionAlone)
{
    TestSupport::TestPathGenerator three(3);
    runner.Ipo().pathGenerator = &three;
    Load("<J J1=\"10\" Smooth=\"20\"/><J J1=\"20\"/>");
    runner.Ipo().replayMode.store(IPO::ReplaySingleStep);
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Paused);
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Finished);
    ASSERT_TRUE(runner.WaitForPath());
    // With a look-ahead of 3 the smoothed first motion could be joined with the second.
    // Single-step mode overrules that, because it has to pause between them.
    EXPECT_EQ(three.paths, (std::vector<std::vector<int>>{{0}, {1}}));
    EXPECT_FLOAT_EQ(runner.samples.back().joints[0], 20.0f);
    runner.Ipo().pathGenerator = &generator;
}

TEST_F(IPOCycleTest, SubProgramsReturnBehindTheirCall)
{
    Load(Plain("c") + "<J J1=\"5\"/>", "s.xml");
    Load(Plain("a") + "<Sub File=\"s.xml\"/>" + Plain("b") + "<Sub File=\"s.xml\"/>");
    ASSERT_EQ(runner.Run(), OfflineRunner::End::Finished);
    EXPECT_EQ(TestSupport::Ran(), (std::vector<std::string>{"a", "c", "b", "c"}));
    // The return index is fixed when the call is made. The first call has index 1 and returns to
    // 2; the second is the last statement and so carries -2, which ends the main program when the
    // sub-program is done.
    EXPECT_EQ(log.Count("IPO - changing to program 1, from 0, 2"), 1);
    EXPECT_EQ(log.Count("IPO - changing to program 1, from 0, -2"), 1);
    EXPECT_FLOAT_EQ(runner.samples.back().joints[0], 5.0f);
    bool reportedInSub = false;
    for (const auto& e : EventsOf(KVTEventExecAck)) {
        // The motion is statement 1 of program 1, so its report must carry the index of the
        // sub-program and not that of the main program.
        reportedInSub = reportedInSub || (e.program == 1 && e.command == 1);
    }
    EXPECT_TRUE(reportedInSub);
}

// A return from a sub-program pauses once, like any finished statement, not twice.
TEST_F(IPOCycleTest, SingleStepPausesOnceOnAReturn)
{
    Load(Plain("c"), "s.xml");
    Load("<Sub File=\"s.xml\"/>" + Plain("b"));
    runner.Ipo().replayMode.store(IPO::ReplaySingleStep);
    runner.Ipo().Start();
    runner.Step();  // the call: no pause
    EXPECT_EQ(runner.Ipo().activeProgram.load(), 1);
    runner.Step();  // c ends the sub-program: back at b of the main program, paused
    EXPECT_EQ(runner.Ipo().GetRunState(), IPO::RunStatePaused);
    EXPECT_EQ(runner.Ipo().activeProgram.load(), 0);
    // The return has already moved on to b, index 1, but b has not run yet.
    EXPECT_EQ(runner.Ipo().currentCommand.load(), 1);
    EXPECT_EQ(EventsOf(KVTEventExecPause).size(), 1u);
    EXPECT_EQ(log.Count("IPO:    Pausing Program"), 1);
}

// When c ends s2, the call in s1 was its last statement, and the call of s1 was the last of the
// main program. All three levels therefore end in the same cycle, and repeat mode sets the
// position back to program 0, statement 0. The few statements stay below the ten that a cycle may
// run.
TEST_F(IPOCycleTest, CallsThatEndTheirCallerUnwindInOneCycle)
{
    Load(Plain("c"), "s2.xml");
    Load(Plain("b") + "<Sub File=\"s2.xml\"/>", "s1.xml");
    Load(Plain("a") + "<Sub File=\"s1.xml\"/>");
    runner.Ipo().replayMode.store(IPO::ReplayRepeat);
    runner.Ipo().Start();
    runner.Step();
    EXPECT_EQ(TestSupport::Ran(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(runner.Ipo().activeProgram.load(), 0);
    EXPECT_EQ(runner.Ipo().currentCommand.load(), 0);
    EXPECT_TRUE(log.Contains("IPO: Program done, restarting"));
}

// Whatever a statement throws is an error: event 13, the error state with reason 8, nothing escapes.
struct ThrowCase {
    // The part before the colon selects the kind of exception the test statement throws, the rest
    // is its value or text.
    const char* what;
    const char* text;
};

class IPOStatementErrorTest : public IPOCycleTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(IPOStatementErrorTest, StopsOrPausesWithTheErrorText)
{
    const ThrowCase& c = GetParam();
    // State 1 ends the program on an error and state 0 pauses it. The event, the stop reason and
    // the error callback have to be the same in both.
    for (int defaultState : {1, 0}) {
        // Both passes share one runner, so events and the call count are reset for the second pass
        // to be counted alone.
        runner.events.clear();
        runner.errorCalls = 0;
        Load(Plain("a") + Plain("b", std::string("Throw=\"") + c.what + "\"") + Plain("c"));
        runner.Ipo().programDefaultState.store(defaultState);
        const OfflineRunner::End end = runner.Run(5);
        EXPECT_EQ(end, defaultState != 0 ? OfflineRunner::End::Finished : OfflineRunner::End::Paused);
        const auto errors = EventsOf(KVTEventExecError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, c.text);
        EXPECT_EQ(errors[0].command, 1);
        EXPECT_EQ(runner.Ipo().lastStopReason.load(), IPO::StopException);
        EXPECT_EQ(runner.errorCalls, 1);
        EXPECT_TRUE(log.Contains(c.text));
        // The pass with state 0 ends paused, so the program is stopped here explicitly.
        runner.Ipo().Stop(IPO::StopUser, "");
    }
}

// A known number such as 61 gets its own text and an unknown one is reported by its value. Thrown
// texts and standard exceptions keep their message behind the same prefix.
INSTANTIATE_TEST_SUITE_P(Throws, IPOStatementErrorTest,
                         ::testing::Values(ThrowCase{"int:99", "IPO ERROR: unknown error 99"},
                                           ThrowCase{"int:61", "IPO ERROR: Variable not found"},
                                           ThrowCase{"text:bad pick", "IPO ERROR: bad pick"},
                                           ThrowCase{"std:no var", "IPO ERROR: no var"}));

// The generator refuses the target -999. An error code from planning is reported as an error of
// statement 3 with the exception reason, unlike a failed path thread, which has a reason of its
// own in the next test.
TEST_F(IPOCycleTest, PathErrorCodesNameTheStatement)
{
    Load(Plain("a") + Plain("b") + Plain("c") + "<J J1=\"-999\"/>");
    EXPECT_EQ(runner.Run(), OfflineRunner::End::Finished);
    const auto errors = EventsOf(KVTEventExecError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "PathGen Error in command 3: Out of Reach");
    EXPECT_EQ(errors[0].command, 3);
    EXPECT_EQ(runner.Ipo().lastStopReason.load(), IPO::StopException);
}

TEST_F(IPOCycleTest, AFailedPathThreadStopsWithReasonSeven)
{
    Load("<J J1=\"10\"/>");
    runner.Ipo().Start();
    runner.Step();
    ASSERT_TRUE(runner.WaitForPath());
    // The failure is set after the computation has finished, so the next cycle finds this value
    // and not one from the thread.
    generator.status.store(-1);
    runner.Step();
    EXPECT_EQ(runner.Ipo().GetRunState(), IPO::RunStateStopped);
    EXPECT_EQ(runner.Ipo().lastStopReason.load(), IPO::StopPathGeneration);
    // The interpreter takes the failure and clears it, so it is not met again at the next start.
    EXPECT_EQ(generator.status.load(), 0);
}

TEST_F(IPOCycleTest, LogicInterpreterRunsMotionsItselfAndReportsCartesianOnes)
{
    TestSupport::ScratchDataRoot logicRoot;
    // This interpreter gets no path generator, and it uses a data root and a lookup of its own,
    // independent of the fixture's runner.
    OfflineRunner logic(logicRoot, nullptr, IPO::IpoTypeLogic);
    logic.Ipo().statementLookup = &TestSupport::TestStatementLookup;
    logicRoot.Write("Data/Programs/l.xml", "<Program><T Id=\"x\"/><T Id=\"y\" Throw=\"int:7\"/></Program>");
    ASSERT_TRUE(logic.Load("l.xml"));
    EXPECT_EQ(logic.Run(), OfflineRunner::End::Finished);
    // The error and the end are the only events, so this type does not report the statements it
    // reaches, as the motion interpreter does.
    ASSERT_EQ(logic.events.size(), 2u);
    EXPECT_EQ(logic.events[0].type, KVTEventExecError);
    EXPECT_EQ(logic.events[0].text, "IPO ERROR: unknown error 7");
    EXPECT_EQ(logic.events[1].type, KVTEventExecEnd);
}

TEST_F(IPOCycleTest, NothingHappensWhileTheProgramListIsBusy)
{
    Load(Plain("a"));
    runner.Ipo().Start();
    {
        // The cycle runs on this same thread. It may only try the lock and skip its work when that
        // fails; waiting for it would block the test for good.
        std::lock_guard<std::mutex> busy(runner.Ipo().programsMutex);
        runner.Step();
    }
    EXPECT_TRUE(TestSupport::Ran().empty());
    runner.Step();
    EXPECT_EQ(TestSupport::Ran().size(), 1u);
}

} // namespace

namespace {

// The path time step: truncated toward zero; an override that is not finite or absurdly large
// never reaches an undefined conversion.
TEST(IPOPathTime, StepIsTruncatedAndBounded)
{
    EXPECT_EQ(IPO::PathTimeStepUs(50.0f, 10), 5000);
    // The float nearest to 33.3 lies slightly below it, so the product is just under 3330 and
    // truncation gives 3329.
    EXPECT_EQ(IPO::PathTimeStepUs(33.3f, 10), 3329);
    EXPECT_EQ(IPO::PathTimeStepUs(0.0f, 10), 0);
    // A value that is not finite gives a step of zero, so the path stands still. A finite but huge
    // one is held at the largest int instead.
    EXPECT_EQ(IPO::PathTimeStepUs(std::numeric_limits<float>::quiet_NaN(), 10), 0);
    EXPECT_EQ(IPO::PathTimeStepUs(std::numeric_limits<float>::infinity(), 10), 0);
    EXPECT_EQ(IPO::PathTimeStepUs(1e30f, 10), std::numeric_limits<int>::max());
}

} // namespace
