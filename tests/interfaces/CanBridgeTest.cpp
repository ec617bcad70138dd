// The CAN bridge of the text protocol: a client switches the controller of the simulated gantry
// into bridge mode, its frames go onto the virtual bus as a peer there sees them (malformed ones
// not at all), the bus's frames reach the client, and no bridge client can clear a serious failure.
#include "foundation/ProcessHealth.h"
#include "tests/interfaces/SimulatedCellKit.h"

#include <thread>

#include "sim/VirtualCanPeer.h"

namespace {

using namespace std::chrono_literals;
using SimulatedCellKit::SimulatedCell;
using TestSupport::KvtClient;
using TestSupport::WaitFor;

operationMode Mode() { return ProcessHealth::instance().get_opMode(); }

std::string Frame(const Hardware::CanFrame& f)
{
    std::string text = std::to_string(f.id) + " [";
    for (int i = 0; i < f.length; ++i) {
        text += (i > 0 ? " " : "") + std::to_string(f.data[i]);
    }
    return text + "]";
}

TEST_F(SimulatedCell, TheBridgeCarriesTheClientsFramesOntoTheBusAndTheBusFramesToTheClient)
{
    EnableJoints();
    Sim::VirtualCanPeer peer(hub.Endpoint());
    client->SendFrame(2, "CANBridge SwitchOn");
    ASSERT_TRUE(WaitFor([] { return Mode() == opModeCanBridge; }));
    EXPECT_TRUE(log.Contains("KVT-Server: Switch on CANBridge"));
    EXPECT_TRUE(log.Contains("RobotMaster:  Disabling Motors"));
    ASSERT_TRUE(PassUntil([&] { return client->Count("MESSAGE CAN Bridge Mode") >= 1; }));

    // Refused: a length beyond 8, no length, an identifier beyond 11 bits (it would be cut to
    // 1952), no identifier, a negative length. Then two that go out, the last of length 0.
    for (const char* refused :
         {"CANBridge Msg ID 1361 Len 9 Data 1 2 3 4 5 6 7 8", "CANBridge Msg ID 1362 Data 1 2",
          "CANBridge Msg ID 4000 Len 2 Data 1 2", "CANBridge Msg Len 2 Data 1 2", "CANBridge Msg ID 1363 Len -1"}) {
        client->SendFrame(3, refused);
    }
    client->SendFrame(4, "CANBridge Msg ID 1364 Len 3 Data 1 258 -1 9 9 9 9 9");
    client->SendFrame(5, "CANBridge Msg ID 1365 Len 0");
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Hardware::CanFrame f;
    while ((seen.empty() || seen.back().rfind("1365 ", 0) != 0) && std::chrono::steady_clock::now() < deadline) {
        if (peer.Receive(&f, 100ms) && ((f.id >= 1361 && f.id <= 1365) || f.id == 1952)) {
            seen.push_back(Frame(f));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1364 [1 2 255]", "1365 []"}));
    EXPECT_TRUE(log.Contains("KVT-Server: CANBridge message refused, it needs an identifier of 0 to 2047 and a length "
                             "of 0 to 8"));

    ASSERT_TRUE(peer.Send(0x321, {9, 8, 7}));
    ASSERT_TRUE(client->WaitFor([](const KvtClient& k) { return k.Count("CANBridge Msg ID 801 ") == 1; }));
    EXPECT_EQ(client->Payloads("CANBridge Msg ID 801 ")[0].rfind(
                  "CANBridge Msg ID 801 Len 3 Data 9 8 7 0 0 0 0 0 Time 0 SystemTime ", 0),
              0u);
    // A frame of length 0 from the bus reaches the client too.
    ASSERT_TRUE(peer.Send(0x322, {}));
    ASSERT_TRUE(client->WaitFor([](const KvtClient& k) { return k.Count("CANBridge Msg ID 802 ") == 1; }));
    EXPECT_EQ(client->Payloads("CANBridge Msg ID 802 ")[0].rfind(
                  "CANBridge Msg ID 802 Len 0 Data 0 0 0 0 0 0 0 0 Time 0 SystemTime ", 0),
              0u);

    client->SendFrame(6, "CANBridge SwitchOff");
    ASSERT_TRUE(WaitFor([] { return Mode() == opModeNormal; }));
    EXPECT_TRUE(log.Contains("KVT-Server: Switch off CANBridge"));
}

class BridgeClient : public TextServerKit::TextServer {
protected:
    // Sends the requests and waits until the connection has answered the one after them.
    void Requests(KvtClient& c, const std::vector<std::string>& requests)
    {
        int counter = 1;
        for (const std::string& r : requests) {
            c.SendFrame(counter++, r);
        }
        const int before = c.Count("VARINFO ValueSystemVariable 4321 ");
        c.SendFrame(counter, "VAR GetSystemVariable 4321");
        ASSERT_TRUE(c.WaitFor([&](const KvtClient& k) { return k.Count("VARINFO ValueSystemVariable 4321 ") > before; }));
    }
};

TEST_F(BridgeClient, CannotClearASeriousFailureBeforeOrWhileBridging)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    ProcessHealth& modes = ProcessHealth::instance();

    modes.set_opMode(opModeSeriousFailure);
    Requests(c, {"CANBridge SwitchOn", "CANBridge SwitchOff", "CANBridge Msg ID 1 Len 1 Data 1"});
    EXPECT_EQ(Mode(), opModeSeriousFailure);
    EXPECT_TRUE(log.Contains("KVT-Server: CANBridge not switched on, operation mode is 1"));
    EXPECT_TRUE(log.Contains("KVT-Server: CANBridge is not switched on, operation mode 1 stays"));
    EXPECT_TRUE(log.Contains("Request to send CAN message: switch to CANBridge mode first!"));
    EXPECT_FALSE(log.ContainsPart("Disabling Motors"));

    modes.set_opMode(opModeNormal);
    Requests(c, {"CANBridge SwitchOn"});
    ASSERT_EQ(Mode(), opModeCanBridge);
    // A failure found while bridging stays through switching off and through the end of the connection.
    modes.set_opMode(opModeSeriousFailure);
    log.Clear();
    Requests(c, {"CANBridge SwitchOff"});
    EXPECT_EQ(Mode(), opModeSeriousFailure);
    EXPECT_TRUE(log.Contains("KVT-Server: CANBridge is not switched on, operation mode 1 stays"));
    c.Close();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("ComServerManager: Removing closed ComServer"); }));
    EXPECT_EQ(Mode(), opModeSeriousFailure);
    EXPECT_FALSE(log.Contains("KVT-Server: Switch off CANBridge"));
}

} // namespace
