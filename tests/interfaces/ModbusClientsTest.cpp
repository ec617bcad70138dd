// PLCs beside clients that misbehave: trickling a request, sending half a header, never reading
// their replies, breaking the framing, or arriving while the process has no descriptor left. The
// PLC that polls as it should is answered throughout, and each misbehaving client is closed alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Descriptors.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"
#include "tests/interfaces/ModbusKit.h"

namespace {

using ModbusKit::Client;
using ModbusKit::RawPeer;
using ModbusKit::Request;
using ModbusKit::Server;
using TestSupport::Descriptors;
using TestSupport::LogCapture;
using TestSupport::TestClock;
using TestSupport::WaitFor;
using Bytes = std::vector<uint8_t>;

// Input registers 0 to 3: product, version, mapping version.
const Bytes readSoftware{0x04, 0, 0, 0, 4};
const Bytes softwareReply{0x04, 8, 0x02, 0x69, 0, 13, 0, 14, 0, 1};

// Time stands still for the server unless a test moves it, so its time-outs close a connection
// only when a test means them to.
class ModbusClients : public ::testing::Test {
protected:
    ModbusClients() : server(&rm, &pm, 5, &clock), plc(server.Connect()) { EXPECT_TRUE(plc->Connected()); }

    bool PlcAnswered() { return plc->Registers(4, 0, 3) == (std::vector<uint16_t>{617, 13, 14}); }

    // Moves the server's time on in steps until it closes peer: the test cannot tell when the
    // server has taken the bytes whose age counts.
    bool ClosedAsTimePasses(RawPeer& peer, bool reading = true)
    {
        for (int i = 0; i < 200; ++i) {
            clock.AdvanceMs(500);
            if (peer.ClosedByServer(std::chrono::milliseconds(100), reading)) {
                return true;
            }
        }
        return false;
    }

    TestClock clock;
    RobotMaster rm;
    ProjectManager pm;
    Server server;
    std::unique_ptr<Client> plc;
};

TEST_F(ModbusClients, TricklingClientsAndAHalfHeaderHoldUpNoOtherPlc)
{
    LogCapture log;
    RawPeer first(server.Port());
    RawPeer second(server.Port());
    RawPeer half(server.Port());
    ASSERT_TRUE(first.Connected() && second.Connected() && half.Connected());
    ASSERT_TRUE(half.Send({0, 9, 0}));
    // Between any two bytes of the tricklers the PLC is answered.
    const Bytes request = Request(7, readSoftware);
    for (uint8_t byte : request) {
        ASSERT_TRUE(first.Send({byte}));
        ASSERT_TRUE(second.Send({byte}));
        ASSERT_TRUE(PlcAnswered());
    }
    EXPECT_EQ(first.Reply(), softwareReply);
    EXPECT_EQ(second.Reply(), softwareReply);

    // Past the request time-out the half header closes its own connection, no other.
    ASSERT_TRUE(first.Send({0, 8}));
    EXPECT_TRUE(ClosedAsTimePasses(half));
    EXPECT_TRUE(ClosedAsTimePasses(first));
    EXPECT_EQ(log.Count("Modbus: Request incomplete after 2000 ms, connection closed"), 2);
    ASSERT_TRUE(second.Send(request));
    EXPECT_EQ(second.Reply(), softwareReply);
    EXPECT_TRUE(PlcAnswered());
}

TEST_F(ModbusClients, AClientThatNeverReadsHoldsUpNoOtherPlcAndIsClosedAfterTheSendTimeOut)
{
    LogCapture log;
    RawPeer stuck(server.Port(), 1024);
    ASSERT_TRUE(stuck.Connected());
    EXPECT_GT(stuck.FloodWithoutReading(), 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(PlcAnswered()) << i;
    }
    EXPECT_FALSE(log.ContainsPart("Modbus: Reply not taken"));
    EXPECT_TRUE(ClosedAsTimePasses(stuck, false));
    EXPECT_TRUE(log.Contains("Modbus: Reply not taken within 2000 ms, connection closed"));
    EXPECT_TRUE(PlcAnswered());
}

// Restart and stop ask the listener only, which waits on no client.
TEST_F(ModbusClients, RestartAndStopAreNotHeldUpByAClientThatNeverReads)
{
    LogCapture log;
    RawPeer stuck(server.Port(), 1024);
    ASSERT_TRUE(stuck.Connected());
    stuck.FloodWithoutReading();
    ASSERT_TRUE(PlcAnswered());
    server.server.Restart();
    ASSERT_TRUE(WaitFor([&] { return log.Count("Modbus Server started") == 1 && server.Port() != 0; }));
    EXPECT_TRUE(stuck.ClosedByServer());
    auto again = server.Connect();
    EXPECT_EQ(again->Registers(4, 0, 1), std::vector<uint16_t>{617});

    RawPeer another(server.Port(), 1024);
    ASSERT_TRUE(another.Connected());
    another.FloodWithoutReading();
    EXPECT_EQ(again->Registers(4, 0, 1), std::vector<uint16_t>{617});
    EXPECT_TRUE(server.server.StopAndWait(std::chrono::seconds(10)));
    EXPECT_TRUE(another.ClosedByServer());
}

struct FramingCase {
    const char* name;
    std::vector<Bytes> segments;  // sent one after the other
    std::vector<Bytes> replies;   // their replies in order, from the function code on
    bool closes;                  // then the server closes the connection
    uint16_t register150;         // holding registers 150 and 151 afterwards (0 before)
    uint16_t register151;
};

std::ostream& operator<<(std::ostream& out, const FramingCase& c)
{
    return out << c.name;
}

Bytes Joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

std::vector<Bytes> OneByOne(const Bytes& bytes)
{
    std::vector<Bytes> segments;
    for (uint8_t b : bytes) {
        segments.push_back({b});
    }
    return segments;
}

// A write of holding register 151, its bytes hidden in other requests.
const Bytes write151 = Request(9, {0x06, 0, 151, 0, 99});

// An MBAP header of its own: transaction 5, the protocol id and length given, unit 1.
Bytes Header(int protocol, int length)
{
    return {0, 5, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 1};
}

class Framing : public ModbusClients, public ::testing::WithParamInterface<FramingCase> {};

INSTANTIATE_TEST_SUITE_P(
    Requests, Framing,
    ::testing::Values(
        FramingCase{"ProtocolIdNotZero", {Joined({Header(1, 6), {0x06, 0, 150, 0, 7}})}, {}, true, 0, 0},
        FramingCase{"LengthOne", {Joined({Header(0, 1), write151})}, {}, true, 0, 0},
        FramingCase{"Length255", {Joined({Header(0, 255), Bytes(254, 0)})}, {}, true, 0, 0},
        FramingCase{"LengthShorterThanTheRead", {Joined({Header(0, 4), {0x03, 0, 150}})}, {}, true, 0, 0},
        FramingCase{"LengthLongerThanTheWrite", {Joined({Header(0, 7), {0x06, 0, 150, 0, 7, 0}})}, {}, true, 0, 0},
        // The over-long payload of a write of several registers is never taken as a request.
        FramingCase{"OverLongWriteOfRegisters",
                    {Joined({Header(0, 9 + static_cast<int>(write151.size())), {0x10, 0, 150, 0, 1, 2, 0, 7},
                             write151})},
                    {},
                    true,
                    0,
                    0},
        // Byte count and quantity disagree within a well-framed request: the protocol's exception.
        FramingCase{"WriteOfRegistersWithTooManyBytes",
                    {Joined({Header(0, 11), {0x10, 0, 150, 0, 1, 4, 0, 7, 0, 8}}), write151},
                    {{0x90, 3}, {0x06, 0, 151, 0, 99}},
                    false,
                    0,
                    99},
        FramingCase{"ReportIdWithTrailingBytes", {Joined({Header(0, 2 + 3), {0x11}, {0, 0, 0}})}, {}, true, 0, 0},
        FramingCase{"UnknownFunctionWithABody", {Joined({Header(0, 4), {0x41, 1, 2}}), write151},
                    {{0xC1, 1}, {0x06, 0, 151, 0, 99}}, false, 0, 99},
        FramingCase{"TwoRequestsInOneSegment", {Joined({Request(1, {0x06, 0, 150, 0, 7}), write151})},
                    {{0x06, 0, 150, 0, 7}, {0x06, 0, 151, 0, 99}}, false, 7, 99},
        FramingCase{"OneRequestInTwelveSegments", OneByOne(Request(3, {0x06, 0, 150, 0, 7})), {{0x06, 0, 150, 0, 7}},
                    false, 7, 0}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST_P(Framing, EachRequestIsTheLengthItsHeaderGives)
{
    const FramingCase& c = GetParam();
    LogCapture log;
    RawPeer peer(server.Port());
    ASSERT_TRUE(peer.Connected());
    for (const Bytes& segment : c.segments) {
        ASSERT_TRUE(peer.Send(segment));
    }
    for (const Bytes& reply : c.replies) {
        EXPECT_EQ(peer.Reply(), reply);
    }
    if (c.closes) {
        EXPECT_TRUE(peer.ClosedByServer());
        EXPECT_TRUE(log.ContainsPart("Modbus: Request refused ("));
    }
    EXPECT_EQ(plc->Registers(3, 150, 2), (std::vector<uint16_t>{c.register150, c.register151}));
}

// Real time here: the accept pause ends on its own. While the process has no descriptor left the
// test only records what it sees: reporting a failure needs descriptors of its own (the sanitizers
// check memory through a pipe), so the checks come once they are given back.
TEST(ModbusDescriptors, AcceptsThatFindNoDescriptorPauseAndServingGoesOn)
{
    RobotMaster rm;
    ProjectManager pm;
    Server server(&rm, &pm);
    auto plc = server.Connect();
    ASSERT_TRUE(plc->Connected());
    // Answered once, so the server has accepted the PLC before the descriptors run out: the kernel
    // completes a connection before the server takes it.
    ASSERT_EQ(plc->Registers(4, 0, 1), std::vector<uint16_t>{617});
    LogCapture log;
    std::unique_ptr<RawPeer> late;
    bool lateConnected = false;
    bool refusalLogged = false;
    bool lateSent = false;
    int answeredDuringShortage = 0;
    int refusalLines = 0;
    {
        Descriptors descriptors(256);
        descriptors.Exhaust();
        descriptors.FreeOne();
        late = std::make_unique<RawPeer>(server.Port());
        lateConnected = late->Connected();
        refusalLogged = lateConnected &&
                        WaitFor([&] { return log.Contains("Modbus: Could not accept new client: Too many open files"); });
        lateSent = refusalLogged && late->Send(Request(2, readSoftware));
        for (int i = 0; lateSent && i < 20; ++i) {
            uint16_t value = 0;
            if (plc->ReadQuietly(4, 0, 1, &value) && value == 617) {
                ++answeredDuringShortage;
            }
        }
        // The listener retries with pauses: one line for the whole shortage, not one per pass.
        refusalLines = log.Count("Modbus: Could not accept new client: Too many open files");
    }
    ASSERT_TRUE(lateConnected);
    ASSERT_TRUE(refusalLogged);
    ASSERT_TRUE(lateSent);
    EXPECT_EQ(answeredDuringShortage, 20);
    EXPECT_EQ(refusalLines, 1);
    EXPECT_EQ(late->Reply(), softwareReply);
    EXPECT_TRUE(log.ContainsPart("Modbus: Accepting clients again after "));
    EXPECT_EQ(plc->Registers(4, 0, 1), std::vector<uint16_t>{617});
}

TEST(ModbusDescriptors, TheConnectionCountIsBoundedByTheDescriptorLimit)
{
    Modbus::ModbusServer server;
    LogCapture log;
    Descriptors descriptors(1024);
    EXPECT_EQ(ServerSettings::ModbusConnectionBound(), 1024 - ServerSettings::descriptorsKept);
    server.SetMaxConnections(2000);
    EXPECT_EQ(server.GetMaxConnections(), 896);
    EXPECT_TRUE(log.Contains("Modbus: Max connections 2000 beyond what the descriptor limit leaves room for, 896 used"));
    server.SetMaxConnections(896);
    EXPECT_EQ(server.GetMaxConnections(), 896);
    Descriptors fewer(100);
    EXPECT_EQ(ServerSettings::ModbusConnectionBound(), 1);
}

} // namespace
