// If, Loop, Wait, Pause, Stop, Sub and Comment: visit orders under a stepping driver, wait counts, reading.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "motion/IPO.h"
#include "motion/PathGenerator.h"
#include "programs/CommandComment.h"
#include "programs/CommandIf.h"
#include "programs/CommandLoop.h"
#include "programs/CommandMathFunction.h"
#include "programs/CommandPause.h"
#include "programs/CommandStop.h"
#include "programs/CommandSub.h"
#include "programs/CommandWait.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementDriver.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"

using TestSupport::EventRecorder;
using TestSupport::ReadStatement;
using TestSupport::StatementDriver;

namespace {

// Builds small programs as a list of statements in the driver and checks in which order they are
// visited. Links are indices into that list, so the order of the Add calls in a test fixes the
// numbers that its links and expected visits use.
class FlowStatementsTest : public ::testing::Test {
protected:
    // Appends a statement with its links (successor, successor2, successor3) as the loader sets them.
    template <class T>
    std::shared_ptr<T> Add(const std::string& xml, int successor, int successor2 = -2, int successor3 = -2)
    {
        // The statement gets its memory while it is read; conditions and calculations look up
        // their variables there when the program runs.
        auto statement = ReadStatement<T>(xml, &memory, true);
        EXPECT_TRUE(statement->readOk) << xml;
        statement->successor = successor;
        statement->successor2 = successor2;
        statement->successor3 = successor3;
        // The driver and the caller share the statement, so a test can still inspect the returned
        // pointer after adding it.
        driver.program.push_back(statement);
        return statement;
    }

    // A filler step: a Comment does nothing but return its successor, which makes it a marker for
    // the path taken.
    std::shared_ptr<CommandComment> Comment(int successor)
    {
        return Add<CommandComment>(R"(<Comment Descr="step"/>)", successor);
    }

    TestSupport::LogCapture log;
    Programs::ProgramMemory memory;
    // Declared last and so destroyed first, which means the statements go before the memory they
    // were given.
    StatementDriver driver;
};

// ---- If ----

struct IfCase {
    const char* condition;
    // Indices into driver.program in the order they were run, including repeated visits.
    std::vector<int> visits;
};

TEST_F(FlowStatementsTest, IfVisitsItsBranchThenItselfThenWhatFollows)
{
    // If, Comment, Comment, Else, Comment, EndIf, Stop
    const IfCase cases[] = {{"true", {0, 1, 2, 0, 4}}, {"false", {0, 3, 0, 4}}};
    for (const IfCase& c : cases) {
        driver.program.clear();
        // The links lead to 4 after the block, 1 for the true branch and 3 for the false one. Else
        // and EndIf produce no statement, so the five entries are If 0, Comments 1 to 3 and Stop
        // 4.
        Add<CommandIf>(std::string("<If Condition=\"") + c.condition + "\"/>", 4, 1, 3);
        Comment(2);
        // The last statement of a branch leads back to the If, not past it. On this second visit
        // the If takes successor, giving 0, 1, 2, 0, 4 for a true condition.
        Comment(0);
        Comment(0);
        Add<CommandStop>("<Stop/>", -2);
        ASSERT_TRUE(driver.Run());
        EXPECT_EQ(driver.visits, c.visits) << c.condition;
        // The true case makes five visits in this one cycle.
        EXPECT_EQ(driver.cycles, 1) << "combinable statements share one cycle";
    }
}

TEST_F(FlowStatementsTest, IfWithoutElseAndAFalseConditionContinuesAfterEndIf)
{
    // If, Comment, EndIf, Stop: successor3 is the If itself
    Add<CommandIf>(R"(<If Condition="false"/>)", 2, 1, 0);
    Comment(0);
    Add<CommandStop>("<Stop/>", -2);
    ASSERT_TRUE(driver.Run());
    // The If is visited twice in a row: the false condition sends it to successor3, which is
    // itself, and the second visit leaves through successor.
    EXPECT_EQ(driver.visits, (std::vector<int>{0, 0, 2}));
}

TEST_F(FlowStatementsTest, IfConditionReadsTheProgramVariables)
{
    memory.SetVariableSingle("count", 5, true);
    Add<CommandIf>(R"(<If Condition="count > 3"/>)", 2, 1, 0);
    Comment(0);
    Add<CommandStop>("<Stop/>", -2);
    ASSERT_TRUE(driver.Run());
    // 5 > 3 holds, so the branch at 1 runs before the If is visited again and left.
    EXPECT_EQ(driver.visits, (std::vector<int>{0, 1, 0, 2}));
}

// ---- Loop ----

struct LoopCase {
    const char* xml;
    std::vector<int> visits;
};

TEST_F(FlowStatementsTest, LoopRunsItsBodyTimesOrUntilItsCondition)
{
    // Loop, Comment, EndLoop, Stop
    const LoopCase cases[] = {
        {R"(<Loop Mode="Count" Times="3"/>)", {0, 1, 0, 1, 0, 1, 0, 2}},
        {R"(<Loop Mode="Count" Times="0"/>)", {0, 2}},
        {R"(<Loop Mode="DIn" Condition="true"/>)", {0, 2}},
    };
    // The loop is visited once more than its body, since it decides before every pass: three
    // passes give four visits. Times 0 skips the body. The condition says when to stop, not when
    // to go on, so "true" also leaves at once.
    for (const LoopCase& c : cases) {
        driver.program.clear();
        Add<CommandLoop>(c.xml, 2, 1);
        Comment(0);
        Add<CommandStop>("<Stop/>", -2);
        ASSERT_TRUE(driver.Run()) << c.xml;
        EXPECT_EQ(driver.visits, c.visits) << c.xml;
    }
}

TEST_F(FlowStatementsTest, ConditionalLoopTestsBeforeEveryPass)
{
    // Loop until n >= 2, body: n := n + 1
    memory.SetVariableSingle("n", 0, true);
    Add<CommandLoop>(R"(<Loop Mode="DIn" Condition="n >= 2"/>)", 2, 1);
    Add<CommandMathFunction>(R"(<MathOperator Function="add" FirstOperand="n" SecondOperand="1"/>)", 0);
    Add<CommandStop>("<Stop/>", -2);
    ASSERT_TRUE(driver.Run());
    // n is 0 and then 1 at the first two tests, so the body runs. At the third test n is 2 and the
    // loop is left. The sum goes back into the first operand, which is what moves n on.
    EXPECT_EQ(driver.visits, (std::vector<int>{0, 1, 0, 1, 0, 2}));
    EXPECT_DOUBLE_EQ(memory.GetVariable("n").value, 2.0);
}

TEST_F(FlowStatementsTest, AnInnerLoopCountsAfreshOnEveryEntry)
{
    // Loop 2 { Loop 2 { n := n + 1 } } Stop
    memory.SetVariableSingle("n", 0, true);
    // The outer loop enters the inner one at 1, and the inner one returns to 0 when it is done.
    // Each of the two outer passes must run the inner body twice, so n reaches 4; an inner counter
    // that kept its old value would give less.
    Add<CommandLoop>(R"(<Loop Mode="Count" Times="2"/>)", 3, 1);
    Add<CommandLoop>(R"(<Loop Mode="Count" Times="2"/>)", 0, 2);
    Add<CommandMathFunction>(R"(<MathOperator Function="add" FirstOperand="n" SecondOperand="1"/>)", 1);
    Add<CommandStop>("<Stop/>", -2);
    ASSERT_TRUE(driver.Run());
    EXPECT_DOUBLE_EQ(memory.GetVariable("n").value, 4.0);
    // A restart counts from 0 again.
    ASSERT_TRUE(driver.Run());
    // The memory is kept between runs, so the second run adds another 4 to the 4 already there.
    EXPECT_DOUBLE_EQ(memory.GetVariable("n").value, 8.0);
}

TEST_F(FlowStatementsTest, LoopReadingRefusesBadModesAndCounts)
{
    // A missing Times is handled as -1 and so is refused like any negative count. Mode names are
    // case sensitive: "count" is unknown.
    struct Case {
        const char* xml;
        const char* text;
    };
    const Case cases[] = {
        {R"(<Loop Nr="5" Mode="Count"/>)", "   Nr. 5: ERROR Loop counting: -1 iterations"},
        {R"(<Loop Nr="5" Mode="Count" Times="-4"/>)", "   Nr. 5: ERROR Loop counting: -4 iterations"},
        {R"(<Loop Nr="6" Mode="count" Times="2"/>)", "   Nr. 6: ERROR unknown loop mode: count"},
        {R"(<Loop Nr="7" Mode="DIn"/>)", "Could not read CommandLoop, incomplete arguments"},
        {R"(<Loop Nr="7" Times="2"/>)", "Could not read CommandLoop, incomplete arguments"},
    };
    for (const Case& c : cases) {
        // Without clearing, a text logged by an earlier row could satisfy the check for this one.
        log.Clear();
        EXPECT_FALSE(ReadStatement<CommandLoop>(c.xml, nullptr, true)->readOk) << c.xml;
        EXPECT_TRUE(log.Contains(c.text)) << c.xml;
    }
    // Loop lines are logged even when quiet.
    auto loop = ReadStatement<CommandLoop>(R"(<Loop Nr="8" Mode="Count" Times="3"/>)", nullptr, true);
    EXPECT_TRUE(log.Contains("   Nr. 8: Loop counting: 3 iterations"));
    EXPECT_EQ(loop->ToString(), "Command Loop counting to 3 - Pre: -42 - Succ: -2 -2 -2");
    auto conditional = ReadStatement<CommandLoop>(R"(<Loop Nr="9" Mode="DIn" Condition="din1"/>)", nullptr, true);
    EXPECT_TRUE(log.Contains("   Nr. 9: Loop conditional: din1"));
    EXPECT_EQ(conditional->ToString(), "Command Loop condition din1 - Pre: -42 - Succ: -2 -2 -2");
}

// ---- Wait ----

struct WaitCase {
    const char* seconds;  // null: no attribute
    int cycleMs;
    int waitMs;
    // The expected number is the wait divided by the cycle, rounded down, plus one: 50 / 10 + 1 =
    // 6 and 1500 / 4 + 1 = 376. A zero or negative wait still takes one call.
    int calls;
};

TEST_F(FlowStatementsTest, TimedWaitTakesFloorOfWaitOverCyclePlusOneCalls)
{
    // 0.7 as a float is slightly below 0.7, so times 1000 it is just under 700 and truncates to
    // 699. That makes 69 + 1 = 70 calls, where 700 would give 71. In the same way 0.0015 becomes 1
    // ms.
    const WaitCase cases[] = {
        {"0.05", 10, 50, 6},
        {"2", 10, 2000, 201},
        {nullptr, 10, 0, 1},
        {"0.7", 10, 699, 70},  // 0.7 read in single precision, the product truncated
        {"1.5", 4, 1500, 376},
        {"0.0015", 1, 1, 2},
        {"-3", 10, -3000, 1},
    };
    for (const WaitCase& c : cases) {
        const std::string xml = c.seconds == nullptr ? std::string(R"(<Wait Nr="3" Type="Time"/>)")
                                                     : std::string("<Wait Nr=\"3\" Type=\"Time\" Seconds=\"") +
                                                           c.seconds + "\"/>";
        log.Clear();
        driver.program.clear();
        driver.cycleMs = c.cycleMs;
        auto wait = Add<CommandWait>(xml, 1);
        Add<CommandStop>("<Stop/>", -2);
        EXPECT_EQ(wait->waitMs, c.waitMs) << xml;
        ASSERT_TRUE(driver.Run(100000)) << xml;
        // The final visit is the Stop, so it does not count as a wait call.
        const int waitCalls = static_cast<int>(driver.visits.size()) - 1;
        EXPECT_EQ(waitCalls, c.calls) << xml;
        EXPECT_EQ(driver.cycles, c.calls + 1) << xml << ": Wait is not combinable, Stop runs in the next cycle";
    }
}

TEST_F(FlowStatementsTest, WaitSecondsAreClampedSoMillisecondsFit)
{
    struct Case {
        const char* seconds;
        int waitMs;
    };
    // A 32-bit int ends at 2147483647, so 2147483 is the largest number of whole seconds that fits
    // as milliseconds. One second more is already clamped, and the lower limit mirrors the upper
    // one.
    const Case cases[] = {
        {"2147483", 2147483000},
        {"2147484", 2147483000},
        {"99999999999", 2147483000},
        {"1e30", 2147483000},
        {"-5000000", -2147483000},
    };
    for (const Case& c : cases) {
        log.Clear();
        auto wait = ReadStatement<CommandWait>(std::string("<Wait Nr=\"4\" Type=\"Time\" Seconds=\"") + c.seconds +
                                               "\"/>");
        // A value that is too large is clamped, not refused, so the statement stays usable.
        ASSERT_TRUE(wait->readOk) << c.seconds;
        EXPECT_EQ(wait->waitMs, c.waitMs) << c.seconds;
        EXPECT_TRUE(log.Contains("   Nr. 4: Wait " + std::to_string(c.waitMs) + " ms")) << c.seconds;
    }
}

TEST_F(FlowStatementsTest, AWaitNearTheLimitEndsInsteadOfWrapping)
{
    CommandWait wait(INT32_MAX);
    wait.successor = 5;
    DataTypes::RobotState state;
    EXPECT_EQ(wait.Interpolate(10, 100, &state), -1);
    // 5 ms below the int limit, one more cycle of 10 ms would overflow the counter. The wait has
    // to end and return its successor instead of turning negative and running on.
    wait.elapsedMs = INT32_MAX - 5;
    EXPECT_EQ(wait.Interpolate(10, 100, &state), 5);
    // Ending the wait also makes it ready for a new entry, as happens inside a loop.
    EXPECT_TRUE(wait.firstEntry);
}

TEST_F(FlowStatementsTest, ConditionalWaitEndsInTheCycleItsConditionHolds)
{
    // The variable has to exist before the first evaluation, because a condition with an unknown
    // name throws instead of counting as false.
    memory.SetVariableSingle("go", 0, true);
    auto wait = ReadStatement<CommandWait>(R"(<Wait Nr="2" Type="Conditional" Condition="go = 1"/>)", &memory);
    ASSERT_TRUE(wait->readOk);
    EXPECT_TRUE(log.Contains("   Nr. 2: Wait conditional: go = 1"));
    wait->successor = 8;
    DataTypes::RobotState state;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(wait->Interpolate(10, 100, &state), -1);
    }
    // The time is counted for a conditional wait too: three calls of 10 ms make 30. When the
    // condition holds, the same call returns the successor and sets the counter back to 0.
    EXPECT_EQ(wait->elapsedMs, 30);
    memory.SetVariableSingle("go", 1, true);
    EXPECT_EQ(wait->Interpolate(10, 100, &state), 8);
    EXPECT_EQ(wait->elapsedMs, 0);
}

TEST_F(FlowStatementsTest, WaitReadingRefusesUnknownTypes)
{
    // Seconds alone is not enough without a Type, "time" fails because the type is case sensitive,
    // and a conditional wait needs its condition.
    const char* refused[] = {R"(<Wait Seconds="2"/>)", R"(<Wait Type="time" Seconds="2"/>)",
                             R"(<Wait Type="Conditional"/>)"};
    for (const char* xml : refused) {
        log.Clear();
        EXPECT_FALSE(ReadStatement<CommandWait>(xml)->readOk) << xml;
        EXPECT_TRUE(log.Contains("Could not read CommandWait, incomplete arguments")) << xml;
    }
    EXPECT_FALSE(CommandWait().IsCombinable());
}

// ---- Pause, Stop, Sub, Comment ----

class StillGenerator : public PathGenerator {
public:
    StillGenerator() : PathGenerator(1) {}
    // The wait belongs in this destructor and not only in the base class: once it has finished,
    // the overrides below no longer exist for a path thread that might still be running.
    ~StillGenerator() override { WaitForPathThreads(std::chrono::milliseconds(1000)); }
    int ComputePath() override { return 0; }
    int GetJointPosition(std::int64_t, float*, int*) override { return 0; }
    void InitVelAcc(float*, float*, float*, double, double, double, double, double, double) override {}
    void Init(bool, int, bool) override {}
    void SetFirstCmd(std::shared_ptr<Command>, DataTypes::RobotState*, int, int) override {}
};

TEST_F(FlowStatementsTest, PausePausesItsInterpreterAndContinuesAfterItself)
{
    StillGenerator generator;  // outlives the interpreter, which waits for its path threads when it goes
    IPO ipo(IPO::IpoTypeMotion);
    ipo.pathGenerator = &generator;
    ipo.eventCallback = &EventRecorder::Record;
    // Both flags are set by hand so that the Pause has something to clear.
    generator.pathReady = true;
    ipo.flagRunning = true;
    // The recorder is used through static functions, so its events are shared and have to be
    // cleared before the part under test.
    EventRecorder::Clear();

    auto pause = ReadStatement<CommandPause>(R"(<Pause Nr="6"/>)");
    EXPECT_TRUE(log.Contains("   Nr. 6: Pause"));
    EXPECT_FALSE(pause->IsCombinable());
    pause->context = &ipo;
    pause->successor = 4;
    // The successor is returned although the interpreter is now paused, so a later resume goes on
    // behind the Pause instead of pausing again.
    EXPECT_EQ(pause->Interpolate(10, 100, nullptr), 4);
    EXPECT_FALSE(generator.pathReady.load());
    EXPECT_FALSE(ipo.flagRunning.load());
    EXPECT_EQ(ipo.lastStopReason.load(), IPO::StopProgram);
    std::vector<std::string> pauseEvents;
    for (const TestSupport::IpoEvent& e : TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecPause)) {
        pauseEvents.push_back(e.text);
    }
    EXPECT_EQ(pauseEvents, (std::vector<std::string>{"PROGRAM"}));

    CommandPause alone;  // without an interpreter it only continues
    alone.successor = 2;
    EXPECT_EQ(alone.Interpolate(10, 100, nullptr), 2);
}

TEST_F(FlowStatementsTest, StopEndsTheProgramAndTheCycle)
{
    auto stop = ReadStatement<CommandStop>(R"(<Stop Nr="9"/>)");
    EXPECT_TRUE(log.Contains("   Nr. 9: Stop"));
    stop->successor = 3;
    // The successor of 3 is ignored. The result -2 equals the default of an unset link, so a
    // Comment without a successor returns the same value as a Stop.
    EXPECT_EQ(stop->Interpolate(10, 100, nullptr), -2);
    EXPECT_FALSE(stop->IsCombinable());
}

TEST_F(FlowStatementsTest, SubCallsItsProgramByIndex)
{
    auto sub = ReadStatement<CommandSub>(R"(<Sub Nr="3" File="cells\left\pick.xml"/>)");
    ASSERT_TRUE(sub->readOk);
    // Backslashes in the file name are turned into forward slashes on reading, so the log, the
    // path and ToString all show the same form.
    EXPECT_EQ(sub->fileName, "cells/left/pick.xml");
    EXPECT_TRUE(log.Contains("   Nr. 3: Sub file cells/left/pick.xml"));
    EXPECT_THROW(sub->Interpolate(10, 100, nullptr), std::runtime_error);  // not loaded yet

    sub->programIndex = 2;
    // Index 2 gives -12. Being negative and neither -1 nor -2, the result cannot be confused with
    // a link, a statement still running or the end of the program.
    EXPECT_EQ(sub->Interpolate(10, 100, nullptr), -12);
    EXPECT_TRUE(log.Contains("Subprog nr 2: cells/left/pick.xml"));
    EXPECT_EQ(sub->ToString(), "Command Sub cells/left/pick.xml - Pre: -42 - Succ: -2 -2 -2");

    std::string path;
    ASSERT_TRUE(sub->ProgramPath("/data/", &path));
    EXPECT_EQ(path, "/data/Data/Programs/cells/left/pick.xml");
}

TEST_F(FlowStatementsTest, SubFileNamesStayBelowTheProgramFolder)
{
    // Parent steps and absolute paths are refused with either kind of slash. "a/../../b.xml" goes
    // down one folder and up two, ending above the start, so looking at the beginning of the name
    // alone would miss it.
    const char* refused[] = {"../robot.xml", "..\\..\\etc\\passwd", "/etc/passwd", "\\abs.xml", "a/../../b.xml", ""};
    for (const char* file : refused) {
        log.Clear();
        auto sub = ReadStatement<CommandSub>(std::string("<Sub File=\"") + file + "\"/>");
        EXPECT_FALSE(sub->readOk) << file;
        EXPECT_FALSE(log.ErrorTexts().empty()) << file;
    }
    log.Clear();
    // A missing File attribute is refused like an empty one.
    EXPECT_FALSE(ReadStatement<CommandSub>("<Sub Nr=\"1\"/>")->readOk);
    EXPECT_TRUE(log.Contains("Could not read CommandSub, incomplete arguments"));
}

TEST_F(FlowStatementsTest, CommentIsNeverRefused)
{
    auto plain = ReadStatement<CommandComment>(R"(<Comment Nr="2" Descr="pick the part"/>)");
    EXPECT_TRUE(plain->readOk);
    EXPECT_TRUE(log.Contains("   Nr. 2: Comment pick the part"));

    log.Clear();
    auto bare = ReadStatement<CommandComment>(R"(<Comment Nr="4"/>)", nullptr, true);
    EXPECT_TRUE(bare->readOk);
    // The missing text is logged as an error, but readOk stays true, so a bare comment does not
    // keep a program from being used. The error is logged even though reading was asked to be
    // quiet.
    EXPECT_EQ(log.ErrorTexts(), (std::vector<std::string>{"Could not read CommandComment, incomplete arguments"}));
    EXPECT_TRUE(log.Contains("  Nr. 4: Comment"));
    bare->successor = 6;
    EXPECT_EQ(bare->Interpolate(10, 100, nullptr), 6);
}

TEST_F(FlowStatementsTest, IfReadingNeedsACondition)
{
    auto bad = ReadStatement<CommandIf>(R"(<If Nr="1"/>)");
    // A missing condition does not surface as an exception from ReadStatement; readOk is what the
    // caller has to check.
    EXPECT_FALSE(bad->readOk);
    EXPECT_TRUE(log.Contains("Could not read CommandIf, incomplete arguments"));
    auto good = ReadStatement<CommandIf>(R"(<If Nr="2" Condition="din3 and dout4"/>)");
    EXPECT_TRUE(log.Contains("   Nr. 2: If Condition din3 and dout4"));
    EXPECT_EQ(good->ToString(), "Command IF - Pre: -42 - Succ: -2 -2 -2");
}

} // namespace
