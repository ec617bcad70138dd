// The first-generation protocol under bus faults: readings that are no measurements, another master,
// a bus that goes away, set-points beyond the module's range.
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocolZELCAN.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV1JointModule.h"
#include "sim/VirtualCanPeer.h"
#include "tests/hardware/ZelcanTestKit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ZelcanTest::Bus;
using ZelcanTest::BusFile;
using ZelcanTest::Eventually;
using ZelcanTest::waitLimit;

// Module positions as the frames carry them (bytes 2 and 3), of the controller's frames to id.
std::vector<int> PositionsSentTo(const Sim::VirtualCanHub& hub, int id)
{
    std::vector<int> raws;
    for (const auto& logged : hub.FrameLog())
        if (static_cast<int>(logged.frame.id) == id && logged.frame.data[0] == HardwareProtocolZELCAN::positionFrame)
            raws.push_back(logged.frame.data[2] * 256 + logged.frame.data[3]);
    return raws;
}

class ZelcanFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        ASSERT_TRUE(bus.protocol.Connect());
        ASSERT_TRUE(bus.hub.WaitForFrame([](const Hardware::CanFrame& f) { return f.id == 0x010; }, waitLimit));
        ASSERT_TRUE(bus.hub.WaitForPeers(2, waitLimit));
        bus.hub.ClearLog();
    }
    void TearDown() override { ProcessHealth::instance().set_opMode(opModeNormal); }

    // A reply of module i, once the protocol's table holds it.
    void Answer(int i, std::initializer_list<std::uint8_t> bytes)
    {
        const int id = bus.protocol.joints[i].canId.load() + 1;
        peer.Send(id, bytes);
        ASSERT_TRUE(bus.TableHolds(id, std::vector<int>(bytes.begin(), bytes.end())));
    }

    Bus bus;
    Sim::VirtualCanPeer peer{bus.hub.Endpoint()};
};

TEST_F(ZelcanFaultsTest, AModuleNotYetMeasuredIsSentNothingWhileListening)
{
    bus.state.jointSetpoints[0] = 50.0f;
    bus.state.jointSetpoints[1] = 50.0f;
    for (int i = 0; i < HardwareProtocolZELCAN::listenCycles; ++i)
        bus.protocol.SetJoints(bus.state);
    EXPECT_TRUE(PositionsSentTo(bus.hub, 16).empty());
    EXPECT_TRUE(PositionsSentTo(bus.hub, 32).empty());

    // Never heard: the only frame it can answer carries the set-point (a module starts disabled).
    bus.protocol.SetJoints(bus.state);
    ASSERT_TRUE(bus.hub.WaitForFrames(3, waitLimit));
    EXPECT_THAT(PositionsSentTo(bus.hub, 16), ::testing::ElementsAre(32000 + 50 * 190));
}

TEST_F(ZelcanFaultsTest, NeverHeardStaleAndFaultyRepliesAreNoPositions)
{
    bus.Listen();
    Answer(0, {0x00, 0x7F, 0x7D, 0x00, 0, 0, 0, 0});
    Answer(1, {0x00, 0x7F, 0x84, 0x6C, 0, 0, 0, 0});
    bus.protocol.SetJoints(bus.state);
    EXPECT_FLOAT_EQ(bus.protocol.joints[1].position.load(), 10.0f);
    EXPECT_EQ(bus.protocol.joints[2].errorCode.load(), HardwareProtocolZELCAN::ErrCan) << "never heard";
    EXPECT_FLOAT_EQ(bus.protocol.joints[2].position.load(), 0.0f) << "not the table's never-heard bytes";

    // An encoder error with a false position: the error shows, the last position stands.
    Answer(1, {0x20, 0x7F, 0x00, 0x10, 0, 0, 0, 0});
    bus.protocol.SetJoints(bus.state);
    EXPECT_EQ(bus.protocol.joints[1].stateText.get(), "_ENC");
    EXPECT_FLOAT_EQ(bus.protocol.joints[1].position.load(), 10.0f);

    // Module 0 answers no more: it reads as a CAN error once three cycles and the time have passed.
    bus.protocol.SetJoints(bus.state);
    EXPECT_EQ(bus.protocol.joints[0].errorCode.load(), 0);
    bus.clock.Advance(HardwareProtocolZELCAN::staleAfter);
    bus.protocol.SetJoints(bus.state);
    EXPECT_EQ(bus.protocol.joints[0].errorCode.load(), HardwareProtocolZELCAN::ErrCan);
    EXPECT_EQ(bus.protocol.joints[0].motorEnabled.load(), 0);
    EXPECT_FALSE(bus.protocol.GetMotorEnabled());
}

// Under load the replies of every module can reach the table a few cycles late at once: that is
// no silence. A module that stays silent still reads as a CAN error, and its next reply ends it.
TEST_F(ZelcanFaultsTest, RepliesFiledSomeCyclesLateAreNoSilenceButASilenceIs)
{
    // A fit reply, told from the one before by its inputs byte.
    std::uint8_t inputs = 0;
    auto renew = [&](std::initializer_list<int> modules) {
        for (int i : modules)
            Answer(i, {0x00, 0x7F, 0x7D, 0x00, 0, 0, 0, ++inputs});
    };
    auto cycle = [&] {
        bus.clock.AdvanceMs(10);
        bus.protocol.SetJoints(bus.state);
    };
    bus.Listen();
    renew({0, 1, 2});
    cycle();
    ASSERT_EQ(bus.protocol.GetErrorShort(), "NoError");

    for (int late = 0; late < 2 * HardwareProtocolZELCAN::staleCycles; ++late) {
        cycle();
        EXPECT_EQ(bus.protocol.GetErrorShort(), "NoError") << late + 1 << " cycles without a new reply";
        EXPECT_TRUE(bus.protocol.GetMotorEnabled());
    }
    renew({0, 1, 2});
    cycle();
    EXPECT_EQ(bus.protocol.GetErrorShort(), "NoError");

    // Module 1 falls silent: a CAN error once the time has passed, while the others fit.
    const auto cyclesToSilence = HardwareProtocolZELCAN::staleAfter / std::chrono::milliseconds(10);
    for (int i = 0; i < cyclesToSilence; ++i) {
        EXPECT_EQ(bus.protocol.joints[1].errorCode.load(), 0) << i << " cycles";
        renew({0, 2});
        cycle();
    }
    EXPECT_EQ(bus.protocol.joints[1].errorCode.load(), HardwareProtocolZELCAN::ErrCan);
    EXPECT_EQ(bus.protocol.joints[0].errorCode.load(), 0);
    EXPECT_EQ(bus.protocol.GetErrorShort(), "_CAN");
    EXPECT_FALSE(bus.protocol.GetMotorEnabled());

    // It answers again: fit at its first reply, and it stays fit while it answers.
    for (int i = 0; i < 5; ++i) {
        renew({0, 1, 2});
        cycle();
        EXPECT_EQ(bus.protocol.GetErrorShort(), "NoError") << i;
        EXPECT_TRUE(bus.protocol.GetMotorEnabled());
    }
}

TEST_F(ZelcanFaultsTest, APositionFrameOfAnotherMasterStopsTheController)
{
    TestSupport::LogCapture log;
    peer.Send(0x20, {0x01, 0x09}); // a command frame is no position command
    peer.Send(0x21, {0x04, 0x7F, 0x7D, 0x00, 0, 0, 0, 0}); // nor a reply that begins like one
    peer.Send(0x30, {0x04, 0x80, 0x00, 0x00, 0x05, 0x00});
    ASSERT_TRUE(Eventually([] { return ProcessHealth::instance().get_opMode() == opModeSeriousFailure; }));
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "79 alien CAN msg");
    EXPECT_TRUE(log.Contains("ERROR - alien position command detected - ABORT!"));
}

TEST_F(ZelcanFaultsTest, ABusWithoutAnyAnswerIsLeftSoThatItCanBeJoinedAgain)
{
    TestSupport::LogCapture log;
    bus.Listen();
    Answer(0, {0x00, 0x7F, 0x7D, 0x10, 0, 0, 0, 0});
    bus.protocol.SetJoints(bus.state);
    for (int i = 0; i < HardwareProtocolZELCAN::silentCyclesBeforeDisconnect; ++i)
        bus.protocol.SetJoints(bus.state);
    EXPECT_TRUE(bus.protocol.GetConnectionStatus()) << "a hundred silent cycles are still a bus";
    bus.protocol.SetJoints(bus.state);
    EXPECT_FALSE(bus.protocol.GetConnectionStatus());
    EXPECT_TRUE(log.Contains("ProtocolZELCAN: no module answered for 100 cycles, disconnecting"));

    // Joined again, old replies count for nothing: the module is listened to and measured anew,
    // and until then it is sent the last position it reported, not the set-point.
    ASSERT_TRUE(bus.protocol.Connect());
    ASSERT_TRUE(bus.protocol.GetConnectionStatus());
    bus.hub.ClearLog();
    bus.state.jointSetpoints[0] = 100.0f;
    bus.Listen();
    EXPECT_TRUE(PositionsSentTo(bus.hub, 16).empty());
    bus.protocol.SetJoints(bus.state);
    EXPECT_EQ(bus.protocol.GetErrorShort(), "_CAN");
    ASSERT_TRUE(bus.hub.WaitForFrame(
        [](const Hardware::CanFrame& f) { return f.id == 16 && f.data[2] == 0x7D && f.data[3] == 0x10; }, waitLimit));
    EXPECT_THAT(PositionsSentTo(bus.hub, 16), ::testing::Not(::testing::Contains(32000 + 100 * 190)));
}

TEST_F(ZelcanFaultsTest, ASetPointBeyondTheModuleRangeIsLoggedOncePerEpisode)
{
    TestSupport::LogCapture log;
    bus.Listen();
    Answer(2, {0x00, 0x7F, 0x7D, 0x00, 0, 0, 0, 0});
    bus.protocol.SetJoints(bus.state);
    for (float target : {200.0f, 210.0f, 10.0f, 220.0f}) {
        bus.state.jointSetpoints[2] = target;
        bus.protocol.SetJoints(bus.state);
    }
    EXPECT_EQ(log.Count("ProtocolZELCAN: set-point 200.000 of joint 2 is beyond the module's range, held at 65535"), 1);
    EXPECT_EQ(log.Count("ProtocolZELCAN: set-point 210.000 of joint 2 is beyond the module's range, held at 65535"), 0);
    EXPECT_EQ(log.Count("ProtocolZELCAN: set-point 220.000 of joint 2 is beyond the module's range, held at 65535"), 1);
}

} // namespace
