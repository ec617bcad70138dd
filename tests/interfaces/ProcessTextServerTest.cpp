// The running controller on the demo data root with text clients: greeting and status telegrams
// from the main loop, jog values from the active client, and the server ended before the cycle.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/KvtClient.h"
#include "support/ScratchDataRoot.h"
#include "tests/core/ProcessKit.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::KvtClient;

// The controller is started with VELNOR_TEXT_PORT set to "0", so its port is not known beforehand
// and has to be read from the log line that ends with it.
int ListeningPort(const ProcessKit::Child& velnor)
{
    return ProcessKit::ListeningPort(velnor, "ComServerManager: listening on 127.0.0.1 port ");
}

using ProcessKit::IndexOf;

// The demo data root copied, its simulated bus and the controller with its text server on a free port.
class DemoCell : public ::testing::Test {
protected:
    // The order matters: the data root is filled before the two processes that are given it start,
    // and the controller starts once the bus has reported ready. Failures here are EXPECTs because
    // a constructor cannot contain gtest's ASSERT macros, which return from the function. The
    // tests therefore check the port themselves before they connect.
    DemoCell()
    {
        ProcessKit::CopyDemoRoot(VELNOR_DEMO_ROOT, root.Path());
        bus = std::make_unique<ProcessKit::DemoBus>(VELNOR_BUSSIM, endpoint, root.Root());
        EXPECT_TRUE(bus->WaitReady()) << bus->Dump();
        velnor = std::make_unique<ProcessKit::Child>(
            VELNOR_EXECUTABLE, std::vector<std::string>{}, root.Root(),
            std::map<std::string, std::string>{
                {"VELNOR_CAN", endpoint}, {"VELNOR_TEXT_PORT", "0"}, {"VELNOR_LISTEN_ADDRESS", "127.0.0.1"}});
        EXPECT_TRUE(velnor->WaitForLine("ComServerManager: listening on 127.0.0.1 port ")) << velnor->Dump();
        port = ListeningPort(*velnor);
    }
    // The bus is asked to stop and waited for here, before the members are destroyed. The check
    // for null covers a constructor that did not get as far as creating it.
    ~DemoCell() override
    {
        if (bus) {
            bus->Signal(SIGINT);
            bus->WaitForExit();
        }
    }

    // Declared first and so destroyed last: the copied directory must outlive both processes that
    // work in it.
    TestSupport::ScratchDataRoot root;
    const std::string endpoint = ProcessKit::BusEndpoint("text");
    std::unique_ptr<ProcessKit::DemoBus> bus;
    std::unique_ptr<ProcessKit::Child> velnor;
    int port = 0;
};

TEST_F(DemoCell, ClientsGetTheirGreetingAndStatusTelegramsAndTheServerEndsBeforeTheCycle)
{
    ASSERT_GT(port, 0);
    ProcessKit::Child& velnorRef = *velnor;

    KvtClient active(port);
    ASSERT_TRUE(active.Connected());
    // The greeting goes out before the first status telegram, so three of these also mean that the
    // four greeting telegrams are in. That makes the fixed indexes 0 to 4 below usable. The
    // time-out is long because a whole process has to start its main loop first.
    ASSERT_TRUE(active.WaitFor([](const KvtClient& c) { return c.Count("STATUS ") >= 3; }, 90s)) << velnor->Dump();
    KvtClient passive(port);
    ASSERT_TRUE(passive.WaitFor([](const KvtClient& c) { return c.Count("STATUS ") >= 1; }, 90s)) << velnor->Dump();

    const auto t = active.Telegrams();
    ASSERT_GE(t.size(), 5u);
    // Counters start at 0 with the connection, so the version greeting carries 0.
    EXPECT_EQ(t[0].counter, 0);
    // Compared as a prefix, since what follows "V617-" changes with the build. rfind with position
    // 0 matches at the start of the text or not at all.
    EXPECT_EQ(t[0].payload.rfind("MESSAGE Velnor Version V617-", 0), 0u) << t[0].payload;
    EXPECT_EQ(t[1].payload, "MESSAGE Configuration: \"Demo\" Type: \"ZELGantry\" Gripper: \"NoTool.xml\"");
    EXPECT_EQ(t[2].payload.rfind("MESSAGE VelocitySetting: \"", 0), 0u);
    EXPECT_EQ(t[3].payload, "CMD Active true");
    EXPECT_EQ(t[4].payload.rfind("STATUS MODE joint POSJOINTSETPOINT ", 0), 0u) << t[4].payload;
    // The first client is still connected and holds the active role, so the second is told false.
    // Comparing the whole list also proves that it was told once.
    EXPECT_EQ(passive.Payloads("CMD Active"), std::vector<std::string>{"CMD Active false"});
    // The passive client hears of the other's arrival through the server messages.
    ASSERT_TRUE(active.WaitFor([](const KvtClient& c) { return c.Count("MESSAGE Client accepted!") >= 2; }, 30s));
    EXPECT_EQ(active.Malformed(), "");

    // The bus comes up and the status telegrams say so.
    ASSERT_TRUE(active.WaitFor(
        [](const KvtClient& c) {
            // One telegram without the NotConnected error is enough, wherever it stands in the
            // history, so a later change of the error text cannot make this wait miss it.
            for (const std::string& p : c.Payloads("STATUS "))
                if (p.find(" ERROR NotConnected ") == std::string::npos)
                    return true;
            return false;
        },
        90s))
        << velnor->Dump();

    // SIGINT must lead to an orderly end: exit code 0, and the client sees its connection closed
    // by the server.
    velnorRef.Signal(SIGINT);
    EXPECT_EQ(velnorRef.WaitForExit(), 0) << velnorRef.Dump();
    EXPECT_TRUE(active.WaitFor([](const KvtClient& c) { return c.Ended(); }));
    const auto lines = velnorRef.Lines();
    // The positions of the log lines give the order of the shutdown: the exit message, then the
    // text server, then the main loop. The server has to go first because its clients' requests
    // work on what the main loop runs.
    const std::size_t stopped = IndexOf(lines, "ComServerManager: Stopped");
    ASSERT_LT(stopped, lines.size()) << velnorRef.Dump();
    EXPECT_LT(IndexOf(lines, "Velnor: Exiting..."), stopped);
    EXPECT_LT(stopped, IndexOf(lines, "RobotMainLoop stopped")) << velnorRef.Dump();
    EXPECT_EQ(velnorRef.Count("did not end in time"), 0);
}

TEST_F(DemoCell, AClientUploadsLoadsAndRunsAProgram)
{
    ASSERT_GT(port, 0);
    KvtClient c(port);
    ASSERT_TRUE(c.WaitFor([](const KvtClient& k) { return k.Count("STATUS ") >= 1; }, 90s)) << velnor->Dump();
    // Five elements, not six: the two adjacent literals of the Joint statement are joined by the
    // language into one string. The count is sent with the upload and comes back in the "5 lines"
    // message.
    const std::vector<std::string> program = {
        "<?xml version=\"1.0\"?>",
        "<Program>",
        "<Header Software=\"Velnor V617-13-014-RC1\" RobotType=\"ZELGantry\" RobotName=\"Demo\" GripperType=\"NoTool.xml\"/>",
        "<Joint Nr=\"1\" a1=\"120\" a2=\"70\" a3=\"20\" a4=\"0\" a5=\"0\" a6=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" "
        "velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" Descr=\"there\"/>",
        "</Program>"};
    // The first frame announces the target file and the number of lines that follow. Frame
    // counters run on from here: 2 to 6 for the lines, 7 for the finish, 8 for the enable.
    c.SendFrame(1, "CMD UploadFileInit Programs/Client/Up.xml " + std::to_string(program.size()));
    int n = 2;
    for (const std::string& line : program) {
        c.SendFrame(n++, "CMD UploadFileLine " + line);
    }
    c.SendFrame(n++, "CMD UploadFileFinish");
    // The file has to be complete before it can be loaded, so the test waits for the server's
    // confirmation.
    ASSERT_TRUE(c.WaitFor([](const KvtClient& k) { return k.Count("MESSAGE Programs/Client/Up.xml uploaded, 5 lines") == 1; },
                          60s))
        << velnor->Dump();
    // The modules have reported their positions (motors still off): only such modules are enabled.
    ASSERT_TRUE(c.WaitFor(
        [](const KvtClient& k) {
            const auto all = k.Payloads("STATUS ");
            // The newest status counts here, since older ones still show the errors of the
            // start-up. The check for an empty list must come first because back() on an empty
            // vector is undefined.
            return !all.empty() && all.back().find(" ERROR MNE ") != std::string::npos;
        },
        90s))
        << velnor->Dump();
    // One pending operator command per client: each waits until the main loop took the one before.
    c.SendFrame(n++, "CMD Enable");
    ASSERT_TRUE(c.WaitFor(
        [](const KvtClient& k) {
            const auto all = k.Payloads("STATUS ");
            return !all.empty() && all.back().find(" ERROR NoError ") != std::string::npos;
        },
        90s))
        << velnor->Dump();
    c.SendFrame(n++, "CMD ProgramReplayMode 0");
    ASSERT_TRUE(c.WaitFor(
        [](const KvtClient& k) {
            // The last character of the newest RUNSTATE telegram is the replay mode. Once it reads
            // 0, the main loop has taken the command and the next one may be sent.
            const auto all = k.Payloads("RUNSTATE ");
            return !all.empty() && all.back().back() == '0';
        },
        60s))
        << velnor->Dump();
    // The upload names the path with its Programs directory, the load command names it relative to
    // that directory: Programs/Client/Up.xml becomes Client/Up.xml.
    c.SendFrame(n++, "CMD LoadProgram Client/Up.xml");
    c.SendFrame(n++, "CMD StartProgram");
    ASSERT_TRUE(c.WaitFor([](const KvtClient& k) { return k.Count("EXECEND ") >= 1; }, 90s)) << velnor->Dump();
    // The set-points must end at a1, a2 and a3 of the Joint statement, written with two decimals.
    // This is a wait and not a plain check because the status with the final values may arrive
    // after EXECEND.
    ASSERT_TRUE(c.WaitFor(
        [](const KvtClient& k) {
            const auto all = k.Payloads("STATUS ");
            return !all.empty() && all.back().find("POSJOINTSETPOINT 120.00 70.00 20.00 ") != std::string::npos;
        },
        30s))
        << velnor->Dump();
    velnor->Signal(SIGINT);
    EXPECT_EQ(velnor->WaitForExit(), 0) << velnor->Dump();
}

} // namespace
