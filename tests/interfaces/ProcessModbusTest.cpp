// The running demo controller reached with mbpoll as a PLC would: it enables the robot, starts the
// demo program and reads the position changing; the server ends before the control cycle.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/ScratchDataRoot.h"
#include "tests/core/ProcessKit.h"

namespace {

using namespace std::chrono_literals;

int ListeningPort(const ProcessKit::Child& velnor)
{
    return ProcessKit::ListeningPort(velnor, "Modbus: listening on 127.0.0.1 port ");
}

using ProcessKit::IndexOf;

class Mbpoll {
public:
    explicit Mbpoll(int port) : port_(std::to_string(port)) {}

    // One poll with PDU addressing; the values it printed, as text after "[address]:".
    std::vector<std::string> Read(const std::string& type, int address, int count)
    {
        ProcessKit::Child run("/usr/bin/mbpoll",
                              {"-m", "tcp", "-p", port_, "-0", "-1", "-t", type, "-r", std::to_string(address), "-c",
                               std::to_string(count), "127.0.0.1"},
                              ".");
        EXPECT_EQ(run.WaitForExit(30s), 0) << run.Dump();
        std::vector<std::string> values;
        for (const std::string& line : run.Lines()) {
            const std::size_t colon = line.find("]:");
            if (!line.empty() && line[0] == '[' && colon != std::string::npos) {
                std::string v = line.substr(colon + 2);
                v.erase(0, v.find_first_not_of(" \t"));
                values.push_back(v);
            }
        }
        return values;
    }

    bool WriteCoil(int address, int value) { return Write("0", address, value); }
    bool WriteRegister(int address, int value) { return Write("4", address, value); }

private:
    bool Write(const std::string& type, int address, int value)
    {
        ProcessKit::Child run("/usr/bin/mbpoll",
                              {"-m", "tcp", "-p", port_, "-0", "-1", "-t", type, "-r", std::to_string(address),
                               "127.0.0.1", std::to_string(value)},
                              ".");
        return run.WaitForExit(30s) == 0 && run.Count("Written 1 references.") == 1;
    }
    std::string port_;
};

TEST(ProcessModbus, APlcEnablesTheDemoControllerStartsItsProgramAndReadsThePosition)
{
    if (!std::filesystem::exists("/usr/bin/mbpoll")) {
        GTEST_SKIP() << "mbpoll is not installed (scripts/setup installs it)";
    }
    TestSupport::ScratchDataRoot root;
    ProcessKit::CopyDemoRoot(VELNOR_DEMO_ROOT, root.Path());
    const std::string endpoint = ProcessKit::BusEndpoint("modbus");
    ProcessKit::DemoBus bus(VELNOR_BUSSIM, endpoint, root.Root());
    ASSERT_TRUE(bus.WaitReady()) << bus.Dump();

    // The project enables the server on 502; the test's port comes from the environment.
    ProcessKit::Child velnor(VELNOR_EXECUTABLE, {}, root.Root(), {{"VELNOR_CAN", endpoint}});
    ASSERT_TRUE(velnor.WaitForLine("Modbus Server started")) << velnor.Dump();
    const int port = ListeningPort(velnor);
    ASSERT_GT(port, 0) << velnor.Dump();
    Mbpoll plc(port);
    EXPECT_EQ(plc.Read("3", 0, 4), (std::vector<std::string>{"617", "13", "14", "1"}));

    // Connected (discrete input 50), then reset and enabled by coil 53, then the program started by coil 122.
    const auto connectedBy = std::chrono::steady_clock::now() + 90s;
    while (plc.Read("1", 50, 1) != std::vector<std::string>{"1"} && std::chrono::steady_clock::now() < connectedBy) {
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(plc.Read("1", 50, 1), std::vector<std::string>{"1"}) << velnor.Dump();
    ASSERT_TRUE(plc.WriteCoil(53, 1));
    ASSERT_TRUE(velnor.WaitForLine("Status: NoError", 90s)) << velnor.Dump();
    ASSERT_TRUE(plc.WriteCoil(122, 1));
    ASSERT_TRUE(velnor.WaitForLine("Starting Program")) << velnor.Dump();
    EXPECT_EQ(plc.Read("1", 122, 1), std::vector<std::string>{"1"});

    // The position (x, y, z × 100 as 32-bit values) takes three different values as the gantry moves.
    std::set<std::vector<std::string>> seen;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> xyz = plc.Read("3:int", 130, 3);
        ASSERT_EQ(xyz.size(), 3u);
        seen.insert(xyz);
    }
    EXPECT_GE(seen.size(), 3u) << velnor.Dump();

    // A setting changed by the PLC goes back into the project, with the server's section as the
    // project has it (its port, not the test's).
    ASSERT_TRUE(plc.WriteRegister(187, 5000));
    velnor.Signal(SIGINT);
    EXPECT_EQ(velnor.WaitForExit(), 0) << velnor.Dump();
    const auto lines = velnor.Lines();
    const std::size_t stopped = IndexOf(lines, "Modbus: Server stopped");
    ASSERT_LT(stopped, lines.size()) << velnor.Dump();
    EXPECT_LT(IndexOf(lines, "Velnor: Exiting..."), stopped);
    EXPECT_LT(stopped, IndexOf(lines, "RobotMainLoop stopped")) << velnor.Dump();
    const std::string project = root.Read("Data/Projects/Demo.prj");
    EXPECT_NE(project.find("Override=\"50\""), std::string::npos) << project;
    EXPECT_NE(project.find("<ModbusServer Active=\"True\" Port=\"502\" MaxConnections=\"5\"/>"), std::string::npos)
        << project;
    bus.Signal(SIGINT);
    EXPECT_EQ(bus.WaitForExit(), 0) << bus.Dump();
}

} // namespace
