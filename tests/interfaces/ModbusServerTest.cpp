// The Modbus server as PLCs see it: every function code within and beyond its count limits, writes
// acting only when accepted, reads refreshed before the reply, the client limit, restart and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LogCapture.h"
#include "tests/interfaces/ModbusKit.h"

namespace {

using namespace std::chrono_literals;
using ModbusKit::Client;
using ModbusKit::Server;
using TestSupport::LogCapture;
using TestSupport::WaitFor;

class ModbusServerTest : public ::testing::Test {
protected:
    ModbusServerTest() : server(&rm, &pm), client(server.Connect()) { EXPECT_TRUE(client->Connected()); }

    RobotMaster rm;
    ProjectManager pm;
    Server server;
    std::unique_ptr<Client> client;
};

struct RawCase {
    const char* name;
    std::vector<uint8_t> pdu;
    int exception;   // 0: a normal reply
    float override;  // the controller's override afterwards (it starts at 100)
};

std::ostream& operator<<(std::ostream& out, const RawCase& c)
{
    return out << c.name;
}

class FunctionCodes : public ModbusServerTest, public ::testing::WithParamInterface<RawCase> {};

// Holding register 187 is the override × 100: 5000 (0x1388) asks for 50 %.
INSTANTIATE_TEST_SUITE_P(
    Limits, FunctionCodes,
    ::testing::Values(
        RawCase{"ReadCoilsWholeTable", {0x01, 0, 0, 0x01, 0xAC}, 0, 100},
        RawCase{"ReadCoilsPastTable", {0x01, 0, 1, 0x01, 0xAC}, 2, 100},
        RawCase{"ReadCoils2001", {0x01, 0, 0, 0x07, 0xD1}, 3, 100},
        RawCase{"ReadCoilsNone", {0x01, 0, 0, 0, 0}, 3, 100},
        RawCase{"ReadDiscreteWholeTable", {0x02, 0, 0, 0x01, 0xAC}, 0, 100},
        RawCase{"ReadDiscrete2001", {0x02, 0, 0, 0x07, 0xD1}, 3, 100},
        RawCase{"ReadHolding125", {0x03, 0x02, 0x71, 0, 125}, 0, 100},
        RawCase{"ReadHolding126", {0x03, 0, 0, 0, 126}, 3, 100},
        RawCase{"ReadHoldingPastTable", {0x03, 0x02, 0xBC, 0, 51}, 2, 100},
        RawCase{"ReadInput125", {0x04, 0, 0, 0, 125}, 0, 100},
        RawCase{"ReadInput126", {0x04, 0, 0, 0, 126}, 3, 100},
        RawCase{"WriteCoilLast", {0x05, 0x01, 0xAB, 0xFF, 0x00}, 0, 100},
        RawCase{"WriteCoilPastTable", {0x05, 0x01, 0xAC, 0xFF, 0x00}, 2, 100},
        RawCase{"WriteCoilBadValue", {0x05, 0, 0x87, 0x12, 0x34}, 3, 100},
        RawCase{"WriteRegister", {0x06, 0, 187, 0x13, 0x88}, 0, 50},
        RawCase{"WriteRegisterPastTable", {0x06, 0x02, 0xEE, 0x13, 0x88}, 2, 100},
        RawCase{"WriteCoils1969", {0x0F, 0, 0, 0x07, 0xB1, 1, 0xFF}, 3, 100},
        RawCase{"WriteCoilsPastTable", {0x0F, 0x01, 0xAB, 0, 2, 1, 0x03}, 2, 100},
        RawCase{"WriteRegisters", {0x10, 0, 187, 0, 1, 2, 0x13, 0x88}, 0, 50},
        RawCase{"WriteRegisters124", {0x10, 0, 187, 0, 124, 2, 0x13, 0x88}, 3, 100},
        RawCase{"WriteRegistersPastTable", {0x10, 0x02, 0xEE, 0, 1, 2, 0x13, 0x88}, 2, 100},
        RawCase{"MaskWrite", {0x16, 0, 187, 0, 0, 0x13, 0x88}, 0, 50},
        RawCase{"MaskWritePastTable", {0x16, 0x02, 0xEE, 0, 0, 0x13, 0x88}, 2, 100},
        RawCase{"WriteAndRead", {0x17, 0, 187, 0, 1, 0, 187, 0, 1, 2, 0x13, 0x88}, 0, 50},
        RawCase{"WriteAndReadWrite122", {0x17, 0, 0, 0, 1, 0, 187, 0, 122, 2, 0x13, 0x88}, 3, 100},
        RawCase{"WriteAndReadRead126", {0x17, 0, 0, 0, 126, 0, 187, 0, 1, 2, 0x13, 0x88}, 3, 100},
        RawCase{"WriteAndReadWritePastTable", {0x17, 0, 0, 0, 1, 0x02, 0xEE, 0, 1, 2, 0x13, 0x88}, 2, 100},
        RawCase{"Diagnostics", {0x08, 0, 0, 0x12, 0x34}, 1, 100}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST_P(FunctionCodes, AnsweredWithinTheLimitsAndAnExceptionChangesNothing)
{
    const RawCase& c = GetParam();
    const std::vector<uint8_t> reply = client->Raw(c.pdu);
    ASSERT_GE(reply.size(), 2u);
    if (c.exception == 0) {
        EXPECT_EQ(reply[0], c.pdu[0]);
    } else {
        EXPECT_EQ(reply[0], c.pdu[0] | 0x80);
        EXPECT_EQ(reply[1], c.exception);
    }
    // The client is still served; its requests are handled in order, so the write has been acted on.
    EXPECT_EQ(client->Registers(4, 0, 4), (std::vector<uint16_t>{617, 13, 14, 1}));
    EXPECT_FLOAT_EQ(rm.GetOverride(), c.override);
}

TEST_F(ModbusServerTest, ReadsAreRefreshedBeforeTheReplyAndTheRestIsPlainStorage)
{
    EXPECT_EQ(client->Registers(3, 180, 1), std::vector<uint16_t>{500});
    // Reads come from the controller's snapshot: what the test set directly is published first.
    rm.SetOverride(25.0f);
    ASSERT_TRUE(server.Settle());
    EXPECT_EQ(client->Registers(3, 187, 1), std::vector<uint16_t>{2500});
    // Function 23 answers with its read range as the controller has it now.
    rm.SetOverride(30.0f);
    ASSERT_TRUE(server.Settle());
    uint16_t written = 77;
    uint16_t read[2] = {};
    ASSERT_EQ(modbus_write_and_read_registers(client->Context(), 150, 1, &written, 186, 2, read), 2);
    EXPECT_EQ(read[1], 3000);
    EXPECT_EQ(client->Registers(3, 150, 1), std::vector<uint16_t>{77});
    EXPECT_EQ(client->Registers(4, 5, 1), std::vector<uint16_t>{0});
    EXPECT_TRUE(client->WriteCoil(5, true));
    EXPECT_EQ(client->Bits(1, 5, 1), std::vector<uint8_t>{1});
}

TEST_F(ModbusServerTest, TheSixthClientIsClosedAtOnceAndTheFiveAreStillServed)
{
    LogCapture log;
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(server.Connect());
        ASSERT_TRUE(others.back()->Connected());
        EXPECT_EQ(others.back()->Registers(4, 3, 1), std::vector<uint16_t>{1});
    }
    Client sixth(server.Port());
    ASSERT_TRUE(WaitFor([&] {
        return log.Contains("Modbus: Cannot accept new client (limit 5 reached), closing connection");
    }));
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_input_registers(sixth.Context(), 3, 1, &value), -1);
    for (auto& c : others) {
        EXPECT_EQ(c->Registers(4, 0, 1), std::vector<uint16_t>{617});
    }
    EXPECT_EQ(client->Registers(4, 0, 1), std::vector<uint16_t>{617});
}

TEST_F(ModbusServerTest, RestartServesAgainKeepingTheRegistersAndANewStartBeginsAfresh)
{
    LogCapture log;
    ASSERT_TRUE(client->WriteRegister(150, 1234));
    server.server.Restart();
    ASSERT_TRUE(WaitFor([&] { return log.Count("Modbus Server started") == 1 && server.Port() != 0; }));
    // The old connection was closed with the old context.
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(client->Context(), 150, 1, &value), -1);
    auto again = server.Connect();
    EXPECT_EQ(again->Registers(3, 150, 1), std::vector<uint16_t>{1234});

    // A start while the listener still ends does nothing; once it has ended, a start serves afresh.
    // Which of the two the first start meets is the machine's timing: both are checked.
    server.server.Stop();
    server.server.Start();
    ASSERT_TRUE(WaitFor([&] {
        return log.Count("Modbus Server started") == 2 || (server.server.ListenerEnded() && !server.server.IsRunning());
    }));
    if (log.Count("Modbus Server started") < 2) {
        EXPECT_EQ(log.Count("Modbus: Starting server"), 0);
        server.server.Start();
    }
    ASSERT_TRUE(WaitFor([&] { return log.Count("Modbus Server started") == 2 && server.Port() != 0; }));
    auto fresh = server.Connect();
    EXPECT_EQ(fresh->Registers(3, 150, 1), std::vector<uint16_t>{0});
    EXPECT_EQ(fresh->Registers(3, 180, 1), std::vector<uint16_t>{500});
}

TEST(ModbusServerListen, APortInUseIsLoggedAndTheServerEnds)
{
    RobotMaster rm;
    ProjectManager pm;
    Server first(&rm, &pm);
    LogCapture log;
    Modbus::ModbusServer second;
    ServerSettings settings;
    settings.listenAddress = "127.0.0.1";
    settings.modbusPort = first.Port();
    settings.modbusPortGiven = true;
    second.Configure(settings);
    second.Start();
    // The listener's last line: the ones before it are in by then.
    ASSERT_TRUE(
        WaitFor([&] { return log.Contains("Modbus: the server does not run; VELNOR_MODBUS_PORT names another port"); }));
    EXPECT_TRUE(log.ContainsPart("Modbus: Could not create listener socket: "));
    EXPECT_TRUE(log.Contains("Modbus: Server stopped"));
    EXPECT_TRUE(WaitFor([&] { return !second.IsRunning(); }));
}

// The listener waits with poll and libmodbus never touches a client's socket, so a client whose
// descriptor is beyond what select takes (FD_SETSIZE) is served like any other.
TEST_F(ModbusServerTest, AClientSocketBeyondWhatSelectTakesIsServed)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    if (limit.rlim_cur < FD_SETSIZE + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, FD_SETSIZE + 64);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < FD_SETSIZE + 64) {
        GTEST_SKIP() << "this process may not open descriptors beyond " << FD_SETSIZE;
    }
    // The fixture's client answered once, so the server has accepted it already and its accept
    // neither takes a descriptor meant for the test nor counts below.
    ASSERT_EQ(client->Registers(4, 0, 1), std::vector<uint16_t>{617});
    LogCapture log;
    // Every descriptor below FD_SETSIZE taken, so the server's next accept gets one above.
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd >= FD_SETSIZE) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    ::close(fillers.back());
    fillers.pop_back();
    // Its own socket takes the last one below; the server's end of it is beyond.
    ModbusKit::RawPeer peer(server.Port());
    const bool connected = peer.Connected();
    const bool accepted = WaitFor([&] { return log.Count("Modbus: Accepted new client") == 1; });
    const bool sent = connected && peer.Send(ModbusKit::Request(4, {0x04, 0, 0, 0, 1}));
    const std::vector<uint8_t> answer = sent ? peer.Reply() : std::vector<uint8_t>{};
    for (int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected && accepted);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x04, 2, 0x02, 0x69}));
    EXPECT_EQ(client->Registers(4, 0, 1), std::vector<uint16_t>{617});
}

struct TextCase {
    const char* name;
    std::string text;
    std::vector<uint16_t> registers;  // the first ones; the rest are 0
    std::string readBack;
};

class RegisterTexts : public ::testing::TestWithParam<TextCase> {};

INSTANTIATE_TEST_SUITE_P(
    Texts, RegisterTexts,
    ::testing::Values(TextCase{"Empty", "", {0, 0}, ""}, TextCase{"One", "a", {0x0061, 0}, "a"},
                      TextCase{"Two", "ab", {0x6261, 0}, "ab"}, TextCase{"Three", "abc", {0x6261, 0x0063}, "abc"},
                      TextCase{"Full", std::string(64, 'x'), {0x7878, 0x7878}, std::string(64, 'x')},
                      // Only 64 characters fit; the 65th is lost.
                      TextCase{"TooLong", std::string(65, 'y'), {0x7979}, std::string(64, 'y')},
                      // A zero byte ends the text.
                      TextCase{"ZeroInside", std::string("ab\0cd", 5), {0x6261, 0x6300}, "ab"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST_P(RegisterTexts, OccupyThirtyTwoRegistersLowByteFirst)
{
    const TextCase& c = GetParam();
    uint16_t registers[33];
    std::fill(std::begin(registers), std::end(registers), 0xEEEE);
    Modbus::ModbusServer::StringToRegisters(c.text, registers, 32);
    for (std::size_t k = 0; k < c.registers.size(); ++k) {
        EXPECT_EQ(registers[k], c.registers[k]) << k;
    }
    if (c.text.size() < 60) {
        EXPECT_EQ(registers[31], 0);
    }
    EXPECT_EQ(registers[32], 0xEEEE);  // nothing beyond its 32
    EXPECT_EQ(Modbus::ModbusServer::StringFromRegisters(registers, 32), c.readBack);
}

} // namespace
