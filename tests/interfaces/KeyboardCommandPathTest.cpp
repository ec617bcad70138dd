// The keys' requests on the command path beside a text client: a stop typed while the client's
// requests fill their queue runs in the keyboard's own turn on the main loop's thread, keys that
// pile up while the controller cannot take them keep their stops, pauses, resets and disables, and
// a reader that outpaces the main loop has each request run once, in order, or dropped and logged.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandPath.h"
#include "foundation/ProcessHealth.h"
#include "interfaces/KeyboardInput.h"
#include "tests/interfaces/TextServerKit.h"

namespace {

using namespace TextServerKit;

// What the keys' requests did: the codes in order and, for each, where it ran.
class KeyRecorder : public CodeRecorder {
public:
    struct Run {
        int code;
        int param;
        bool onRunner;  // inside the command path's run
        std::thread::id thread;
        float override;  // the client's last setting when it ran
    };
    explicit KeyRecorder(RobotMaster& rm) : rm_(rm) {}
    void StartProgram() override { Record(2); }
    void PauseProgram() override { Record(3); }
    void StopProgram() override { Record(4); }
    void Reset() override { Record(10); }
    void SetManualDOut(int channel, bool on) override { Record(on ? 31 : 32, channel); }
    std::vector<Run> Runs() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return runs_;
    }
    std::vector<int> Codes() const
    {
        std::vector<int> codes;
        for (const Run& run : Runs())
            codes.push_back(run.code);
        return codes;
    }

private:
    void Record(int code, int param = 0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runs_.push_back({code, param, rm_.Commands().OnRunnerThread(), std::this_thread::get_id(), rm_.GetOverride()});
    }
    RobotMaster& rm_;
    mutable std::mutex mutex_;
    std::vector<Run> runs_;
};

class KeysBesideAClient : public TextServer {
protected:
    KeysBesideAClient() { keys.requests.Attach(rm.Commands(), recorder); }
    // Typed on a thread of its own, as the keyboard's reader does; returns that thread's id.
    std::thread::id Type(const std::vector<std::string>& lines)
    {
        std::thread::id id;
        std::thread reader([&] {
            id = std::this_thread::get_id();
            for (const std::string& line : lines)
                keys.HandleLine(line);
        });
        reader.join();
        return id;
    }

    KeyRecorder recorder{rm};
    KeyboardInput keys{clock};
};

TEST_F(KeysBesideAClient, AStopTypedBehindAFullClientQueueRunsInTheKeyboardsTurnOnTheMainLoopsThread)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    const int flood = 99;
    std::thread::id keyboardThread;
    {
        // Nothing runs while the client's reader fills its queue and the stop is typed behind it.
        const auto hold = runner.Hold();
        for (int i = 1; i <= flood; ++i)
            c.SendFrame(i, "CMD Override " + std::to_string(i));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return rm.Commands().Pending() >= CommandPath::defaultCapacity; }));
        keyboardThread = Type({"7"});
    }
    ASSERT_TRUE(PassUntil(Has(c, "CMDACK " + std::to_string(flood))));
    EXPECT_FLOAT_EQ(rm.GetOverride(), static_cast<float>(flood));
    const std::vector<KeyRecorder::Run> runs = recorder.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].code, 4);
    EXPECT_TRUE(runs[0].onRunner);
    EXPECT_NE(runs[0].thread, keyboardThread);
    // The sources take turns: at most the client's one request of the stop's round went first,
    // though a whole queue of them was waiting ahead of it.
    const float before = runs[0].override;
    EXPECT_TRUE(before == 100.0f || before == 1.0f) << before;
}

TEST_F(KeysBesideAClient, AReaderThatOutpacesTheMainLoopHasEachRequestRunOnceInOrderOrDroppedWithALogLine)
{
    constexpr int requests = 5000;
    std::thread reader([&] {
        for (int i = 1; i <= requests; ++i)
            keys.requests.Push({OperatorCommand::OutputOn, i, 0.0f});
    });
    reader.join();
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        return recorder.Runs().size() + keys.requests.Dropped() >= static_cast<std::size_t>(requests);
    }));
    Passes(2);
    const std::vector<KeyRecorder::Run> runs = recorder.Runs();
    EXPECT_EQ(runs.size() + keys.requests.Dropped(), static_cast<std::size_t>(requests)) << "none lost, none twice";
    int last = 0;
    bool ordered = true;
    for (const KeyRecorder::Run& run : runs) {
        ordered = ordered && run.code == 31 && run.param > last && run.onRunner;
        last = run.param;
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, requests) << "the newest request is never the one dropped";
    EXPECT_EQ(keys.requests.Size(), 0u);
    EXPECT_EQ(log.Count("Keyboard: operator request 31 dropped, 8 requests were waiting"),
              static_cast<int>(keys.requests.Dropped()));
}

struct PileCase {
    const char* name;
    std::vector<std::string> lines;  // typed while the controller is in a serious failure
    std::vector<int> codes;          // what runs once it is out of it, in order
    const char* dropLine;
    int drops;
};

class KeysPileUp : public KeysBesideAClient, public ::testing::WithParamInterface<PileCase> {};

TEST_P(KeysPileUp, WaitWhileTheClientIsServedAndKeepTheirKeptRequests)
{
    const PileCase& p = GetParam();
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    {
        const auto hold = runner.Hold();
        ProcessHealth::instance().set_opMode(opModeSeriousFailure);
    }
    Type(p.lines);
    c.SendFrame(1, "CMD Override 30");
    ASSERT_TRUE(PassUntil(Has(c, "CMDACK 1")));
    EXPECT_TRUE(recorder.Runs().empty());
    EXPECT_EQ(keys.requests.Size(), OperatorCommandQueue::capacity);
    EXPECT_EQ(log.Count(p.dropLine), p.drops);
    ProcessHealth::instance().set_opMode(opModeNormal);
    ASSERT_TRUE(PassUntil([&] { return recorder.Runs().size() >= p.codes.size(); }));
    Passes(2);
    EXPECT_EQ(recorder.Codes(), p.codes);
    EXPECT_EQ(keys.requests.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeysPileUp,
    ::testing::Values(
        // The two oldest starts make room; the stop among them stays in its place.
        PileCase{"StartsGoTheStopStays",
                 {"5", "5", "5", "7", "5", "5", "5", "5", "5", "5"},
                 {2, 4, 2, 2, 2, 2, 2, 2},
                 "Keyboard: operator request 2 dropped, 8 requests were waiting",
                 2},
        // Only kept requests wait: the oldest stop goes, since another stop does the same later.
        PileCase{"AmongKeptOnesARepeatedOneGoes",
                 {"7", "7", "7", "7", "1", "1", "1", "1", "6"},
                 {4, 4, 4, 10, 10, 10, 10, 3},
                 "Keyboard: operator request 4 dropped, 8 requests were waiting",
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
