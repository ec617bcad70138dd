// Path generator frame: the path thread, the try-lock hand-over, cancelling, failures and the look-ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "motion/AccHandler.h"
#include "motion/PathGenerator.h"
#include "programs/Command.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"
#include "support/TestLog.h"

namespace {

// Upper limit for each wait in these tests. It is reached only when something hangs, so a passing
// run does not last this long.
constexpr auto bound = std::chrono::seconds(20);

// Polls every millisecond and gives up with false after the bound. done runs on the calling thread
// while the path thread works, so it must read atomics or take the lock.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using Report = TestSupport::IpoEvent;
using TestSupport::EventRecorder;

std::vector<Report> Reports()
{
    return EventRecorder::Events();
}

// Derives from nothing, so it can only end up in a catch-all handler.
struct Unlisted {};

// The least that makes Command concrete; the tests compare its pointers and never look inside.
class PlainCommand : public Command {
public:
    void ReadXML(tinyxml2::XMLElement*, bool) override {}
};

// What one scripted computation does.
enum class Step {
    Complete,          // publishes the path
    WaitForCancel,     // computes until a waiter asks it to give up, then tries to publish
    InvalidArgument,   // each of these publishes first and then throws
    RuntimeError,
    CString,
    Int,
    UnlistedType,
    LongText,
};

// Replaces the path computation by scripted steps, one taken per ComputePath call; an empty script
// means Complete. Each call also records the flags and the thread it ran with, so tests can check
// what the base class prepared beforehand.
class ScriptedGenerator : public PathGenerator {
public:
    explicit ScriptedGenerator(int lookAheadValue = 3) : PathGenerator(lookAheadValue) {}
    // The wait has to happen here: the path thread calls this class's ComputePath and uses its
    // members, and both are gone once the base destructor runs.
    ~ScriptedGenerator() override { WaitForPathThreads(bound); }

    void Script(std::initializer_list<Step> steps)
    {
        std::lock_guard<std::mutex> lock(scriptMutex);
        script.insert(script.end(), steps);
    }

    int ComputePath() override
    {
        Step step = Step::Complete;
        {
            // Held only while the step is taken and the entry is recorded. Published takes the
            // same mutex later in this call, and a std::mutex locked twice by one thread would
            // deadlock.
            std::lock_guard<std::mutex> lock(scriptMutex);
            if (!script.empty()) {
                step = script.front();
                script.pop_front();
            }
            readyAtEntry.push_back(pathReady.load());
            waitingAtEntry.push_back(waiting.load());
            threads.push_back(std::this_thread::get_id());
        }
        // Counted after the step was taken and the entry recorded, so a test that sees the count
        // knows which step is running.
        entered.fetch_add(1);
        switch (step) {
        case Step::Complete:
            Published(PublishPath());
            return 0;
        case Step::WaitForCancel: {
            const auto deadline = std::chrono::steady_clock::now() + bound;
            // The deadline keeps a cancel that never arrives from hanging the test run.
            while (!CancelRequested() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            Published(PublishPath());
            return -1;
        }
        default:
            break;
        }
        // Published before throwing, so the failure tests can see that the generator takes
        // pathReady back.
        PublishPath();
        switch (step) {
        case Step::InvalidArgument:
            throw std::invalid_argument("bad value");
        case Step::RuntimeError:
            throw std::runtime_error("boom");
        case Step::CString:
            throw "cstr";
        case Step::Int:
            throw 22;
        case Step::UnlistedType:
            throw Unlisted{};
        case Step::LongText:
            throw std::runtime_error(std::string(3000, 'x'));
        default:
            return 0;
        }
    }
    int GetJointPosition(std::int64_t, float*, int*) override { return 0; }
    void InitVelAcc(float*, float*, float*, double, double, double, double, double, double) override {}
    void Init(bool, int, bool) override {}
    // LockForSetUp makes a running computation give up and waits for the mutex, which stays held
    // until the command is stored. The robot state is ignored. Slot 0 is the first command, so the
    // count restarts at 1.
    void SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState*, int index, int successor) override
    {
        auto lock = LockForSetUp();
        commands[0] = std::move(cmd);
        commandIndices[0] = index;
        successorIndices[0] = successor;
        commandCount = 1;
    }
    void ClearPathBuffers() override { clears.fetch_add(1); }

    // Tries the lock and gives it straight back. Meant for a thread that does not hold the mutex
    // itself.
    bool MutexFree()
    {
        if (!mutex.try_lock()) {
            return false;
        }
        mutex.unlock();
        return true;
    }
    std::vector<bool> PublishResults()
    {
        std::lock_guard<std::mutex> lock(scriptMutex);
        return publishResults;
    }

    // Guards the script and the recorded lists, which the path thread writes. Tests read
    // readyAtEntry, waitingAtEntry and threads without it, which is allowed only after
    // WaitForPathThreads has returned true.
    std::mutex scriptMutex;
    std::deque<Step> script;
    std::vector<bool> readyAtEntry;
    std::vector<bool> waitingAtEntry;
    std::vector<std::thread::id> threads;
    std::vector<bool> publishResults;
    std::atomic<int> entered{0};
    std::atomic<int> clears{0};

private:
    void Published(bool ok)
    {
        std::lock_guard<std::mutex> lock(scriptMutex);
        publishResults.push_back(ok);
    }
};

class PathGeneratorTest : public ::testing::Test {
protected:
    PathGeneratorTest() { EventRecorder::Clear(); }

    TestSupport::LogCapture log;
};

TEST_F(PathGeneratorTest, ComputationStartsFromACleanSlateAndPublishes)
{
    ScriptedGenerator g;
    g.Script({Step::Complete});
    g.pathReady = true;  // left over from an earlier path
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));

    ASSERT_EQ(g.readyAtEntry.size(), 1u);
    // The stale flag must already be down when the computation begins, not just be overwritten by
    // its publishing.
    EXPECT_FALSE(g.readyAtEntry[0]);
    EXPECT_EQ(g.clears.load(), 1);
    EXPECT_TRUE(g.pathReady.load());
    EXPECT_FALSE(g.waiting.load());
    EXPECT_TRUE(g.MutexFree());
    EXPECT_EQ(g.status.load(), 0);
}

TEST_F(PathGeneratorTest, SecondPathThreadMakesTheRunningComputationGiveUp)
{
    ScriptedGenerator g;
    g.Script({Step::WaitForCancel, Step::Complete});
    g.ComputePathStartThread();
    // The second start must not come before the first computation has taken WaitForCancel;
    // otherwise the script steps would no longer belong to the threads the checks assume.
    ASSERT_TRUE(WaitUntil([&] { return g.entered.load() == 1; }));
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));

    EXPECT_EQ(g.entered.load(), 2);
    // Computations run one after the other, so result 0 belongs to the cancelled one and result 1
    // to its successor.
    ASSERT_EQ(g.PublishResults().size(), 2u);
    EXPECT_FALSE(g.PublishResults()[0]);  // the cancelled one left no path
    EXPECT_TRUE(g.PublishResults()[1]);
    EXPECT_FALSE(g.waitingAtEntry[1]);    // the second ran with waiting cleared
    EXPECT_TRUE(g.pathReady.load());
    EXPECT_TRUE(g.MutexFree());
}

TEST_F(PathGeneratorTest, EveryComputationRunsOnTheGeneratorsOneLongLivedPathThread)
{
    ScriptedGenerator g;
    for (int path = 0; path < 5; ++path) {
        g.Script({Step::Complete});
        g.ComputePathStartThread();
        ASSERT_TRUE(g.WaitForPathThreads(bound));
        EXPECT_TRUE(g.pathReady.load());
    }
    ASSERT_EQ(g.threads.size(), 5u);
    for (const std::thread::id& id : g.threads) {
        EXPECT_EQ(id, g.threads[0]);
    }
    EXPECT_NE(g.threads[0], std::this_thread::get_id());
}

TEST_F(PathGeneratorTest, WhileAComputationRunsTheCycleSetsUpLaterAndTheComputationGivesUp)
{
    ScriptedGenerator g;
    g.Script({Step::WaitForCancel, Step::Complete});
    g.ComputePathStartThread();
    ASSERT_TRUE(WaitUntil([&] { return g.entered.load() == 1; }));
    // The cycle asks instead of waiting for the mutex: not now, and the computation is told to stop.
    EXPECT_FALSE(g.IdleForSetUp());
    EXPECT_TRUE(g.waiting.load());
    // The scripted step loops until it is cancelled, so it ends early only because the refused
    // request above left waiting set.
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    ASSERT_EQ(g.PublishResults().size(), 1u);
    EXPECT_FALSE(g.PublishResults()[0]);
    // Now that nothing runs the answer is yes. The request does not keep the mutex, so SetFirstCmd
    // can take it afterwards.
    ASSERT_TRUE(g.IdleForSetUp());
    EXPECT_TRUE(g.MutexFree());
    g.SetFirstCmd(std::make_shared<PlainCommand>(), nullptr, 0, 1);
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    EXPECT_TRUE(g.pathReady.load());
    EXPECT_FALSE(g.waitingAtEntry[1]);
}

TEST_F(PathGeneratorTest, SetFirstCmdEndsARunningComputation)
{
    ScriptedGenerator g;
    g.Script({Step::WaitForCancel, Step::Complete});
    g.ComputePathStartThread();
    ASSERT_TRUE(WaitUntil([&] { return g.entered.load() == 1; }));

    auto cmd = std::make_shared<PlainCommand>();
    g.SetFirstCmd(cmd, nullptr, 4, 5);  // returns once the computation gave the mutex up

    EXPECT_FALSE(g.pathReady.load());
    EXPECT_TRUE(g.waiting.load());  // left for the next path thread to clear
    EXPECT_EQ(g.commandCount, 1);
    EXPECT_EQ(g.commands[0], cmd);
    EXPECT_EQ(g.commandIndices[0], 4);
    EXPECT_EQ(g.successorIndices[0], 5);
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    ASSERT_EQ(g.PublishResults().size(), 1u);
    EXPECT_FALSE(g.PublishResults()[0]);
    EXPECT_FALSE(g.pathReady.load());

    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    EXPECT_FALSE(g.waitingAtEntry[1]);
    EXPECT_TRUE(g.pathReady.load());
}

struct FailureCase {
    Step step;
    const char* logLine;
    const char* reportText;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.logLine;
}

// Test names may not contain spaces or punctuation, so the log lines cannot serve. The array is
// indexed by the case's position: its order must match the list of values below, and a new case
// needs a name here too.
std::string FailureName(const ::testing::TestParamInfo<FailureCase>& info)
{
    static const char* const names[] = {"InvalidArgument", "OtherStdException", "CString", "Int", "UnlistedType"};
    return names[info.index];
}

class PathFailureTest : public PathGeneratorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PathFailureTest, FailureIsLoggedReportedAndReleasesTheMutex)
{
    const FailureCase c = GetParam();
    ScriptedGenerator g;
    g.eventCallback = &EventRecorder::Record;
    // The second step is for the restart at the end, which must succeed on the same generator.
    g.Script({c.step, Step::Complete});
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));

    EXPECT_TRUE(log.Contains(c.logLine));
    const std::vector<Report> seen = Reports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, KVTEventExecError);
    EXPECT_EQ(seen[0].command, 0);
    EXPECT_EQ(seen[0].program, 0);
    EXPECT_EQ(seen[0].text, c.reportText);
    EXPECT_FALSE(g.pathReady.load());  // even though it had published before throwing
    EXPECT_EQ(g.status.load(), -1);    // no path will come: the interpreter stops the program
    EXPECT_TRUE(g.MutexFree());

    // The generator stays usable: no lock is left behind.
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    EXPECT_TRUE(g.pathReady.load());
}

// invalid_argument is itself a std::exception, so its own log line shows that it is handled ahead
// of the general case. Both reports still start with the same prefix.
INSTANTIATE_TEST_SUITE_P(
    EachKind, PathFailureTest,
    ::testing::Values(
        FailureCase{Step::InvalidArgument, "Invalid argument during path generation: bad value", "PathGen ERROR: bad value"},
        FailureCase{Step::RuntimeError, "Exception during path generation: boom", "PathGen ERROR: boom"},
        FailureCase{Step::CString, "cstring-exception during path generation: cstr", "PathGen ERROR: cstr"},
        FailureCase{Step::Int, "int-exception during path generation: 22", "PathGen ERROR: 22"},
        FailureCase{Step::UnlistedType, "Unknown exception during path generation",
                    "PathGen ERROR: unknown exception"}),
    FailureName);

TEST_F(PathGeneratorTest, FailureWithoutCallbackIsOnlyLogged)
{
    ScriptedGenerator g;
    g.Script({Step::Int});
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    EXPECT_TRUE(log.Contains("int-exception during path generation: 22"));
    // The event callback was left unset, so the failure must pass without a call through it.
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(g.MutexFree());
}

TEST_F(PathGeneratorTest, ReportTextIsCutTo1023Characters)
{
    ScriptedGenerator g;
    g.eventCallback = &EventRecorder::Record;
    g.Script({Step::LongText});
    g.ComputePathStartThread();
    ASSERT_TRUE(g.WaitForPathThreads(bound));
    const std::vector<Report> seen = Reports();
    ASSERT_EQ(seen.size(), 1u);
    // The limit covers the whole text: the prefix takes 15 characters, so 1008 of the 3000 x
    // remain.
    EXPECT_EQ(seen[0].text.size(), 1023u);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(seen[0].text.rfind("PathGen ERROR: xxx", 0), 0u);
}

TEST_F(PathGeneratorTest, StartCopiesTheOptimizeSetting)
{
    ControllerSettings& settings = ControllerSettings::instance();
    // The settings object is shared by the whole process, so the old value is put back for later
    // tests.
    const bool before = settings.get_pathGeneratorFlagOptimize();
    for (bool value : {false, true}) {
        settings.set_pathGeneratorFlagOptimize(value);
        ScriptedGenerator g;
        // Set to the opposite first, so a start that copied nothing would be noticed.
        g.optimize = !value;
        g.ComputePathStartThread();
        ASSERT_TRUE(g.WaitForPathThreads(bound));
        EXPECT_EQ(g.optimize.load(), value);
    }
    settings.set_pathGeneratorFlagOptimize(before);
}

TEST_F(PathGeneratorTest, LookAheadBelowOneIsOneAndSizesTheLists)
{
    // Each pair is the value asked for and the one expected. For 4 the command lists have 5
    // entries, one more than the look-ahead, and the time table at least 9.
    const int cases[][2] = {{-3, 1}, {0, 1}, {1, 1}, {4, 4}};
    for (const auto& c : cases) {
        ScriptedGenerator g(c[0]);
        EXPECT_EQ(g.lookAhead, c[1]) << c[0];
        EXPECT_EQ(g.commands.size(), static_cast<std::size_t>(c[1] + 1));
        EXPECT_EQ(g.commandIndices.size(), static_cast<std::size_t>(c[1] + 1));
        EXPECT_EQ(g.successorIndices.size(), static_cast<std::size_t>(c[1] + 1));
        EXPECT_GE(g.timeTable.size(), static_cast<std::size_t>(2 * c[1] + 1));
        EXPECT_EQ(g.commandCount, 0);
        EXPECT_EQ(g.jointCount, 9);
        EXPECT_TRUE(g.quiet);
        EXPECT_EQ(g.kinematic, nullptr);
    }
    ScriptedGenerator g(2);
    g.SetLookAhead(0);
    EXPECT_EQ(g.lookAhead, 1);
    g.SetLookAhead(5);
    EXPECT_EQ(g.commands.size(), 6u);
    EXPECT_GE(g.timeTable.size(), 11u);
}

TEST_F(PathGeneratorTest, SetNextCmdStopsAtTheLookAhead)
{
    // With a look-ahead of 1 the first command already fills it. Slot 1 exists, as the lists are
    // one longer, but it must stay empty.
    ScriptedGenerator one(1);
    one.SetFirstCmd(std::make_shared<PlainCommand>(), nullptr, 0, 1);
    one.SetNextCmd(std::make_shared<PlainCommand>(), 1, 2);
    EXPECT_TRUE(log.Contains("PathGen: Could not set Position, look-ahead is limited to 1"));
    EXPECT_EQ(one.commandCount, 1);
    EXPECT_EQ(one.commands[1], nullptr);

    // The message from the first generator would otherwise make the check for no look-ahead text
    // fail.
    log.Clear();
    ScriptedGenerator three(3);
    three.SetFirstCmd(std::make_shared<PlainCommand>(), nullptr, 0, 1);
    auto second = std::make_shared<PlainCommand>();
    three.SetNextCmd(second, 1, 2);
    // The successor index need not be the next number: command 2 is followed by 7. This is the
    // third command and still fits.
    three.SetNextCmd(std::make_shared<PlainCommand>(), 2, 7);
    EXPECT_FALSE(log.ContainsPart("look-ahead"));
    three.SetNextCmd(std::make_shared<PlainCommand>(), 7, -2);
    EXPECT_TRUE(log.Contains("PathGen: Could not set Position, look-ahead is limited to 3"));
    EXPECT_EQ(three.commandCount, 3);
    EXPECT_EQ(three.commands[1], second);
    EXPECT_EQ(three.commandIndices[2], 2);
    EXPECT_EQ(three.successorIndices[2], 7);
}

TEST(PathGeneratorHelpers, SignumMaximumAndAccelerationScaling)
{
    EXPECT_EQ(PathGenerator::signum(2.5f), 1.0f);
    EXPECT_EQ(PathGenerator::signum(-0.1f), -1.0f);
    EXPECT_EQ(PathGenerator::signum(0.0f), 0.0f);
    EXPECT_EQ(PathGenerator::signum(-0.0f), 0.0f);
    // Every comparison with NaN is false, so it is neither positive nor zero and comes out as -1.
    // A caller cannot use 0 to detect it.
    EXPECT_EQ(PathGenerator::signum(std::numeric_limits<float>::quiet_NaN()), -1.0f);
    EXPECT_EQ(PathGenerator::maximum(3, 3), 3);
    EXPECT_EQ(PathGenerator::maximum(-4, 2), 2);
    // Path times beyond 32 bits (more than 71 minutes in microseconds).
    EXPECT_EQ(PathGenerator::maximum(5000000000LL, 4999999999LL), 5000000000LL);

    AccHandler handler(300.0f, 2.0f);
    handler.percent = 50.0f;
    // 50 percent of the 300 given to the constructor is 150 for each of the nine joints; the
    // argument of 12345 has no influence on the result.
    const float* acc = handler.RequestAcc(12345.0f);
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(acc[i], 150.0f);
    }
    handler.ResetAcc();
    for (float a : handler.acc) {
        EXPECT_EQ(a, 0.0f);
    }
}

} // namespace
