// The controller process whose project names a local TLS broker: it publishes its identity and telemetry there,
// tells its text clients the cloud state as it changes, reconnects after the broker restarts, and leaves "Disconnected".
#include "cloud/BrokerKit.h"

#include "cloud/DeviceIdentity.h"
#include "cloud/Encryption.h"
#include "support/KvtClient.h"
#include "support/ScratchDataRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ProcessCloud, TheDemoControllerPublishesToTheBrokerItsProjectNames)
{
    TestSupport::ScratchDataRoot root;
    // The controller works on a copy, so nothing it writes reaches the demo project.
    std::filesystem::copy(VELNOR_DEMO_ROOT, root.Path(), std::filesystem::copy_options::recursive |
                                                             std::filesystem::copy_options::overwrite_existing);
    // Stored variables from an earlier run of the demo must not influence this one.
    std::filesystem::remove(root.Path() / "variableStorage.xml");
    std::filesystem::create_directories(root.Path() / "broker");
    BrokerKit::Broker broker(root.Root() + "broker", "demo-user", "demo-pw");
    ASSERT_TRUE(broker.Start()) << broker.Log();
    std::filesystem::copy_file(broker.CaFile(), root.Path() / "broker-ca.pem");

    // The unit's secret lives outside the project folder; the stored text is made with it as the
    // controller will read it (same machine, same identifier).
    const std::string secret = root.Root() + "unit/cloud-secret";
    // Set in the test's own process just long enough to make the secret and encrypt with it. The
    // controller is another process and gets the same path through its environment.
    Cloud::DeviceIdentity::SetSecretPath(secret);
    const std::string stored =
        Encryption::EncryptStored("demo-user\ndemo-pw\n", Cloud::DeviceIdentity::CredentialKey(true));
    // No identifier source is set here, so this is the machine's own identifier, which the
    // controller has to publish as its DeviceID.
    const std::string id = Cloud::DeviceIdentity::Identifier();
    Cloud::DeviceIdentity::SetSecretPath("");

    // Written only now because it needs the stored credentials and the port of the running broker.
    // User and password appear in it solely in encrypted form.
    root.Write("Data/Projects/Demo.prj",
               "<?xml version=\"1.0\"?>\n<ProjectFile>\n"
               "  <Robot Name=\"Demo\" Type=\"ZELGantry\" Tool=\"NoTool.xml\" Homepos=\"0 0 0\" VelocitySetting=\"0\"/>\n"
               "  <Program File=\"Demo.xml\" Override=\"100\" Repeat=\"true\" DefaultState=\"1\" FileLogic=\"\"/>\n"
               "  <Environment>\n"
               "    <Cloud Active=\"true\" Credentials=\"" + stored + "\" ClientID=\"demo7\" RobotName=\"Demo Cell\" "
               "RobotOwner=\"Nuvarel\" CameraEnvironmentName=\"\" CameraWorkareaName=\"\" BrokerHost=\"127.0.0.1\" "
               "BrokerPort=\"" + std::to_string(broker.port) + "\" TrustStore=\"broker-ca.pem\"/>\n"
               "  </Environment>\n</ProjectFile>\n");

    // In place before the controller starts: "Connected" is published unretained, and a later
    // subscriber would miss it.
    BrokerKit::Subscriber sub(broker, "user/#", "demo-user", "demo-pw");
    ASSERT_TRUE(sub.WaitSubscribed()) << sub.Dump();
    const std::string base = "user/demo-user/robot/demo7";

    // The process ID keeps test runs at the same time from meeting on one endpoint.
    const std::string endpoint = "unix:@velnor-cloud-test-" + std::to_string(::getpid());
    ProcessKit::Child bus(VELNOR_BUSSIM, {endpoint, "Data/Robots/ZELGantry/ZELGantry.xml"}, root.Root());
    // The controller is started only after the simulated bus reports its joint modules, so it
    // finds them when it comes up.
    ASSERT_TRUE(bus.WaitForLine("with 3 first-generation joint modules")) << bus.Dump();
    ProcessKit::Child velnor(VELNOR_EXECUTABLE, {}, root.Root(),
                             {{"VELNOR_CAN", endpoint},
                              {"VELNOR_TEXT_PORT", "0"},
                              {"VELNOR_LISTEN_ADDRESS", "127.0.0.1"},
                              {"VELNOR_CLOUD_SECRET_FILE", secret}});

    ASSERT_TRUE(sub.WaitForMessage(base + "/Basics/ConnectionStatus", "Connected", 60s)) << velnor.Dump();
    ASSERT_TRUE(sub.WaitForMessage(base + "/Basics/DeviceID", id));
    ASSERT_TRUE(sub.WaitForMessage(base + "/Basics/Type", "ZELGantry"));
    ASSERT_TRUE(sub.WaitForMessage(base + "/Basics/RobotName", "Demo Cell"));
    ASSERT_TRUE(sub.WaitForMessage(base + "/Status/ProgramRunning", "Demo.xml", 60s)) << sub.Dump();
    // The password, which the controller has decrypted by now, must not show up in its output.
    EXPECT_EQ(velnor.Count("demo-pw"), 0);

    // A text client hears the state change when the broker goes and when the controller is back.
    ASSERT_TRUE(velnor.WaitForLine("ComServerManager: listening on 127.0.0.1 port ")) << velnor.Dump();
    int port = 0;
    for (const std::string& line : velnor.Lines()) {
        // A line that does not match leaves port as it is, so all lines can be tried without a
        // check. The number has to be read from the output because the controller was started with
        // text port 0 and the system chose one.
        std::sscanf(line.c_str(), "ComServerManager: listening on 127.0.0.1 port %d", &port);
    }
    TestSupport::KvtClient client(port);
    ASSERT_TRUE(client.Connected());
    // The client has to be served before the broker stops, or it could miss the line about the
    // change.
    ASSERT_TRUE(client.WaitFor([](const TestSupport::KvtClient& c) { return c.Count("STATUS") > 0; }));
    broker.Stop();
    // Differs from the line expected later just in the third flag, the connection. The first two
    // stay True, since losing the broker does not switch the cloud off.
    const std::string lost = "CONFIG Cloud True True False \"demo7\" \"Demo Cell\" \"Nuvarel\" \"\" \"\"";
    ASSERT_TRUE(client.WaitFor([&](const TestSupport::KvtClient& c) { return c.Count(lost) > 0; }, 60s))
        << velnor.Dump();
    // The project file names the port of the first start, so the broker has to return on it.
    ASSERT_TRUE(broker.Start(true)) << broker.Log();
    const std::string back = "CONFIG Cloud True True True \"demo7\" \"Demo Cell\" \"Nuvarel\" \"\" \"\"";
    // The first retry comes more than 15 s after the loss.
    ASSERT_TRUE(client.WaitFor([&](const TestSupport::KvtClient& c) { return c.Count(back) > 0; }, 120s))
        << velnor.Dump();
    // The first subscriber lost its connection when the broker stopped. The new one has to stand
    // before the signal below, to see the goodbye.
    BrokerKit::Subscriber after(broker, "user/#", "demo-user", "demo-pw");
    ASSERT_TRUE(after.WaitSubscribed()) << after.Dump();

    velnor.Signal(SIGINT);
    // An interrupt is an orderly end with exit code 0, in which the controller still tells the
    // broker that it leaves.
    EXPECT_EQ(velnor.WaitForExit(), 0) << velnor.Dump();
    ASSERT_TRUE(after.WaitForMessage(base + "/Basics/ConnectionStatus", "Disconnected")) << after.Dump();
    // The bus goes last, so the controller has its joint modules until it has exited.
    bus.Signal(SIGINT);
    EXPECT_EQ(bus.WaitForExit(), 0) << bus.Dump();
}

} // namespace
