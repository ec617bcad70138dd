// Passes of the main loop on a controller that is not started: the devices' requests on the
// command path, how jog values merge, the serious-failure pass, the status line, the bus
// connection tries, and the command path's requests in every pass and its pause.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CommandPath.h"
#include "core/MainLoop.h"
#include "core/OperatorCommandQueue.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "core/Shutdown.h"
#include "foundation/PowerOff.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/TestClock.h"
#include "vision/CameraManager.h"

#include <tinyxml2.h>

#include <algorithm>

namespace {

// Drives single passes of the main loop by hand and checks what each one leaves behind. Operator
// codes enter through two device queues and a command source of the client, and the loop runs them
// against a target that writes down the calls. Jog values go from the input stubs into the robot
// master, and published states come back to the participants. The loop sleeps on a test clock, so
// pauses are read off as totals instead of being waited for, except where a case picks the system
// clock. Operating mode, stop flag, camera list and power-off function outlive a test, so they are
// put back.
class Input : public OperatorInput {
public:
    float jog[9] = {};
    void GetJogValues(float* nine) override { std::copy(jog, jog + 9, nine); }
    void ResetJogValues() override { std::fill(jog, jog + 9, 0.0f); }
};

// Records which pass calls reach it, and the state and loop clock a publish call brings.
class Participant : public MainLoopParticipant {
public:
    std::vector<std::string> calls;
    float publishedSetpoint = 0.0f;
    void StartOfPass() override { calls.push_back("start"); }
    void Publish(const DataTypes::RobotState& rs, Clock& clock) override
    {
        calls.push_back("publish");
        publishedSetpoint = rs.jointSetpoints[0];
        // Pausing on the clock passed in shows that participants get the loop's own clock: two of
        // them add 2 ms to its total.
        clock.SleepFor(std::chrono::milliseconds(1));
    }
};

// Records only the codes that reach it.
class Target : public OperatorCommandTarget {
public:
    // The sources share this one list, so its order shows how their requests were interleaved.
    std::vector<std::string> calls;
    void ResetJogValues() override {}
    void QueueProjectWrite() override {}
    void Log(const std::string&) override {}
    void StartProgram() override { calls.push_back("start"); }
    void PauseProgram() override { calls.push_back("pause"); }
    void StopProgram() override { calls.push_back("stop"); }
    void DeleteProgram() override {}
    void SetReplayMode(int) override {}
    void Reset() override { calls.push_back("reset"); }
    void EnableMotors(bool) override {}
    void ResetAllJointsToZero() override {}
    void ToggleMotionMode() override {}
    void ReferenceJoint(int) override {}
    void ReferenceAllJoints() override {}
    void AlignMotors() override {}
    std::string FunctionButtonAction() override { return ""; }
    void SetMotionMode(int) override {}
    void SetManualDOut(int, bool) override {}
    void SetOverride(float) override {}
    void AppendLinearAtCurrentPose() override {}
    void AppendJointAtCurrentJoints() override {}
    void AppendWait() override {}
    void AppendGripper() override {}
    void AppendOutput0() override {}
    void TouchUpLastCommand() override {}
    void StartStopEM67FSM() override {}
    void SetEM67ManualOperation() override {}
    void BrowserNext() override {}
    void BrowserPrevious() override {}
    int BrowserOpen() override { return -1; }
    void BrowserShowName() override {}
    void WriteStorageProgram() override {}
    void ShutdownApplication() override {}
    void ShutdownSystem() override {}
    void RestartModules() override {}
};

// A bus whose state the test sets: connected or not, and what each Connect yields.
class ScriptedBus : public HardwareProtocol {
public:
    ScriptedBus() : HardwareProtocol(nullptr) {}
    bool connected = false;
    std::deque<bool> results;
    int connects = 0;
    bool GetConnectionStatus() override { return connected; }
    bool Connect() override
    {
        ++connects;
        // An empty list of results counts as a failed try, so clearing it scripts a bus that stays
        // away. Emptiness is tested first because front() on an empty deque is undefined.
        connected = !results.empty() && results.front();
        if (!results.empty())
            results.pop_front();
        return connected;
    }
};

// Wires one loop: keyboard and display are the merged jog inputs, client is the one used when
// their sum is zero, and both devices' queues are attached. The client's codes take another road,
// through a source opened on the robot master.
class Passes : public ::testing::Test {
protected:
    Passes()
    {
        // Mode and stop flag are process-wide. A raised flag would make the first Pass return
        // false, so each test starts from known values.
        ProcessHealth::instance().set_opMode(opModeNormal);
        flagStop.store(false);
        loop.mergedInputs = {&keyboard, &display};
        loop.activeClient = &client;
        loop.AttachRequests(keyboardRequests);
        loop.AttachRequests(displayRequests);
    }
    ~Passes() override { ProcessHealth::instance().set_opMode(opModeNormal); }
    void Run(int passes)
    {
        // A failed ASSERT leaves only this helper, not the test that called it; the checks after
        // Run still execute.
        for (int i = 0; i < passes; ++i)
            ASSERT_TRUE(loop.Pass());
    }

    TestSupport::TestClock clock;
    TestSupport::LogCapture log;
    RobotMaster rm;
    ProjectManager pm;
    Target target;
    Input keyboard, display, client;
    // The loop takes the members above as constructor arguments, so they are declared before it
    // and destroyed after it. The queues below are attached in the constructor's body, when all
    // members exist.
    MainLoop loop{rm, pm, target, clock};
    OperatorCommandQueue keyboardRequests{"Keyboard"};
    OperatorCommandQueue displayRequests{"Display 4DS"};
    // A text client leaves its operator codes in requests of its own source.
    std::shared_ptr<CommandSource> clientSource = rm.Commands().Open("KVT-Server");
    void ClientSends(int code)
    {
        // The code runs when the loop takes the request, not here, so the lambda holds its own
        // copy of it. The final true marks an operator request, the kind that a reduced pass
        // leaves waiting.
        ASSERT_TRUE(clientSource->Post(CommandRequest{
            [this, code] { ExecuteOperatorCommand(OperatorCommand{code, 0, 0.0f}, target); }, {}, true}));
    }
};

// Where each call stands in calls; calls.size() when absent.
std::size_t Position(const std::vector<std::string>& calls, const std::string& call, int occurrence = 0)
{
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The occurrence counts from 0 and goes down only on a match, because && skips the right
        // side otherwise. In pause, stop, pause with occurrence 1, index 0 lowers it to 0 and
        // index 2 is returned.
        if (calls[i] == call && occurrence-- == 0)
            return i;
    }
    return calls.size();
}

TEST_F(Passes, EveryDevicesRequestRunsOnceInThePassAndNoneIsLost)
{
    ClientSends(2);
    keyboardRequests.Push({3, 0, 0});
    displayRequests.Push({4, 0, 0});
    Run(1);
    std::vector<std::string> calls = target.calls;
    // Sorted because this test leaves the order between the sources open; it checks only that each
    // code ran once.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"pause", "start", "stop"}));
    Run(2);
    EXPECT_EQ(target.calls.size(), 3u) << "none runs twice";
    EXPECT_EQ(keyboardRequests.Size() + displayRequests.Size(), 0u);
}

TEST_F(Passes, EachSourcesRequestsInOrderAndABusyOneHoldsNoOtherBack)
{
    // The display has many requests waiting (a held key), the client two in a row.
    ClientSends(4);
    ClientSends(10);
    for (int i = 0; i < 6; ++i) {
        displayRequests.Push({3, 0, 0});
    }
    keyboardRequests.Push({2, 0, 0});
    Run(1);
    const std::vector<std::string>& calls = target.calls;
    // One pass takes everything that waits: six pauses, start, stop and reset make 9.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pause"), 6);
    // The sources take turns: the keyboard's and the client's first requests come in the first
    // round, the client's second in the second, however many the display has waiting.
    EXPECT_LT(Position(calls, "start"), 3u);
    EXPECT_LT(Position(calls, "stop"), 3u);
    // Two rounds of at most three calls fill indexes 0 to 5, hence the bound of 6. If the queues
    // were emptied one after the other with the display first and the client last, reset would
    // stand at index 8.
    EXPECT_LT(Position(calls, "reset"), 6u);
    EXPECT_LT(Position(calls, "stop"), Position(calls, "reset"));
    // The second pause has to come early as well, so the display is not put off until the others
    // are done. A missing call would give 9 and fail.
    EXPECT_LT(Position(calls, "pause", 1), 6u);
}

TEST_F(Passes, TheClientJogsOnlyWhenTheMergedSumIsZero)
{
    keyboard.jog[0] = 10.0f;
    // The sum runs over all the values and keeps their signs: 10 in value 0 and -10 in value 1
    // make 0, so the client's 30 is taken and the keyboard's 10 is not. Once the display is back
    // at 0 the sum is 10, and the merged values replace the client's.
    display.jog[1] = -10.0f;
    client.jog[2] = 30.0f;
    Run(1);
    EXPECT_FLOAT_EQ(rm.Jog().Value(0), 0.0f);
    EXPECT_FLOAT_EQ(rm.Jog().Value(2), 30.0f);
    display.jog[1] = 0.0f;
    Run(1);
    EXPECT_FLOAT_EQ(rm.Jog().Value(0), 10.0f);
    EXPECT_FLOAT_EQ(rm.Jog().Value(2), 0.0f);
}

TEST_F(Passes, ASeriousFailureShowsItsReasonAndLeavesRequestsPending)
{
    ProcessHealth::instance().set_seriousFailReason("4 project file not found");
    ProcessHealth::instance().set_opMode(opModeSeriousFailure);
    keyboardRequests.Push({10, 0, 0});
    Run(1);
    EXPECT_TRUE(log.Contains("ERROR: 4 project file not found"));
    // A failure pass sleeps 2000 ms, where a normal one sleeps 25 ms.
    EXPECT_EQ(clock.TotalSlept(), std::chrono::milliseconds(2000));
    EXPECT_TRUE(target.calls.empty());
    ProcessHealth::instance().set_opMode(opModeNormal);
    Run(1);
    EXPECT_EQ(target.calls, std::vector<std::string>{"reset"});
}

TEST_F(Passes, StatusLineAtTheEightiethPassAndDiagnosticsAtThe420th)
{
    // The passes add up as 79 + 1 + 339 + 1 = 420. Each text is checked to be absent one pass
    // before it is due and present right after, so a count that is off by one fails.
    Run(79);
    EXPECT_FALSE(log.ContainsPart("Pos: "));
    Run(1);
    EXPECT_TRUE(log.ContainsPart("Prog: None, None"));
    Run(339);
    EXPECT_FALSE(log.ContainsPart("Error Codes Arm: "));
    Run(1);
    EXPECT_TRUE(log.ContainsPart("Error Codes Arm: "));
    // The counter is back at 0 after the 420th pass, so the cycle begins again.
    EXPECT_EQ(loop.slowCnt, 0);
}

TEST_F(Passes, TheStatusLineEndsWithTheCamerasTexts)
{
    tinyxml2::XMLDocument project;
    ASSERT_EQ(project.Parse("<Cameras><HwCamera Type=\"Sim\" Name=\"Belt\" X=\"120\" Y=\"80\" Z=\"40\" C=\"-90\"/>"
                            "</Cameras>"),
              tinyxml2::XML_SUCCESS);
    Camera::CameraManager::Instance().Read(project.RootElement());
    Run(80);
    // The camera manager is a singleton. It is emptied before the assertions, since a failing
    // ASSERT would leave the test and the camera would stay for later ones.
    Camera::CameraManager::Instance().Clear();
    const std::vector<std::string> texts = log.Texts();
    const auto status = std::find_if(texts.begin(), texts.end(),
                                     [](const std::string& t) { return t.rfind("Pos: ", 0) == 0; });
    ASSERT_NE(status, texts.end());
    // The element gives only C of the orientation; the other two angles print as 0.0.
    const std::string tail = "Prog: None, None   Cam: CONNECTED Pos 120.0, 80.0, 40.0, Ori 0.0, 0.0, -90.0 Mod 1";
    // Without this check a shorter line would make the unsigned subtraction below wrap, and substr
    // would throw.
    ASSERT_GE(status->size(), tail.size());
    EXPECT_EQ(status->substr(status->size() - tail.size()), tail);
}

TEST_F(Passes, ConnectionTriesCountFailuresInARowAndAConnectionRestoresThem)
{
    auto* bus = new ScriptedBus();
    // The robot master's smart pointer owns the bus from here on; the raw pointer only scripts and
    // reads it.
    RobotMasterTestAccess::OwnedProtocol(rm).reset(bus);
    // Four failures and a success use up five tries, and the sixth pass finds the bus connected
    // and makes none.
    bus->results = {false, false, false, false, true};
    Run(6);
    EXPECT_EQ(bus->connects, 5);
    // Hours later the bus drops: five tries again, then no more.
    bus->connected = false;
    bus->results.clear();
    // Five more tries are made in these eight passes, 10 in total. Had the four earlier failures
    // still counted, only one try would be left.
    Run(8);
    EXPECT_EQ(bus->connects, 10);
    EXPECT_EQ(log.Count("***************** Connecting CAN bus... ******************"), 10);
}

TEST_F(Passes, ParticipantsStartEveryPassAndPublishOnlyInNormalPasses)
{
    Participant first, second;
    loop.participants = {&first, &second};
    RobotMasterTestAccess::ChangePublishedState(rm, [](DataTypes::RobotState& s) { s.jointSetpoints[0] = 12.5f; });
    ProcessHealth::instance().set_opMode(opModeSeriousFailure);
    Run(1);
    ProcessHealth::instance().set_opMode(opModeCanBridge);
    Run(1);
    EXPECT_EQ(first.calls, (std::vector<std::string>{"start", "start"}));
    ProcessHealth::instance().set_opMode(opModeNormal);
    // The reduced passes above have slept too, so the normal pass is measured from here.
    const auto slept = clock.TotalSlept();
    Run(1);
    EXPECT_EQ(first.calls, (std::vector<std::string>{"start", "start", "start", "publish"}));
    EXPECT_EQ(second.calls, first.calls);
    EXPECT_FLOAT_EQ(second.publishedSetpoint, 12.5f);
    // The pass's own 25 ms and the participants' pauses, on the loop's clock.
    EXPECT_EQ(clock.TotalSlept() - slept, std::chrono::milliseconds(27));
}

TEST_F(Passes, AShutdownAskedForByTheCycleRunsInTheNextPass)
{
    std::vector<bool> powerOffs;
    // The replacement refers to the local vector, so it must not stay installed after the test;
    // the previous function is put back at the end.
    const PowerOff::Function previous =
        PowerOff::SetPowerOffFunction([&](bool writeProject) { powerOffs.push_back(writeProject); });
    // After this, calling the shutdown output only leaves a note for the main loop. The next pass
    // carries it out with the argument given, here true, and a further pass finds nothing to do.
    Shutdown::InstallHandOff(rm);
    ASSERT_TRUE(rm.Outputs().ShutdownSystem());
    rm.Outputs().ShutdownSystem()(true); // as the PLC's shutdown input does on the cycle thread
    EXPECT_TRUE(powerOffs.empty()) << "only handed over";
    Run(1);
    EXPECT_EQ(powerOffs, std::vector<bool>{true});
    Run(1);
    EXPECT_EQ(powerOffs.size(), 1u) << "once";
    PowerOff::SetPowerOffFunction(previous);
}

// Posts one request from the first pass's publish step: what a client thread does at any moment.
class Poster : public MainLoopParticipant {
public:
    std::shared_ptr<CommandSource> source;
    CommandRequest request;
    bool posted = false;
    void Publish(const DataTypes::RobotState&, Clock&) override
    {
        if (!posted) {
            // A refused Post leaves the flag false, so the next pass would try again; after a
            // success nothing more is posted.
            posted = source->Post(request);
        }
    }
};

struct PauseCase {
    const char* name;
    bool systemClock;  // false: the test clock, whose sleep returns at once
};

class PassPause : public Passes, public ::testing::WithParamInterface<PauseCase> {
protected:
    // A second loop over the same robot master, and so over the same command path. The fixture's
    // constructor connects inputs and device queues only to the first loop.
    MainLoop systemLoop{rm, pm, target, Clock::System()};
};

TEST_P(PassPause, ARequestPostedInAPassRunsBeforeItEndsAndItsReplySeesTheChangePublished)
{
    MainLoop& l = GetParam().systemClock ? systemLoop : loop;
    Poster poster;
    poster.source = rm.Commands().Open("client");
    unsigned long long publishedAtAction = 0;
    float overrideInReply = -1.0f;
    unsigned long long publishedAtReply = 0;
    poster.request.action = [&] {
        // The number of the state published before the change, for comparison with the one the
        // reply sees.
        publishedAtAction = rm.Snapshot().Latest()->number;
        rm.SetOverride(42.0f);
    };
    // The reply must find a later state than the action did, with the override at 42. Run before
    // the new state is published, it would still read the old number.
    poster.request.after = [&] {
        const auto published = rm.Snapshot().Latest();
        overrideInReply = published->overridePercent;
        publishedAtReply = published->number;
    };
    l.participants = {&poster};
    ASSERT_TRUE(l.Pass());
    ASSERT_TRUE(poster.posted);
    EXPECT_FLOAT_EQ(overrideInReply, 42.0f);
    EXPECT_GT(publishedAtReply, publishedAtAction);
    if (!GetParam().systemClock) {
        // Exactly one sleep of the full 25 ms: the late request neither splits nor lengthens the
        // pause.
        EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(25)});
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, PassPause,
                         ::testing::Values(PauseCase{"TestClock", false}, PauseCase{"SystemClock", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReducedCase {
    const char* name;
    operationMode mode;
    bool systemClock;
};

class ReducedPass : public Passes, public ::testing::WithParamInterface<ReducedCase> {
protected:
    MainLoop systemLoop{rm, pm, target, Clock::System()};
};

TEST_P(ReducedPass, OperatorRequestsWaitForANormalPassWithWhatTheirSourceSentAfterAndOthersRun)
{
    MainLoop& l = GetParam().systemClock ? systemLoop : loop;
    std::vector<std::string> ran;
    auto client = rm.Commands().Open("client");
    auto other = rm.Commands().Open("other");
    ASSERT_TRUE(client->Post(CommandRequest{[&] { ran.push_back("reset"); }, {}, true}));
    // Not an operator request itself, but sent after one by the same source. It has to wait behind
    // it, or the source's order would be reversed.
    ASSERT_TRUE(client->Post(CommandRequest{[&] { ran.push_back("config"); }, {}, false}));
    ASSERT_TRUE(other->Post(CommandRequest{[&] { ran.push_back("other"); }, {}, false}));
    const unsigned long long published = rm.Snapshot().Latest()->number;
    ProcessHealth::instance().set_opMode(GetParam().mode);
    ASSERT_TRUE(l.Pass());
    EXPECT_EQ(ran, std::vector<std::string>{"other"});
    EXPECT_GT(rm.Snapshot().Latest()->number, published) << "the reduced pass publishes too";
    if (!GetParam().systemClock) {
        EXPECT_EQ(clock.TotalSlept(), std::chrono::milliseconds(2000));
    }
    ProcessHealth::instance().set_opMode(opModeNormal);
    ASSERT_TRUE(l.Pass());
    // The held requests run in the first normal pass, in the order they were posted, and the one
    // already done does not run again.
    EXPECT_EQ(ran, (std::vector<std::string>{"other", "reset", "config"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReducedPass,
                         ::testing::Values(ReducedCase{"SeriousFailure", opModeSeriousFailure, false},
                                           ReducedCase{"CanBridge", opModeCanBridge, false},
                                           ReducedCase{"SeriousFailureOnTheSystemClock", opModeSeriousFailure, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Passes, TheStopFlagEndsTheLoop)
{
    flagStop.store(true);
    EXPECT_FALSE(loop.Pass());
    loop.Run();  // returns at once
    // The flag is global, so it is lowered again for tests that do not use this fixture.
    flagStop.store(false);
}

} // namespace
