// The cloud client against a real TLS broker: basic data, telemetry, pictures, status, refusals, back-off and reconnection.
#include "cloud/BrokerKit.h"
#include "cloud/CloudKit.h"

#include "cloud/DeviceIdentity.h"
#include "cloud/Encryption.h"
#include "cloud/MqttClient.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "support/CommandRunner.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "support/ShortSleepClock.h"
#include "support/WaitFor.h"
#include "vision/CameraManager.h"
#include "support/RobotMasterTestAccess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using BrokerKit::Message;
using TestSupport::WaitFor;

constexpr const char* user = "robot";
constexpr const char* password = "s3cret-pw";
// Published in full as DeviceID; its start, "VLN-UNIT", is the client ID a client has when none,
// or an invalid one, is set.
constexpr const char* deviceId = "VLN-UNIT-4711-ABCDEF";
// The client builds its topics from the user name and the client ID, here "robot" and the "cell7"
// that MakeClient sets. Change either there and this prefix must follow, or On() finds nothing.
const std::string base = "user/robot/robot/cell7";

// Holds all that a client needs around it: a broker with its own CA, a robot, cameras and a
// running main loop. Clients are made inside the test bodies, so they are gone before TearDown
// resets the identity and before the members they point to are destroyed.
class CloudClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogSingleton::instance().SetWorkingDirectory(root.Path().string());
        // Must come before MakeClient, whose SetCredentials call encrypts under a key taken from
        // this secret and identifier.
        Cloud::DeviceIdentity::SetSecretPath(root.Root() + "unit/cloud-secret");
        Cloud::DeviceIdentity::SetIdentifierSource([] { return std::string(deviceId); });
        std::filesystem::create_directories(root.Path() / "broker");
        broker = std::make_unique<BrokerKit::Broker>(root.Root() + "broker", user, password);
        // Both kinds of slash are in the text on purpose: the client has to publish just the last
        // part, "ZELGantry", as the type.
        RobotMasterTestAccess::Settings(rm).robotTypeText = "Robots\\Old/ZELGantry";
        rm.Snapshot().Publish(ComposeSnapshot(rm));  // as the main loop does
        mainLoop = std::make_unique<TestSupport::CommandRunner>(rm);
    }
    void TearDown() override
    {
        Cloud::DeviceIdentity::SetIdentifierSource(nullptr);
        Cloud::DeviceIdentity::SetSecretPath("");
    }
    // A failed ASSERT leaves this helper only, not the calling test, which then goes on without a
    // broker.
    void StartBroker()
    {
        ASSERT_TRUE(broker->Start()) << broker->Log();
        // The clients name their trust store relative to the data root, so the CA file has to lie
        // there and not only in the broker's folder.
        std::filesystem::copy_file(broker->CaFile(), root.Path() / "broker-ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Returns a configured client that the test still has to enable, which leaves room for further
    // settings first. Port 0 stands for the broker's own port; any other number is taken as given,
    // so a test can do without a broker. The client works with the caller's clock, which therefore
    // has to be declared before it and outlive it.
    std::unique_ptr<Cloud::MqttClient> MakeClient(Clock& clock = Clock::System(), int port = 0)
    {
        auto c = std::make_unique<Cloud::MqttClient>(&rm, clock, &cameras);
        Cloud::BrokerSettings b;
        b.host = "127.0.0.1";
        b.port = port != 0 ? port : broker->port;
        b.trustStore = "broker-ca.pem";
        c->SetBroker(b);
        c->SetClientId("cell7");
        c->SetRobotName("Gantry 7");
        c->SetRobotOwner("Nuvarel");
        c->SetCredentials(user, password);
        return c;
    }
    // Waits until the subscription stands, because an unretained message published earlier would
    // never arrive. The check is an EXPECT since ASSERT cannot be used in a function that returns
    // a value.
    std::unique_ptr<BrokerKit::Subscriber> Subscribe()
    {
        auto s = std::make_unique<BrokerKit::Subscriber>(*broker, "user/#", user, password);
        EXPECT_TRUE(s->WaitSubscribed()) << s->Dump();
        return s;
    }
    // Picks the messages whose topic is exactly base + suffix and keeps their order of arrival, so
    // front() is the oldest and back() the newest. Topics of another client ID, such as cell8, do
    // not match.
    static std::vector<Message> On(const std::vector<Message>& all, const std::string& suffix)
    {
        std::vector<Message> out;
        for (const Message& m : all) {
            if (m.topic == base + suffix) {
                out.push_back(m);
            }
        }
        return out;
    }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    std::unique_ptr<BrokerKit::Broker> broker;
    RobotMaster rm;
    Camera::CameraManager cameras;
    // The main loop's part: the client's switch-off from its updater runs here.
    std::unique_ptr<TestSupport::CommandRunner> mainLoop;
};

TEST_F(CloudClient, PublishesBasicDataThenTelemetryOverTlsAndLeavesTheRetainedStatus)
{
    StartBroker();
    auto sub = Subscribe();
    auto client = MakeClient();
    client->SetEnabled(true);
    // This is the last topic of the first telemetry round, so its arrival means that the 18
    // messages checked below are there.
    ASSERT_TRUE(sub->WaitForMessage(base + "/Statistics/UpTimeMotion", "0")) << sub->Dump() << broker->Log();
    EXPECT_TRUE(client->IsConnected());

    const std::vector<Message> first = sub->Messages();
    // Six basic data and twelve telemetry messages. An ASSERT, because the loops below index up to
    // 17; more messages may already have followed.
    ASSERT_GE(first.size(), 18u);
    const std::vector<std::pair<std::string, std::string>> basics = {
        {"/Basics/RobotName", "Gantry 7"},
        {"/Basics/RobotOwner", "Nuvarel"},
        {"/Basics/ConnectionStatus", "Connected"},
        {"/Basics/SWVersion", "Velnor " + ControllerSettings::instance().get_softwareVersion()},
        {"/Basics/DeviceID", deviceId},
        {"/Basics/Type", "ZELGantry"}};
    // The index ties each message to its place, so the order of the basic data is part of what is
    // tested, along with QoS 1.
    for (std::size_t i = 0; i < basics.size(); ++i) {
        EXPECT_EQ(first[i].topic, base + basics[i].first) << i;
        EXPECT_EQ(first[i].payload, basics[i].second) << i;
        EXPECT_EQ(first[i].qos, 1) << i;
        EXPECT_FALSE(first[i].retained) << i;
    }
    const char* telemetry[] = {"/Status/CurrentCommand",     "/Status/ErrorCodes",         "/Status/ErrorString",
                               "/Status/LastMessage",        "/Status/ProgramRunning",     "/Status/SubPrograms",
                               "/Status/TemperaturesPCB",    "/Statistics/ProgramStarts",  "/Statistics/UpTimeComplete",
                               "/Statistics/UpTimeEnabled",  "/Statistics/UpTimeLast",     "/Statistics/UpTimeMotion"};
    for (std::size_t i = 0; i < 12; ++i) {
        // Telemetry starts at index 6, right behind the basic data, and goes out with QoS 0.
        EXPECT_EQ(first[6 + i].topic, base + telemetry[i]) << i;
        EXPECT_EQ(first[6 + i].qos, 0) << i;
        EXPECT_FALSE(first[6 + i].retained) << i;
    }
    EXPECT_EQ(first[6].payload, "Cmd 0 of 0 in Prog 0");

    // The same name again publishes nothing; a new one goes out at once, retained.
    client->SetRobotName("Gantry 7");
    client->SetRobotName("Gantry 8");
    // Waiting for "Gantry 8" also settles the repeated "Gantry 7": had it been published, it would
    // have come first, and the count below would be 3. The two expected are the one of the basic
    // data and the new name.
    ASSERT_TRUE(sub->WaitForMessage(base + "/Basics/RobotName", "Gantry 8"));
    const std::vector<Message> names = On(sub->Messages(), "/Basics/RobotName");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].retained);
    EXPECT_EQ(names[1].qos, 1);

    client->SetEnabled(false);
    // Checked without waiting: SetEnabled(false) has to return with the connection already closed.
    EXPECT_FALSE(client->IsConnected());
    ASSERT_TRUE(sub->WaitForMessage(base + "/Basics/ConnectionStatus", "Disconnected"));
    const std::vector<Message> status = On(sub->Messages(), "/Basics/ConnectionStatus");
    EXPECT_TRUE(status.back().retained);
    EXPECT_EQ(status.back().qos, 1);

    // A later subscriber finds the retained state; connecting again publishes "Connected" unretained.
    auto late = Subscribe();
    ASSERT_TRUE(late->WaitForMessage(base + "/Basics/ConnectionStatus", "Disconnected"));
    ASSERT_TRUE(late->WaitForMessage(base + "/Basics/RobotName", "Gantry 8"));
    EXPECT_TRUE(On(late->Messages(), "/Basics/ConnectionStatus").front().retained);
    client->SetEnabled(true);
    ASSERT_TRUE(late->WaitForMessage(base + "/Basics/ConnectionStatus", "Connected"));
    EXPECT_FALSE(On(late->Messages(), "/Basics/ConnectionStatus").back().retained);
    auto third = Subscribe();
    // An unretained message does not replace what the broker has retained, so a new subscriber
    // still gets "Disconnected" while the client is connected.
    ASSERT_TRUE(third->WaitForMessage(base + "/Basics/ConnectionStatus", "Disconnected"));

    // The client ends before the log is searched, so the lines it writes on its way out are
    // searched for the password too.
    client.reset();
    for (const std::string& line : log.Texts()) {
        EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
    EXPECT_TRUE(log.Contains("MQTT Client: Basic data published"));
}

TEST_F(CloudClient, PublishesAFollowedCamerasNewerPictureAndAnEmptyOneWhenItIsDropped)
{
    StartBroker();
    auto camera = std::make_shared<CloudKit::PictureCamera>("Belt");
    // The picture is there before the client is enabled, so the first one published can already be
    // the camera's.
    camera->SetImage(CloudKit::Picture(1000));
    cameras.Add(camera);
    auto sub = Subscribe();
    auto client = MakeClient();
    client->SetCameraEnvironment("Belt");
    client->SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return !On(sub->Messages(), "/Pictures/2DEnvironment").empty(); }, 30s))
        << sub->Dump();
    const Message picture = On(sub->Messages(), "/Pictures/2DEnvironment").front();
    ASSERT_GT(picture.payload.size(), 4u);
    // The length 4 is needed: the text starts with zero bytes, and without it the string would end
    // at the first one. FF D8 is the start of a JPEG stream.
    EXPECT_EQ(picture.payload.substr(0, 4), std::string("\0\0\xFF\xD8", 4));
    EXPECT_EQ(picture.qos, 0);
    EXPECT_FALSE(picture.retained);

    // Another camera that does not exist: the picture is dropped, published once as an empty payload.
    client->SetCameraEnvironment("Nowhere");
    ASSERT_TRUE(sub->WaitForMessage(base + "/Pictures/2DEnvironment", ""));
    // The work-area camera follows none: its empty picture went out once, at the start.
    const std::vector<Message> workarea = On(sub->Messages(), "/Pictures/2DWorkarea");
    // Exactly one, although the client has kept running for the whole test: an absent picture is
    // published once and not again on later passes.
    ASSERT_EQ(workarea.size(), 1u);
    EXPECT_TRUE(workarea[0].payload.empty());
}

struct RefusalCase {
    const char* name;
    const char* trustStore;  // below the data root
    bool brokerUp;
    // Part of the expected line. The CA file cases stop at the opening quote, because the path
    // behind it differs.
    const char* logged;
};

class CloudRefusal : public CloudClient, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CloudRefusal, IsLoggedAndNothingReachesTheBroker)
{
    const RefusalCase& c = GetParam();
    StartBroker();
    // A second CA that is well formed but did not sign the broker's certificate, so the connection
    // fails at the TLS check and not at loading the file.
    ASSERT_TRUE(BrokerKit::MakeCa(root.Root() + "broker", "other"));
    std::filesystem::copy_file(root.Path() / "broker/other.pem", root.Path() / "other-ca.pem");
    auto sub = Subscribe();
    const int port = broker->port;
    if (!c.brokerUp) {
        // The subscriber goes before its broker does; the empty pointer then also tells the end of
        // the test that there is nothing to look at.
        sub.reset();
        broker->Stop();
    }
    // Set up by hand because MakeClient fixes the trust store, which is what varies here.
    auto client = std::make_unique<Cloud::MqttClient>(&rm, Clock::System(), &cameras);
    Cloud::BrokerSettings b;
    b.host = "127.0.0.1";
    b.port = port;
    b.trustStore = c.trustStore;
    client->SetBroker(b);
    client->SetClientId("cell7");
    client->SetCredentials(user, password);
    client->SetEnabled(true);
    // The attempt runs in the background. Until its log line is there, "not connected" would prove
    // nothing, since it is also true before any attempt.
    ASSERT_TRUE(WaitFor([&] { return log.ContainsPart(c.logged); }, 30s)) << c.name;
    EXPECT_FALSE(client->IsConnected());
    // A failed connection does not switch the client off; it stays enabled and goes on trying.
    EXPECT_TRUE(client->IsEnabled());
    if (sub) {
        EXPECT_TRUE(sub->Messages().empty()) << sub->Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudRefusal,
    ::testing::Values(RefusalCase{"WrongCa", "other-ca.pem", true, "MQTT-Client: Connect failed"},
                      RefusalCase{"BrokerDown", "broker-ca.pem", false, "MQTT-Client: Connect failed"},
                      RefusalCase{"CaFileMissing", "missing.pem", true,
                                  "MQTT Client: Tried to connect but CA file '"},
                      RefusalCase{"CaFileOutsideTheRoot", "../broker-ca.pem", true,
                                  "MQTT Client: Tried to connect but CA file '"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Time moves only by the client's own sleeps, each of which lets real time pass a little.
class SteppingClock : public Clock {
public:
    MonotonicTime MonotonicNow() const override
    {
        // The client's thread moves the time while the log hook and the test read it.
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    RealTime RealTimeNow() const override { return std::chrono::system_clock::now(); }
    void SleepFor(std::chrono::nanoseconds d) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            now_ += std::chrono::duration_cast<MonotonicTime::duration>(d);
        }
        // Slept after the lock is released, so readers of the time do not wait for it.
        std::this_thread::sleep_for(200us);
    }
    // MonotonicNow has given the mutex back before SleepFor takes it; holding it across both would
    // lock it twice.
    void SleepUntil(MonotonicTime t) override { SleepFor(t - MonotonicNow()); }
    long long Seconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(MonotonicNow().time_since_epoch()).count();
    }

private:
    mutable std::mutex mutex_;
    MonotonicTime now_{std::chrono::seconds(1000)};
};

TEST_F(CloudClient, RetriesAfterMoreThan15Then30Then60SecondsOnTheClientsClock)
{
    SteppingClock clock;
    std::mutex mutex;
    std::vector<long long> attempts;
    // The hook sees each log line, and an attempt is noted by its line about the CA file, with the
    // client's time. It refers to the local variables here, so it must be taken out again before
    // they go.
    LogSingleton::ConsoleSink previous = LogSingleton::instance().SwapConsoleSink([&](bool, const std::string& line) {
        if (line.find("Tried to connect but CA file") != std::string::npos) {
            // The hook runs on the thread that logs, while the test looks at the size of the list.
            std::lock_guard<std::mutex> lock(mutex);
            attempts.push_back(clock.Seconds());
        }
    });
    {
        auto client = MakeClient(clock, 1);  // no broker and no CA file: every attempt stops at the file
        client->SetEnabled(true);
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            // Five attempts give the four gaps compared below.
            return attempts.size() >= 5;
        }));
        EXPECT_TRUE(client->IsEnabled());
        // Switched off and destroyed within this block, so no attempt is added once the list is
        // evaluated, and the hook is still in place for its last lines.
        client->SetEnabled(false);
    }
    LogSingleton::instance().SwapConsoleSink(previous);
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<long long> gaps = {attempts[1] - attempts[0], attempts[2] - attempts[1],
                                         attempts[3] - attempts[2], attempts[4] - attempts[3]};
    // A wait ends only when more than its length has passed, hence one second over 15, 30 and 60.
    // With the first attempt at 1000 the others come at 1016, 1047, 1108 and 1169. The last gap
    // shows that the wait stops growing at 60.
    EXPECT_EQ(gaps, (std::vector<long long>{16, 31, 61, 61}));
}

TEST_F(CloudClient, ReconnectsWhenTheBrokerComesBack)
{
    StartBroker();
    TestSupport::ShortSleepClock clock;
    auto client = MakeClient(clock);
    client->SetEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return client->IsConnected(); }, 30s)) << broker->Log();
    broker->Stop();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("MQTT-Client: Connection lost"); }, 60s));
    EXPECT_FALSE(client->IsConnected());
    // The client still holds the port of the first start, so the broker has to come back on that
    // one.
    ASSERT_TRUE(broker->Start(true)) << broker->Log();
    auto sub = Subscribe();
    ASSERT_TRUE(sub->WaitForMessage(base + "/Basics/ConnectionStatus", "Connected", 60s)) << sub->Dump();
    EXPECT_TRUE(client->IsConnected());
    // Once for each connection; a third line would mean that the client had reconnected without
    // need.
    EXPECT_EQ(log.Count("MQTT-Client: Connected"), 2);
    // Closing the lost connection before the new one is no failure.
    EXPECT_FALSE(log.ContainsPart("MQTT Client: Failed to disconnect"));
}

TEST_F(CloudClient, ANewClientIdOrNewCredentialsReconnectAtOnceUnderTheirTopics)
{
    StartBroker();
    auto sub = Subscribe();
    auto client = MakeClient();
    client->SetEnabled(true);
    ASSERT_TRUE(sub->WaitForMessage(base + "/Basics/ConnectionStatus", "Connected")) << sub->Dump();
    // A new library client for the new ID; the old connection says goodbye first.
    client->SetClientId("cell8");
    // The goodbye still goes to the topics of cell7, since it is sent over the old connection.
    ASSERT_TRUE(sub->WaitForMessage(base + "/Basics/ConnectionStatus", "Disconnected"));
    ASSERT_TRUE(sub->WaitForMessage("user/robot/robot/cell8/Basics/ConnectionStatus", "Connected")) << sub->Dump();
    // The same credentials again: stored anew (a fresh IV), and the same library client reconnects.
    const std::string before = client->GetEncryptedCredentials();
    client->SetCredentials(user, password);
    EXPECT_NE(client->GetEncryptedCredentials(), before);
    // Counts instead of waiting for the message: "Connected" has already arrived once for the new
    // ID, and only a second one proves that the credentials brought a reconnection.
    ASSERT_TRUE(WaitFor([&] {
        int connected = 0;
        for (const Message& m : sub->Messages()) {
            // The comparison adds 1 for a match and 0 otherwise.
            connected += m.topic == "user/robot/robot/cell8/Basics/ConnectionStatus" && m.payload == "Connected";
        }
        return connected == 2;
    }, 30s)) << sub->Dump();
    EXPECT_TRUE(client->IsConnected());
}

// ---- settings and credentials, no broker needed ----

TEST_F(CloudClient, ClientIdsAreCutOrReplacedByTheDevicesDefault)
{
    Cloud::MqttClient client(&rm, Clock::System(), &cameras);
    EXPECT_EQ(client.GetClientId(), "VLN-UNIT");
    const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
    client.SetClientId(thirty);
    // 30 characters are cut to 23, the length that an MQTT 3.1.1 broker must accept. The log line
    // keeps the whole text.
    EXPECT_EQ(client.GetClientId(), thirty.substr(0, 23));
    EXPECT_TRUE(log.Contains("MQTT Client: Could not set client ID '" + thirty + "', too long, will be truncated"));
    client.SetClientId("cell#7");
    // '#' is a wildcard in MQTT topics, and the ID is one level of the topics. The ID falls back
    // to the default and not to the cut one that was set before.
    EXPECT_EQ(client.GetClientId(), "VLN-UNIT");
    EXPECT_TRUE(log.Contains("MQTT Client: Could not set client ID 'cell#7', invalid character"));
}

struct CredentialCase {
    const char* name;
    const char* user;
    const char* password;
    // Empty: the user and password above; else the plain text stored under another key (other
    // unit) or this unit's (parse failure).
    const char* storedPlain;
    bool otherUnit;
    std::vector<const char*> logged;
    // Whether a stored text remains: refused credentials leave none, while a text that cannot be
    // read is kept.
    bool stillStored;
};

class CloudCredentials : public CloudClient, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(CloudCredentials, ThatCannotBeUsedSwitchTheClientOffOrAreAskedForAgain)
{
    const CredentialCase& c = GetParam();
    StartBroker();
    auto client = MakeClient();
    std::atomic<int> infoCalls{0};  // the hook runs on the library's threads too
    client->SetInfoChangedCallback([&] { ++infoCalls; });
    client->SetEnabled(true);
    // Starts from a working connection, so that what follows is the effect of the bad credentials
    // and not of a client that never connected.
    ASSERT_TRUE(WaitFor([&] { return client->IsConnected(); }, 30s));
    if (c.storedPlain == nullptr) {
        client->SetCredentials(c.user, c.password);
        // No waiting here: SetCredentials itself has to switch off and disconnect before it
        // returns.
        EXPECT_FALSE(client->IsEnabled());
        EXPECT_FALSE(client->IsConnected());
    } else {
        const Encryption::Key256 key = c.otherUnit ? Encryption::Key256("another unit's key")
                                                   : Cloud::DeviceIdentity::CredentialKey(false);
        client->SetEncryptedCredentials(Encryption::EncryptStored(c.storedPlain, key));
        // Makes the client use the new text now; the log lines are checked right afterwards, so
        // the attempt has to be over when this returns.
        client->Reconnect();
    }
    EXPECT_EQ(client->AreCredentialsSet(), c.stillStored);
    EXPECT_GE(infoCalls.load(), 1);
    for (const char* line : c.logged) {
        EXPECT_TRUE(log.Contains(line)) << line;
    }
    std::string u;
    std::string p;
    // Holds for all cases, whether nothing is stored or the stored text cannot be read.
    EXPECT_FALSE(client->GetCredentials(&u, &p));
}

// A stored plain text is the user, a line end, the password and a line end. "robot only\n"
// decrypts well but has one line end, so it fails in parsing; the last case has the right form but
// the wrong key, so it fails one step earlier.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudCredentials,
    ::testing::Values(
        CredentialCase{"UserWithTopicCharacter", "ro#bot", "pw", nullptr, false,
                       {"MQTT Client: Could not set username 'ro#bot', invalid character"}, false},
        CredentialCase{"EmptyPassword", "robot", "", nullptr, false,
                       {"MQTT Client: Could not set password, empty string"}, false},
        CredentialCase{"OneLineEnd", "", "", "robot only\n", false,
                       {"MQTT Client: Could not parse credentials",
                        "MQTT Client: Tried to connect but could not get credentials"},
                       true},
        CredentialCase{"FromAnotherUnit", "", "", "robot\ns3cret-pw\n", true,
                       {"MQTT Client: Could not decrypt credentials: Decryption failed",
                        "MQTT Client: Tried to connect but could not get credentials"},
                       true}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

} // namespace
