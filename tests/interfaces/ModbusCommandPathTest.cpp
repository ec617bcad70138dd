// A PLC's writes through the command path: each write acts on the thread that runs the path (the
// main loop's), its reply goes out only after that, and while it waits only its own connection
// waits, its further requests unread so their order stands.
#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <vector>

#include "core/MotionType.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"
#include "tests/interfaces/ModbusKit.h"

namespace {

using ModbusKit::RawPeer;
using ModbusKit::Request;
using ModbusKit::Server;
using TestSupport::LogCapture;
using TestSupport::WaitFor;

// Holding register 187 is the override × 100.
std::vector<uint8_t> WriteOverride(int hundredths)
{
    return {0x06, 0, 187, static_cast<uint8_t>(hundredths >> 8), static_cast<uint8_t>(hundredths)};
}
const std::vector<uint8_t> readOverride{0x03, 0, 187, 0, 1};

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool NothingToRead(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 0;
}

// The test is the main loop: nothing runs the path but RunPath.
class ModbusCommandPath : public ::testing::Test {
protected:
    // handClock: the test's clock measures the server's time-outs.
    explicit ModbusCommandPath(bool handClock = false) : server(&rm, &pm, 5, handClock ? &clock : nullptr, false) {}

    // budget: the requests run at most (the next write may come while this pass runs).
    int RunPath(int budget = CommandPath::passBudget)
    {
        return rm.Commands().RunPending(
            true, [this] { rm.Snapshot().Publish(ComposeSnapshot(rm)); }, budget);
    }
    bool OneWaits()
    {
        return WaitFor([&] { return rm.Commands().Pending() == 1; });
    }

    TestSupport::TestClock clock;
    RobotMaster rm;
    ProjectManager pm;
    Server server;
};

TEST_F(ModbusCommandPath, AWriteIsAnsweredAfterItsEffectRanAndHoldsUpOnlyItsOwnConnection)
{
    RawPeer plc(server.Port());
    ASSERT_TRUE(plc.Connected());
    auto other = server.Connect();
    ASSERT_TRUE(other->Connected());
    ASSERT_TRUE(plc.Send(Concat(Request(1, WriteOverride(5000)), Request(2, readOverride))));
    ASSERT_TRUE(OneWaits());

    // Another PLC is served meanwhile; the read behind the write stays unread, its reply unsent.
    EXPECT_EQ(other->Registers(4, 0, 4), (std::vector<uint16_t>{617, 13, 14, 1}));
    EXPECT_FLOAT_EQ(rm.GetOverride(), 100.0f);
    EXPECT_EQ(rm.Commands().Pending(), 1u);
    EXPECT_TRUE(NothingToRead(plc.Fd()));

    // The effect runs in this thread's pass, then the reply and the read behind it, which sees it.
    EXPECT_EQ(RunPath(), 1);
    EXPECT_FLOAT_EQ(rm.GetOverride(), 50.0f);
    EXPECT_EQ(plc.Reply(), WriteOverride(5000));
    EXPECT_EQ(plc.Reply(), (std::vector<uint8_t>{0x03, 2, 0x13, 0x88}));
    EXPECT_EQ(server.server.WritesApplied(), 1u);
}

TEST_F(ModbusCommandPath, PipelinedWritesActOneAtATimeInTheOrderSent)
{
    RawPeer plc(server.Port());
    ASSERT_TRUE(plc.Connected());
    // Holding register 188 is the motion type.
    const std::vector<std::vector<uint8_t>> writes = {
        WriteOverride(2000), {0x06, 0, 188, 0, 2}, WriteOverride(3000), {0x06, 0, 188, 0, 3}, WriteOverride(4000)};
    std::vector<uint8_t> bytes;
    for (std::size_t k = 0; k < writes.size(); ++k) {
        bytes = Concat(bytes, Request(static_cast<int>(k + 1), writes[k]));
    }
    ASSERT_TRUE(plc.Send(bytes));
    const float overrides[] = {20.0f, 20.0f, 30.0f, 30.0f, 40.0f};
    const int motionTypes[] = {MotionTypeJoint, MotionTypeCartTool, MotionTypeCartTool, MotionTypePlatform,
                               MotionTypePlatform};
    for (std::size_t k = 0; k < writes.size(); ++k) {
        SCOPED_TRACE(k);
        // Only ever one of the connection's requests in the path.
        ASSERT_TRUE(OneWaits());
        ASSERT_EQ(RunPath(1), 1);
        EXPECT_FLOAT_EQ(rm.GetOverride(), overrides[k]);
        EXPECT_EQ(rm.CurrentMotionType(), motionTypes[k]);
        EXPECT_EQ(plc.Reply(), writes[k]);
    }
    EXPECT_EQ(rm.Commands().Pending(), 0u);
}

TEST_F(ModbusCommandPath, AWriteWhoseClientLeftBeforeItsReplyStillActs)
{
    LogCapture log;
    {
        RawPeer plc(server.Port());
        ASSERT_TRUE(plc.Connected());
        ASSERT_TRUE(plc.Send(Request(1, WriteOverride(5000))));
        ASSERT_TRUE(OneWaits());
    }
    EXPECT_EQ(RunPath(), 1);
    EXPECT_FLOAT_EQ(rm.GetOverride(), 50.0f);
    // The server finds the client gone once it reads again, and its place is free.
    EXPECT_TRUE(WaitFor([&] { return log.ContainsPart("Modbus: Lost client"); }));
    auto next = server.Connect();
    ASSERT_TRUE(next->Connected());
    EXPECT_EQ(next->Registers(3, 187, 1), std::vector<uint16_t>{5000});
}

TEST_F(ModbusCommandPath, StoppingWhileAWriteWaitsEndsTheListenerAndDropsTheWrite)
{
    RawPeer plc(server.Port());
    ASSERT_TRUE(plc.Connected());
    ASSERT_TRUE(plc.Send(Request(1, WriteOverride(5000))));
    ASSERT_TRUE(OneWaits());
    EXPECT_TRUE(server.server.StopAndWait(std::chrono::seconds(10)));
    EXPECT_EQ(rm.Commands().Pending(), 0u);
    EXPECT_EQ(RunPath(), 0);
    EXPECT_FLOAT_EQ(rm.GetOverride(), 100.0f);
    EXPECT_TRUE(plc.ClosedByServer());
}

class ModbusCommandPathTimeOuts : public ModbusCommandPath {
protected:
    ModbusCommandPathTimeOuts() : ModbusCommandPath(true) {}
};

TEST_F(ModbusCommandPathTimeOuts, TheTimeAWriteWaitsInThePathIsNotTheClientsDelay)
{
    RawPeer plc(server.Port());
    ASSERT_TRUE(plc.Connected());
    // The read's first bytes come behind the write; its rest only after the write's reply.
    const std::vector<uint8_t> read = Request(2, readOverride);
    ASSERT_TRUE(plc.Send(Concat(Request(1, WriteOverride(5000)), {read.begin(), read.begin() + 4})));
    ASSERT_TRUE(OneWaits());
    clock.AdvanceMs(3 * Modbus::ModbusServer::requestTimeoutMs);
    // Another client's request makes the listener look at every time-out once more.
    auto other = server.Connect();
    ASSERT_TRUE(other->Connected());
    EXPECT_EQ(other->Registers(4, 0, 1), std::vector<uint16_t>{617});
    EXPECT_EQ(RunPath(), 1);
    EXPECT_EQ(plc.Reply(), WriteOverride(5000));
    ASSERT_TRUE(plc.Send({read.begin() + 4, read.end()}));
    EXPECT_EQ(plc.Reply(), (std::vector<uint8_t>{0x03, 2, 0x13, 0x88}));
}

} // namespace
