// The broker going away and coming back while the controller runs: a TLS mosquitto on loopback that
// the project names, a subscriber that hears the telemetry, the broker stopped while the robot moves
// and started again on its port. Meanwhile the controller serves its cycle and its text clients; once
// the broker is back it reconnects by itself and publishes its state of now, nothing kept from
// while it was away.
#include "tests/system/SystemKit.h"

#include <algorithm>

#include "cloud/DeviceIdentity.h"
#include "cloud/Encryption.h"
#include "cloud/MqttClient.h"
#include "support/WaitFor.h"
#include "tests/cloud/BrokerKit.h"

namespace {

using namespace SystemKit;

const std::string user = "cell-user";
const std::string password = "cell-pw-7Qx";

// The payloads the subscriber heard on one topic, in order.
std::vector<std::string> Heard(const BrokerKit::Subscriber& sub, const std::string& topic)
{
    std::vector<std::string> out;
    for (const BrokerKit::Message& m : sub.Messages())
        if (m.topic == topic)
            out.push_back(m.payload);
    return out;
}

bool WaitHeard(const BrokerKit::Subscriber& sub, const std::string& topic, const std::string& payload)
{
    return TestSupport::WaitFor(
        [&] {
            const std::vector<std::string> all = Heard(sub, topic);
            return std::find(all.begin(), all.end(), payload) != all.end();
        },
        limit);
}

// The project's cloud section: the broker on loopback, its CA as the trust store, the credentials
// in their stored form, made with this unit's secret as the controller will read it.
std::string CloudSection(int port, const std::string& secret)
{
    Cloud::DeviceIdentity::SetSecretPath(secret);
    const std::string stored = Encryption::EncryptStored(user + "\n" + password + "\n",
                                                         Cloud::DeviceIdentity::CredentialKey(true));
    Cloud::DeviceIdentity::SetSecretPath("");
    return "<Environment>\n<Cloud Active=\"true\" Credentials=\"" + stored +
           "\" ClientID=\"cell1\" RobotName=\"Cell\" RobotOwner=\"Nuvarel\" CameraEnvironmentName=\"\" "
           "CameraWorkareaName=\"\" BrokerHost=\"127.0.0.1\" BrokerPort=\"" + std::to_string(port) +
           "\" TrustStore=\"broker-ca.pem\"/>\n</Environment>\n";
}

// The cell whose project names a TLS broker on loopback, started and with its controller connected.
struct CloudCell {
    ~CloudCell() { broker.Signal(SIGCONT); }  // so that it can stop, whatever a test left it in
    // Starts the broker; a subscriber that listens before the controller starts is made by listen.
    void Start(const std::function<void()>& listen = {})
    {
        ASSERT_TRUE(broker.Start()) << broker.Log();
        std::filesystem::copy_file(broker.CaFile(), cell.root.Path() / "broker-ca.pem");
        cell.root.Write("Data/Projects/Cell.prj", Project("", CloudSection(broker.port, secret)));
        if (listen)
            listen();
        ASSERT_TRUE(cell.StartBus()) << cell.bus->Dump();
        ASSERT_TRUE(cell.StartController({{"VELNOR_CLOUD_SECRET_FILE", secret}})) << cell.Log();
    }

    static std::string Folder(const Cell& cell)
    {
        std::filesystem::create_directories(cell.root.Path() / "broker");
        return cell.root.Root() + "broker";
    }

    Cell cell{Bus::SecondGeneration};
    const std::string secret = cell.root.Root() + "unit/cloud-secret";
    BrokerKit::Broker broker{Folder(cell), user, password};
};

const std::string base = "user/" + user + "/robot/cell1";
const std::string connection = base + "/Basics/ConnectionStatus";

TEST(SystemCloud, TheBrokerAwayTheControllerRunsOnAndBackItReconnectsAndPublishesItsStateOfNow)
{
    CloudCell c;
    Cell& cell = c.cell;
    BrokerKit::Broker& broker = c.broker;
    std::unique_ptr<BrokerKit::Subscriber> before;
    ASSERT_NO_FATAL_FAILURE(c.Start([&] {
        before = std::make_unique<BrokerKit::Subscriber>(broker, "user/#", user, password);
        ASSERT_TRUE(before->WaitSubscribed()) << before->Dump();
    }));
    const std::string starts = base + "/Statistics/ProgramStarts";
    const std::string running = base + "/Status/ProgramRunning";
    ASSERT_TRUE(WaitHeard(*before, connection, "Connected")) << cell.Log() << before->Dump();
    ASSERT_TRUE(WaitHeard(*before, starts, "0")) << before->Dump();

    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD ProgramReplayMode 0");
    ASSERT_TRUE(op->Upload("Programs/Cell/Slow.xml", ProgramText(Joint(1, 150, 100, 50, 20))));
    ASSERT_TRUE(op->Upload("Programs/Cell/Away.xml", ProgramText(Joint(1, 40, 30, 20))));
    op->Send("CMD LoadProgram Cell/Slow.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(WaitHeard(*before, starts, "1")) << before->Dump();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.current[0] > 20.0f; })) << cell.Log();
    ASSERT_TRUE(WaitHeard(*before, running, "Slow.xml")) << before->Dump();

    // The broker goes while the robot moves: the controller says so, in its log and to its clients.
    broker.Stop();
    before.reset();
    ASSERT_TRUE(cell.velnor->WaitForLine("MQTT-Client: Connection lost", limit)) << cell.Log();
    ASSERT_TRUE(op->WaitCount("CONFIG Cloud True True False \"cell1\"", 1)) << cell.Log();
    // The program goes on to its end, a direct move and a second program follow.
    ASSERT_TRUE(op->WaitCount("EXECEND ", 1)) << cell.Log();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 150, 100, 50); })) << cell.Log();
    op->Send("CMD Move Joint 60 50 40 0 0 0 0 0 0 100");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 60, 50, 40); })) << cell.Log();
    op->Send("CMD LoadProgram Cell/Away.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitCount("EXECEND ", 2)) << cell.Log();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 40, 30, 20); })) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("MQTT-Client: Connected"), 1) << cell.Log();
    EXPECT_EQ(op->client.Count("EXECERROR "), 0) << cell.Log();

    // Back on its port: the first retry comes more than 15 s after the loss, by when the new
    // subscriber listens.
    const std::string up = "CONFIG Cloud True True True \"cell1\"";
    const int ups = op->client.Count(up);
    ASSERT_TRUE(broker.Start(true)) << broker.Log();
    BrokerKit::Subscriber after(broker, "user/#", user, password);
    ASSERT_TRUE(after.WaitSubscribed()) << after.Dump();
    ASSERT_EQ(cell.velnor->Count("MQTT-Client: Connected"), 1) << "back before the subscriber listened\n" << cell.Log();
    ASSERT_TRUE(op->WaitCount(up, ups + 1)) << cell.Log();
    ASSERT_TRUE(WaitHeard(after, connection, "Connected")) << cell.Log() << after.Dump();
    ASSERT_TRUE(WaitHeard(after, base + "/Basics/RobotName", "Cell")) << after.Dump();
    // The telemetry tells the state of now: the second program's start and name. Nothing of the
    // time away was kept to be sent later; only texts handed to the connection in the moments
    // before the loss was noticed (the state at the loss) may still come, and before the state of now.
    ASSERT_TRUE(WaitHeard(after, starts, "2")) << after.Dump();
    ASSERT_TRUE(WaitHeard(after, running, "Away.xml")) << after.Dump();
    const auto toldNowOrAtLoss = [&](const std::string& topic, const std::string& now, const std::string& atLoss) {
        const std::vector<std::string> heard = Heard(after, topic);
        EXPECT_EQ(heard.back(), now) << after.Dump();
        for (const std::string& payload : heard)
            EXPECT_TRUE(payload == now || payload == atLoss) << payload << "\n" << after.Dump();
    };
    toldNowOrAtLoss(starts, "2", "1");
    toldNowOrAtLoss(running, "Away.xml", "Slow.xml");

    // The robot still answers; the ordered exit leaves "Disconnected" on the broker.
    op->Send("CMD Move Joint 80 60 40 0 0 0 0 0 0 100");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 80, 60, 40); })) << cell.Log();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_TRUE(WaitHeard(after, connection, "Disconnected")) << after.Dump();
    EXPECT_EQ(cell.velnor->Count(password), 0);
    EXPECT_EQ(cell.velnor->Count("MQTT Client: Failed to disconnect"), 0) << cell.Log();
}

TEST(SystemCloud, ABrokerThatHangsHoldsUpNeitherTheRobotNorTheClientsNorTheExit)
{
    CloudCell c;
    ASSERT_NO_FATAL_FAILURE(c.Start());
    Cell& cell = c.cell;
    ASSERT_TRUE(cell.velnor->WaitForLine("MQTT Client: Basic data published", limit)) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();

    // Frozen with its connection open, the broker takes the telemetry and answers nothing. For
    // more than a telemetry period the robot moves on command, and a newcomer is served.
    c.broker.Signal(SIGSTOP);
    const auto frozen = std::chrono::steady_clock::now();
    do {
        op->Send("CMD Move Joint 120 90 60 0 0 0 0 0 0 100");
        ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 120, 90, 60); })) << cell.Log();
        op->Send("CMD Move Joint 30 20 10 0 0 0 0 0 0 100");
        ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 30, 20, 10); })) << cell.Log();
    } while (std::chrono::steady_clock::now() < frozen + std::chrono::seconds(Cloud::MqttClient::telemetryPeriodS + 1));
    Operator late(cell.port);
    ASSERT_TRUE(late.WaitCount("STATUS ", 1)) << cell.Log();
    EXPECT_TRUE(Near(late.Last().current, 30, 20, 10));
    // The goodbye is not confirmed, and the exit does not wait for the broker.
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("MQTT Client: Disconnect message not confirmed"), 1) << cell.Log();
}

} // namespace
