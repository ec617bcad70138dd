// The sensors' TCP client against a fake sensor on loopback: connecting by address and by name,
// sending, reading bytes, lines and texts, and a peer that goes away.
#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"
#include "tests/vision/SmartCameraKit.h"
#include "vision/TCPClient.h"

namespace {

using SmartCameraKit::FakeSensor;

class TCPClientTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TCPClientTest, TalksToThePeerAndSeesItGo)
{
    FakeSensor sensor;
    TCPClient client;
    ASSERT_TRUE(client.setup(GetParam(), sensor.Port()));
    ASSERT_TRUE(sensor.Accept());

    EXPECT_TRUE(client.Send(""));
    EXPECT_TRUE(client.Send(std::string("REQUEST\0tail", 12)));
    EXPECT_TRUE(sensor.ReadUntil("REQUEST"));

    int timeoutMs = 0;
    EXPECT_FALSE(client.dataAvailable(timeoutMs)) << "nothing sent yet";
    ASSERT_TRUE(sensor.Send("first line\nsecond"));
    timeoutMs = 20000;
    EXPECT_TRUE(client.dataAvailable(timeoutMs));
    EXPECT_GT(timeoutMs, 0) << "the time not waited";
    EXPECT_EQ(client.read(), "first line\n");
    char byte = 0;
    EXPECT_EQ(client.readBytes(&byte, 1), 1);
    EXPECT_EQ(byte, 's');

    // The stream ends without a line feed: what was read so far.
    sensor.Drop();
    EXPECT_EQ(client.read(), "econd");
    timeoutMs = 20000;
    EXPECT_TRUE(client.dataAvailable(timeoutMs)) << "a closed connection counts as readable";
    EXPECT_EQ(client.readBytes(&byte, 1), 0);
    EXPECT_EQ(client.receive(16), "");
    // Sending to a peer that has gone fails, without a signal that would end the process.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !client.Send("REQUEST");
    }
    EXPECT_TRUE(failed);

    client.Close();
    EXPECT_FALSE(client.IsOpen());
    client.Close();
}

INSTANTIATE_TEST_SUITE_P(Hosts, TCPClientTest, ::testing::Values("127.0.0.1", "localhost"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '1' ? "Address" : "Name");
                         });

TEST(TCPClientFailures, RefusedAndUnresolvableConnectionsReportTheirReason)
{
    TestSupport::LogCapture log;
    // A port held by a socket that does not listen: connections to it are refused.
    const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    TCPClient client;
    EXPECT_FALSE(client.setup("127.0.0.1", ntohs(address.sin_port)));
    close(held);
    EXPECT_TRUE(log.Contains("TCPClient: Connect failed..."));
    EXPECT_FALSE(client.IsOpen()) << "every attempt starts afresh";
    EXPECT_FALSE(client.setup("no-such-host.invalid", 1));
    EXPECT_TRUE(log.Contains("TCPClient: failed to resolve hostname..."));
    EXPECT_FALSE(client.setup("127.0.0.1", 70000));
}

} // namespace
