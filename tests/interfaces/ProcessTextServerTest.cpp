// The running controller on the demo data root with text clients: greeting and status telegrams
// from the main loop, jog values from the active client, and the server ended before the cycle.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/KvtClient.h"
#include "support/ScratchDataRoot.h"
#include "tests/core/ProcessKit.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::KvtClient;

int ListeningPort(const ProcessKit::Child& velnor)
{
    for (const std::string& line : velnor.Lines()) {
        int port = 0;
        if (std::sscanf(line.c_str(), "ComServerManager: listening on 127.0.0.1 port %d", &port) == 1) {
            return port;
        }
    }
    return 0;
}

std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& part)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) {
            return i;
        }
    }
    return lines.size();
}

TEST(ProcessTextServer, ClientsOfTheDemoControllerGetTheirGreetingAndStatusTelegrams)
{
    TestSupport::ScratchDataRoot root;
    std::filesystem::copy(VELNOR_DEMO_ROOT, root.Path(), std::filesystem::copy_options::recursive |
                                                             std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(root.Path() / "variableStorage.xml");
    const std::string endpoint = "unix:@velnor-text-test-" + std::to_string(::getpid());
    ProcessKit::Child bus(VELNOR_BUSSIM, {endpoint, "Data/Robots/ZELGantry/ZELGantry.xml"}, root.Root());
    ASSERT_TRUE(bus.WaitForLine("with 3 first-generation joint modules")) << bus.Dump();

    ProcessKit::Child velnor(VELNOR_EXECUTABLE, {}, root.Root(),
                             {{"VELNOR_CAN", endpoint}, {"VELNOR_TEXT_PORT", "0"}, {"VELNOR_LISTEN_ADDRESS", "127.0.0.1"}});
    ASSERT_TRUE(velnor.WaitForLine("ComServerManager: listening on 127.0.0.1 port ")) << velnor.Dump();
    const int port = ListeningPort(velnor);
    ASSERT_GT(port, 0);

    KvtClient active(port);
    ASSERT_TRUE(active.Connected());
    ASSERT_TRUE(active.WaitFor([](const KvtClient& c) { return c.Count("STATUS ") >= 3; }, 90s)) << velnor.Dump();
    KvtClient passive(port);
    ASSERT_TRUE(passive.WaitFor([](const KvtClient& c) { return c.Count("STATUS ") >= 1; }, 90s)) << velnor.Dump();

    const auto t = active.Telegrams();
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t[0].counter, 0);
    EXPECT_EQ(t[0].payload.rfind("MESSAGE Velnor Version V617-", 0), 0u) << t[0].payload;
    EXPECT_EQ(t[1].payload, "MESSAGE Configuration: \"Demo\" Type: \"ZELGantry\" Gripper: \"NoTool.xml\"");
    EXPECT_EQ(t[2].payload.rfind("MESSAGE VelocitySetting: \"", 0), 0u);
    EXPECT_EQ(t[3].payload, "CMD Active true");
    EXPECT_EQ(t[4].payload.rfind("STATUS MODE joint POSJOINTSETPOINT ", 0), 0u) << t[4].payload;
    EXPECT_EQ(passive.Payloads("CMD Active"), std::vector<std::string>{"CMD Active false"});
    // The passive client hears of the other's arrival through the server messages.
    ASSERT_TRUE(active.WaitFor([](const KvtClient& c) { return c.Count("MESSAGE Client accepted!") >= 2; }, 30s));
    EXPECT_EQ(active.Malformed(), "");

    // The bus comes up and the status telegrams say so.
    ASSERT_TRUE(active.WaitFor(
        [](const KvtClient& c) {
            for (const std::string& p : c.Payloads("STATUS "))
                if (p.find(" ERROR NotConnected ") == std::string::npos)
                    return true;
            return false;
        },
        90s))
        << velnor.Dump();

    velnor.Signal(SIGINT);
    EXPECT_EQ(velnor.WaitForExit(), 0) << velnor.Dump();
    EXPECT_TRUE(active.WaitFor([](const KvtClient& c) { return c.Ended(); }));
    const auto lines = velnor.Lines();
    const std::size_t stopped = IndexOf(lines, "ComServerManager: Stopped");
    ASSERT_LT(stopped, lines.size()) << velnor.Dump();
    EXPECT_LT(IndexOf(lines, "Velnor: Exiting..."), stopped);
    EXPECT_LT(stopped, IndexOf(lines, "RobotMainLoop stopped")) << velnor.Dump();
    EXPECT_EQ(velnor.Count("did not end in time"), 0);
    bus.Signal(SIGINT);
    EXPECT_EQ(bus.WaitForExit(), 0) << bus.Dump();
}

} // namespace
