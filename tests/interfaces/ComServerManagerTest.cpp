// The text server with loopback clients: greeting and counters, the client limit and the active
// client, jog values and their watchdog, server messages, and input that must not break a connection.
#include "foundation/ControllerSettings.h"
#include "foundation/DisplayMessages.h"
#include "foundation/ProcessHealth.h"
#include "tests/interfaces/TextServerKit.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace TextServerKit;

TEST_F(TextServer, ANewClientGetsItsGreetingBeforeTheFirstStatusAndCountedTelegrams)
{
    ControllerSettings::instance().set_softwareVersion("V617-13-014-RC1", 13, 14);
    ControllerSettings::instance().set_robotName("Demo");
    ControllerSettings::instance().set_robotType("Robots/ZELGantry");
    ControllerSettings::instance().set_robotGripper("NoTool.xml");
    rm.SetVelocitySetting(3);
    KvtClient& c = Connect();
    // One full rotation of passes, all of them while the connection runs.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return manager.RunningCount() == 1; }));
    Passes(21);
    // A rotating telegram may follow the last status telegram of its pass: both are awaited.
    ASSERT_TRUE(c.WaitFor([](const KvtClient& k) { return k.Count("STATUS ") >= 21 && k.Count("OPINFO ") >= 1; }));
    EXPECT_EQ(c.Count("STATUS "), 21);
    const auto t = c.Telegrams();
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t[0].payload, "MESSAGE Velnor Version V617-13-014-RC1");
    EXPECT_EQ(t[1].payload, "MESSAGE Configuration: \"Demo\" Type: \"ZELGantry\" Gripper: \"NoTool.xml\"");
    EXPECT_EQ(t[2].payload, "MESSAGE VelocitySetting: \"3\"");
    EXPECT_EQ(t[3].payload, "CMD Active true");
    EXPECT_EQ(t[4].payload.rfind("STATUS MODE joint ", 0), 0u) << t[4].payload;
    EXPECT_TRUE(Consecutive(t));
    EXPECT_EQ(c.Malformed(), "");
    // The rotation: the run state on the fifth pass, each rotating telegram once in 21 passes.
    EXPECT_EQ(c.Payloads("RUNSTATE "), std::vector<std::string>{"RUNSTATE None 0 -1 0 1"});
    EXPECT_EQ(c.Count("GRIPPERSTATE "), 1);
    EXPECT_EQ(c.Count("GSIG "), 1);
    EXPECT_EQ(c.Count("OPINFO "), 1);
}

TEST_F(TextServer, EachConnectionCountsItsTelegramsFrom0To999AndAgain)
{
    KvtClient& first = Connect();
    ASSERT_TRUE(PassUntil(Has(first, "STATUS ", 300)));
    KvtClient& second = Connect();
    ASSERT_TRUE(PassUntil(Has(first, "STATUS ", 1010), 60s));
    ASSERT_TRUE(second.WaitFor([](const KvtClient& k) { return k.Count("STATUS ") >= 1; }));
    const auto t = first.Telegrams();
    EXPECT_TRUE(Consecutive(t));
    EXPECT_EQ(t[1000].counter, 0);
    EXPECT_TRUE(Consecutive(second.Telegrams()));
}

TEST_F(TextServer, TheFirstClientIsActiveASixthWaitsUntilOneLeavesAndThenIsActive)
{
    std::vector<KvtClient*> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(&Connect());
    }
    ASSERT_TRUE(PassUntil([&] {
        return std::all_of(five.begin(), five.end(), [](KvtClient* c) { return c->Count("STATUS ") >= 1; });
    }));
    EXPECT_EQ(five[0]->Count("CMD Active true"), 1);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(five[i]->Count("CMD Active false"), 1) << i;
    }
    clients.push_back(std::make_unique<KvtClient>(manager.BoundPort()));
    KvtClient& sixth = *clients.back();
    ASSERT_TRUE(sixth.Connected());  // in the listen backlog
    ASSERT_TRUE(PassUntil(Has(*five[4], "STATUS ", 40)));
    EXPECT_EQ(manager.ConnectionCount(), 5);
    EXPECT_TRUE(sixth.Telegrams().empty());

    five[0]->Close();
    ASSERT_TRUE(PassUntil(Has(sixth, "STATUS ")));
    EXPECT_EQ(sixth.Count("CMD Active true"), 1);
    EXPECT_TRUE(manager.HasActiveServer());
    EXPECT_TRUE(log.ContainsPart("ComServerManager: Client connected as active"));
}

// The dead-man runs on the controller's clock, which here moves only by the passes' pauses.
TEST_F(TextServer, TheActiveClientsJogValuesReachTheControllerAndItsWatchdogClosesItAfterTheDeadManTime)
{
    rm.SetClock(&clock);
    KvtClient& active = Connect();
    KvtClient& passive = Connect();
    ASSERT_TRUE(PassUntil(Has(passive, "STATUS ")));
    passive.SendFrame(1, "ALIVEJOG 50 50 50 50 50 50 50 50 50");
    // A value that is no finite number is refused (and logged), the others are taken.
    active.SendFrame(7, "ALIVEJOG 10 nan -20 0 0 0 0 0 5");
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] { return log.Count("KVT-Server: ALIVEJOG value that is not a finite number ignored") == 1; }));
    const Clock::MonotonicTime arrived = clock.MonotonicNow();
    auto age = [&] { return Clock::MillisecondsBetween(arrived, clock.MonotonicNow()); };
    while (age() < RobotMaster::jogDeadManMs - 30) {
        Passes(1);
    }
    EXPECT_FLOAT_EQ(rm.Jog().Value(0), 10.0f);
    EXPECT_FLOAT_EQ(rm.Jog().Value(1), 0.0f);
    EXPECT_FLOAT_EQ(rm.Jog().Value(2), -20.0f);
    EXPECT_FLOAT_EQ(rm.Jog().Value(8), 5.0f);
    EXPECT_EQ(manager.ConnectionCount(), 2);
    EXPECT_FALSE(log.ContainsPart("watchdog"));
    while (age() < RobotMaster::jogDeadManMs) {
        Passes(1);
    }
    Passes(1);
    EXPECT_TRUE(log.Contains("KVT-Server: client does not send anymore (watchdog), closing connection"));
    EXPECT_FLOAT_EQ(rm.Jog().Value(0), 0.0f);
    ASSERT_TRUE(active.WaitFor([](const KvtClient& c) { return c.Ended(); }));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return manager.ConnectionCount() == 1; }));
    // The passive client's watchdog never runs, and its values never jog.
    Passes(150);
    EXPECT_EQ(manager.ConnectionCount(), 1);
    EXPECT_FALSE(passive.Ended());
    EXPECT_FLOAT_EQ(rm.Jog().Value(0), 0.0f);
}

// A main loop held up for longer than the dead-man time closes the silent client at its next
// pass, not a hundred passes later, and hands the controller no jog.
TEST_F(TextServer, AMainLoopHeldUpPastTheDeadManTimeClosesTheSilentClientAtItsNextPass)
{
    rm.SetClock(&clock);
    KvtClient& active = Connect();
    ASSERT_TRUE(PassUntil(Has(active, "STATUS ")));
    active.SendFrame(3, "ALIVEJOG 40 0 0 0 0 0 0 0 0");
    ASSERT_TRUE(PassUntil([&] { return rm.Jog().Value(0) == 40.0f; }));
    clock.AdvanceMs(RobotMaster::jogDeadManMs + 500);
    Passes(1);
    EXPECT_TRUE(log.Contains("KVT-Server: client does not send anymore (watchdog), closing connection"));
    EXPECT_FLOAT_EQ(rm.Jog().Value(0), 0.0f);
    EXPECT_TRUE(active.WaitFor([](const KvtClient& c) { return c.Ended(); }));
}

TEST_F(TextServer, TheMainLoopsJogResetZeroesTheClientsValues)
{
    KvtClient& first = Connect();
    KvtClient& second = Connect();
    ASSERT_TRUE(PassUntil(Has(second, "STATUS ")));
    first.SendFrame(1, "ALIVEJOG 30 0 0 0 0 0 0 0 0");
    ASSERT_TRUE(PassUntil([&] { return rm.Jog().Value(0) == 30.0f; }));
    loop.ResetJogValues();
    Passes(1);
    EXPECT_FLOAT_EQ(rm.Jog().Value(0), 0.0f);
}

TEST_F(TextServer, ServerMessagesReachEveryClientOnTheNextPassAndWaitingOnesReachTheFirstClient)
{
    for (int i = 1; i <= 20; ++i) {
        DisplayMessages::instance().DisplayAndServerSetMessage("early " + std::to_string(i));
    }
    KvtClient& first = Connect();
    ASSERT_TRUE(PassUntil(Has(first, "MESSAGE early 20")));
    const auto early = first.Payloads("MESSAGE early ");
    ASSERT_FALSE(early.empty());
    // The newest ten at most, oldest first.
    EXPECT_LE(early.size(), 10u);
    EXPECT_EQ(early.back(), "MESSAGE early 20");
    EXPECT_EQ(first.Count("MESSAGE early 10"), 0);

    KvtClient& second = Connect();
    ASSERT_TRUE(PassUntil(Has(second, "STATUS ")));
    DisplayMessages::instance().ServerSetMessage("both of you");
    ASSERT_TRUE(PassUntil([&] { return first.Count("MESSAGE both of you") == 1 && second.Count("MESSAGE both of you") == 1; }));

    // A text with a reserved token is not sent, and the counter does not move for it.
    DisplayMessages::instance().ServerSetMessage("a KVTEND inside");
    DisplayMessages::instance().ServerSetMessage("after it");
    ASSERT_TRUE(PassUntil(Has(first, "MESSAGE after it")));
    EXPECT_TRUE(log.Contains(
        "KVT-Server: Could not send message to KVT client, it contains a reserved token: MESSAGE a KVTEND inside"));
    EXPECT_TRUE(Consecutive(first.Telegrams()));
}

TEST_F(TextServer, ASeriousFailureReachesTheClientsThoughNoStateIsPublished)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    ProcessHealth::instance().set_seriousFailReason("4 project file not found");
    ProcessHealth::instance().set_opMode(opModeSeriousFailure);
    // No pass has run since the last status; a reply answered on the reader leaves behind whatever
    // that pass still had on its way, so the count below is complete.
    c.SendFrame(1, "CMD GetVersion");
    ASSERT_TRUE(c.WaitFor([](const KvtClient& k) { return k.Count("INFO Version") == 1; }, 20s));
    const int statuses = c.Count("STATUS ");
    ASSERT_TRUE(PassUntil(Has(c, "MESSAGE ERROR: 4 project file not found")));
    EXPECT_EQ(c.Count("STATUS "), statuses);
}

TEST_F(TextServer, GarbageHalfFramesOverlongFramesAndStrayLineEndsKeepTheConnection)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    std::string garbage;
    for (int i = 0; i < 3000; ++i) {
        garbage += static_cast<char>((i * 37 + 11) % 256);
    }
    c.SendRaw(garbage);
    c.SendRaw("KVTSTART 2 ALIVEJOG " + std::string(1100, '7'));
    c.SendRaw(" KVTEND\n");
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] { return log.Contains("KVT-Server: Read buffer filled without KVTEND token, skipping message"); }));
    // A frame in two pieces, then a line end and a pause longer than the frame time-out.
    c.SendRaw("KVTSTART 3 ALIVE");
    c.SendRaw("JOG 42 0 0 0 0 0 0 0 0 KVTEND\n");
    ASSERT_TRUE(PassUntil([&] { return rm.Jog().Value(0) == 42.0f; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(ComServer::bodyTimeoutMs + 300));
    c.SendFrame(4, "ALIVEJOG 43 0 0 0 0 0 0 0 0");
    ASSERT_TRUE(PassUntil([&] { return rm.Jog().Value(0) == 43.0f; }));
    EXPECT_FALSE(c.Ended());
    EXPECT_FALSE(log.ContainsPart("Read error"));
}

TEST_F(TextServer, APauseInsideAFrameEndsThatConnectionWithReadError41AndTheOthersGoOn)
{
    KvtClient& stalled = Connect();
    KvtClient& other = Connect();
    ASSERT_TRUE(PassUntil(Has(other, "STATUS ")));
    stalled.SendRaw("KVTSTART 5 ALIVEJOG 1 2");
    ASSERT_TRUE(stalled.WaitFor([](const KvtClient& c) { return c.Ended(); }));
    EXPECT_TRUE(log.ContainsPart("ERROR: KVT-Server Read error 41 (read failed at body of message), "));
    // Logged right after the socket closes, so perhaps after the client saw the end.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Contains("KVT-Server: connection closed"); }));
    const int before = other.Count("STATUS ");
    ASSERT_TRUE(PassUntil(Has(other, "STATUS ", before + 3)));
    EXPECT_FALSE(other.Ended());
}

TEST_F(TextServer, TenThousandFramesInABurstAreAllRead)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    std::string burst;
    for (int i = 0; i < 10000; ++i) {
        burst += "KVTSTART " + std::to_string(i) + " ALIVEJOG " + std::to_string(i % 100) + " 0 0 0 0 0 0 0 " +
                 std::to_string(i == 9999 ? 1 : 0) + " KVTEND";
    }
    c.SendRaw(burst);
    ASSERT_TRUE(PassUntil([&] { return rm.Jog().Value(8) == 1.0f; }, 60s));
    EXPECT_FLOAT_EQ(rm.Jog().Value(0), 99.0f);
    EXPECT_FALSE(c.Ended());
}

TEST_F(TextServer, UnparsedFramesAndFramesWithoutTypeLeaveTheConnectionOpen)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    testing::internal::CaptureStdout();
    c.SendFrame(1, "LOGIN operator secret");
    c.SendRaw("KVTSTART 2 KVTEND KVTSTARTKVTEND");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Count("KVT-Server: Message without type ignored") == 2; }));
    c.SendFrame(3, "ALIVEJOG 9 0 0 0 0 0 0 0 0");
    ASSERT_TRUE(PassUntil([&] { return rm.Jog().Value(0) == 9.0f; }));
    const std::string out = testing::internal::GetCapturedStdout();
    // The type word only: a mistyped frame may carry a password.
    EXPECT_NE(out.find("Read, but not parsed: PROG LOGIN\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_FALSE(c.Ended());
}

struct TypeWordCase {
    const char* name;
    const char* request;
    bool answered;  // "CONFIG Tool ..." comes back; else the type word is printed as not parsed
};

class TypeWords : public TextServer, public ::testing::WithParamInterface<TypeWordCase> {};

// "CONFIG" is the one type word that must stand whole; the others only begin a type word.
TEST_P(TypeWords, OnlyTheWholeWordConfigIsAConfigurationRequest)
{
    const TypeWordCase& row = GetParam();
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    testing::internal::CaptureStdout();
    c.SendFrame(1, row.request);
    // Requests are served in order: the version reply marks the end of the row's.
    c.SendFrame(2, "CMD GetVersion");
    const bool replied = c.WaitFor([](const KvtClient& k) { return k.Count("INFO Version Velnor 16") == 1; });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(replied);
    const std::string type = std::string(row.request).substr(0, std::string(row.request).find(' '));
    EXPECT_EQ(c.Count("CONFIG Tool "), row.answered ? 1 : 0);
    EXPECT_EQ(out.find("Read, but not parsed: PROG " + type + "\n") != std::string::npos, !row.answered) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TypeWords,
    ::testing::Values(TypeWordCase{"Config", "CONFIG GetTool", true},
                      TypeWordCase{"ConfigWithALetterMore", "CONFIGX GetTool", false},
                      TypeWordCase{"ConfigAsAPrefix", "CONFIGURATION GetTool", false},
                      TypeWordCase{"ConfigInSmallLetters", "config GetTool", false}),
    [](const ::testing::TestParamInfo<TypeWordCase>& info) { return std::string(info.param.name); });

TEST_F(TextServer, StopEndsEveryConnectionAndItsThreads)
{
    KvtClient& a = Connect();
    KvtClient& b = Connect(false);
    ASSERT_TRUE(PassUntil(Has(a, "STATUS ")));
    manager.Stop();
    EXPECT_EQ(manager.ConnectionCount(), 0);
    EXPECT_EQ(manager.BoundPort(), 0);
    EXPECT_TRUE(a.WaitFor([](const KvtClient& c) { return c.Ended(); }));
    EXPECT_TRUE(log.Contains("ComServerManager: Stopped"));
    EXPECT_FALSE(log.ContainsPart("did not end in time"));
    (void)b;
}

} // namespace
