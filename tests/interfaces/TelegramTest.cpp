// Telegrams the text server sends unasked: the status fields of a crafted state, the global
// signals, interpreter events, variable changes, CAN bridge frames, and hooks that never block the
// threads that call them.
#include "foundation/ProcessHealth.h"
#include "tests/interfaces/TextServerKit.h"

#include <future>

#include "programs/MemoryPosition.h"
#include "support/RobotMasterTestAccess.h"

namespace {

using namespace TextServerKit;

// Changes the published state directly, so a test can set values that no running cycle would
// produce together.
void Publish(RobotMaster& rm, const std::function<void(DataTypes::RobotState&)>& change)
{
    RobotMasterTestAccess::ChangePublishedState(rm, change);
}

TEST_F(TextServer, TheStatusTelegramCarriesEveryFieldOfThePublishedState)
{
    Publish(rm, [](DataTypes::RobotState& s) {
        for (int j = 0; j < 9; ++j) {
            // Different values per joint make a swapped or shifted field show up. Joint 0 gives
            // -2.25 * 0, a negative zero, which the telegram prints as -0.00.
            s.jointSetpoints[j] = 1.5f + j;
            s.jointPositions[j] = -2.25f * j;
            s.jointCurrents[j] = 100 + j;
            s.errorCodes[j] = j == 2 ? 256 : 0;
        }
        // Chosen to show the rounding: positions have one decimal, so 10.04 becomes 10.0 and
        // 300.26 becomes 300.3, while the angles keep two.
        s.pose(0, 3) = 10.04f;
        s.pose(1, 3) = -20.0f;
        s.pose(2, 3) = 300.26f;
        s.angleA = 90.0f;
        s.angleB = -0.25f;
        s.angleC = 180.0f;
        s.overridePercent = 40.0f;
        // The inputs travel as one unsigned 64-bit number: bits 0 and 63 give 1 +
        // 9223372036854775808. A signed type would print this negative. Output bit 1 gives 2.
        s.digitalInputs[0] = s.digitalInputs[63] = true;
        s.digitalOutputs[1] = true;
        s.emergencyStop = 1;
        s.supplyVoltage = 48000;
        s.currentAll = 1234;
        s.hardwareState = "Error Joint 3";
        s.kinematicState = 22;
    });
    RobotMasterTestAccess::SetMotionType(rm, MotionTypeCartTool);
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    // The joint lists have 16 places and the controller 9 joints. The 7 places left are filled
    // with 0.0 for positions, 0 for currents and 4 for error codes.
    EXPECT_EQ(c.Payloads("STATUS ")[0],
              "STATUS MODE carttool POSJOINTSETPOINT 1.50 2.50 3.50 4.50 5.50 6.50 7.50 8.50 9.50 0.0 0.0 0.0 0.0 "
              "0.0 0.0 0.0 POSJOINTCURRENT -0.00 -2.25 -4.50 -6.75 -9.00 -11.25 -13.50 -15.75 -18.00 0.0 0.0 0.0 "
              "0.0 0.0 0.0 0.0 POSCARTROBOT 10.0 -20.0 300.3 90.00 -0.25 180.00 POSCARTPLATTFORM 0.0 0.0 0.0 "
              "OVERRIDE 40.0 DIN 9223372036854775809 DOUT 2 ESTOP 1 SUPPLY 48000 CURRENTALL 1234 CURRENTJOINTS 100 "
              "101 102 103 104 105 106 107 108 0 0 0 0 0 0 0 ERROR Error Joint 3 0 0 256 0 0 0 0 0 0 4 4 4 4 4 4 4 "
              "KINSTATE 22 OPMODE -1");
}

// When switching is false the telegram reports operation mode -1, whatever the number in opMode.
struct ModeCase {
    int motionType;
    bool switching;
    int opMode;
    std::string mode;
    std::string opModeField;
};

class StatusModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StatusModes, MotionTypeAndOperationModeFields)
{
    RobotMaster rm;
    const ModeCase& c = GetParam();
    RobotMasterTestAccess::SetOperationMode(rm, c.switching, c.opMode);
    // The telegram is built by a static function from its arguments, so no server or client is
    // needed. The RobotMaster just supplies the operation mode.
    const std::string t = ComServer::StatusTelegram(DataTypes::RobotState(), c.motionType, rm.GetOperationMode());
    EXPECT_EQ(t.rfind("STATUS MODE " + c.mode + " ", 0), 0u) << t;
    // OPMODE is the last field, so the text from its last occurrence to the end is the field with
    // its value.
    EXPECT_EQ(t.substr(t.rfind(" OPMODE ")), " OPMODE " + c.opModeField);
}

// The last two rows are the fallbacks: operation mode 7 is unknown and becomes -1, motion type 7
// is unknown and becomes joint, and mode 1 without switching becomes -1 as well.
INSTANTIATE_TEST_SUITE_P(ComServer, StatusModes,
                         ::testing::Values(ModeCase{0, true, 0, "joint", "0"}, ModeCase{1, true, 1, "cartbase", "1"},
                                           ModeCase{3, true, 2, "platform", "2"}, ModeCase{4, true, 7, "fsm", "-1"},
                                           ModeCase{7, false, 1, "joint", "-1"}));

TEST_F(TextServer, GlobalSignalsAndTheGripperComeFromTheControllersPublishedState)
{
    Publish(rm, [](DataTypes::RobotState& s) {
        // The 100 signals are sent as two numbers. Signal 0 is bit 0 of the first, giving 1.
        // Signals 64 and 99 are bits 0 and 35 of the second, giving 1 + 34359738368.
        s.globalSignals[0] = s.globalSignals[64] = s.globalSignals[99] = true;
        s.gripperSetpoints[0] = 37.5f;
    });
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "GSIG ")));
    EXPECT_EQ(c.Payloads("GSIG ")[0], "GSIG 1 34359738369");
    EXPECT_EQ(c.Payloads("GRIPPERSTATE ")[0], "GRIPPERSTATE 37.5");
}

TEST_F(TextServer, InterpreterEventsReachEveryClientAndOtherEventValuesSendNothing)
{
    KvtClient& a = Connect();
    KvtClient& b = Connect();
    // The second client's status shows that it is fully connected before the events are raised; a
    // client that joins later would miss them.
    ASSERT_TRUE(PassUntil(Has(b, "STATUS ")));
    // As the interpreters call it, from their threads.
    std::thread interpreter([] {
        ComServerManager::IpoResultsCallback(KVTEventExecAck, 3, 0, "");
        ComServerManager::IpoResultsCallback(KVTEventExecPause, 4, 1, "ignored");
        // 99 is no value of the enumeration and must produce no telegram, so five calls give four
        // events.
        ComServerManager::IpoResultsCallback(static_cast<KVTEventType>(99), 5, 0, "none");
        // Longer than the event buffer. "EXECERROR 6 0 " takes 14 characters and the terminating
        // zero one, which leaves 497 of the 1000 letters.
        ComServerManager::IpoResultsCallback(KVTEventExecError, 6, 0, std::string(1000, 'e'));
        ComServerManager::IpoResultsCallback(KVTEventExecEnd, 7, 2, "END");
    });
    interpreter.join();
    for (KvtClient* c : {&a, &b}) {
        // EXECEND is raised last and the order is kept, so once it has arrived the earlier events
        // are in too.
        ASSERT_TRUE(c->WaitFor([](const KvtClient& k) { return k.Count("EXECEND ") == 1; }));
        const auto events = c->Payloads("EXEC");
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0], "EXECACK 3 0");
        EXPECT_EQ(events[1], "EXECPAUSE 4 1");
        // Cut to the 512 bytes of the event buffer.
        EXPECT_EQ(events[2], "EXECERROR 6 0 " + std::string(511 - 14, 'e'));
        EXPECT_EQ(events[3], "EXECEND 7 2 END");
    }
}

TEST_F(TextServer, AChangedVariableIsReportedButThePositionTheCycleRefreshesIsNot)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    // Stored before the reported variable, so the exact comparison at the end would show a
    // telegram for it.
    rm.ProgramVariables().SetVariable(Programs::MemoryPosition("#position", DataTypes::RobotState(), false),
                                      Programs::StoreContentType::Unchanged);
    rm.ProgramVariables().SetVariableSingle("parts", 2.5, true);
    ASSERT_TRUE(c.WaitFor([](const KvtClient& k) { return k.Count("VARINFO ") >= 1; }));
    EXPECT_EQ(c.Payloads("VARINFO "), std::vector<std::string>{"VARINFO ValueNrVariable parts 2.5"});
}

TEST_F(TextServer, CanFramesAreForwardedInBridgeModeOnlyAndClosingSwitchesTheBridgeOff)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    // 200 does not fit a signed char and is stored as a negative value there. The telegram must
    // still show 200, so the bytes have to be written as unsigned.
    const char data[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<char>(200)};
    timespec at{};
    at.tv_nsec = 500;
    // Sent before bridge mode is on and so dropped. The expected list would otherwise begin with
    // ID 16.
    ComServerManager::CANReceiveCallback(nullptr, 0x10, 8, data, 0, at);
    ProcessHealth::instance().set_opMode(opModeCanBridge);
    ComServerManager::CANReceiveCallback(nullptr, 0x123, 3, data, 0, at);
    ASSERT_TRUE(c.WaitFor([](const KvtClient& k) { return k.Count("CANBridge Msg ") >= 1; }));
    // The identifier is written in decimal, 0x123 as 291. All eight data bytes appear although the
    // length is 3, so a reader has to use Len to tell which ones count.
    EXPECT_EQ(c.Payloads("CANBridge Msg "),
              std::vector<std::string>{"CANBridge Msg ID 291 Len 3 Data 1 2 3 4 5 6 7 200 Time 0 SystemTime 500"});
    // The operation mode is shared by the whole process, so the bridge must not stay on after the
    // client that used it has gone.
    c.Close();
    ASSERT_TRUE(TestSupport::WaitFor([] { return ProcessHealth::instance().get_opMode() == opModeNormal; }));
    EXPECT_TRUE(log.Contains("KVT-Server: Switch off CANBridge"));
}

TEST_F(TextServer, AHookCalledFromABusyCycleThreadNeverWaitsForAClientThatNeverReads)
{
    // A client that does not read, with a small receive buffer, so the connection fills up soon.
    Connect(false, 1024);
    // Its telegrams cannot be observed as it reads none, so the log tells when it is connected.
    ASSERT_TRUE(PassUntil([&] { return log.ContainsPart("ComServerManager: Client connected as active"); }));
    // The count is static and may already hold drops from other tests, so the growth is what is
    // checked.
    const unsigned long long droppedBefore = ComServerManager::DroppedHookEvents();
    // 200000 events of more than 300 bytes are over 60 MB, far beyond what the buffers take, so a
    // hook that waited for room would be stuck here.
    auto cycle = std::async(std::launch::async, [] {
        for (int i = 0; i < 200000; ++i) {
            ComServerManager::IpoResultsCallback(KVTEventExecEnd, i, 0, std::string(300, 'x'));
        }
    });
    // The time limit detects a blocked hook. The future of std::async also waits in its
    // destructor, so the thread has ended before the fixture is torn down.
    ASSERT_EQ(cycle.wait_for(120s), std::future_status::ready);
    EXPECT_GT(ComServerManager::DroppedHookEvents(), droppedBefore);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.ContainsPart(" client telegrams dropped, the clients take them too slowly"); },
                                     60s));
    // The sender's blocked write times out and ends that connection.
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] { return log.ContainsPart("KVT-Server: Could not write to stream, closing connection"); }, 60s));
    // The connection is removed after its write has failed, which can be a little later than the
    // log line, hence another wait.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return manager.ConnectionCount() == 0; }));
}

} // namespace
