// The demo data root end to end: velnor-bussim simulates the gantry's modules, the controller is
// enabled and started from its console keys, and the demo program moves the joints.
#include <gtest/gtest.h>

#include <sched.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/ScratchDataRoot.h"
#include "support/WaitFor.h"
#include "tests/core/ProcessKit.h"

#include <filesystem>

namespace {

using namespace std::chrono_literals;

// The three joint values of a status line ("Joints: a b c ..."); empty when it is none.
std::string JointsOf(const std::string& line)
{
    if (line.rfind("Pos: ", 0) != 0) {
        return "";
    }
    const std::size_t at = line.find("Joints: ");
    float a = 0, b = 0, c = 0;
    if (at == std::string::npos || std::sscanf(line.c_str() + at, "Joints: %f %f %f", &a, &b, &c) != 3) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", a, b, c);
    return text;
}

// name -> scheduling policies of the threads of that name in the process; *unnamed gets the
// threads that carry the process's name instead of one of their own.
std::map<std::string, std::vector<int>> ThreadsOf(int pid, std::vector<int>* unnamed)
{
    std::map<std::string, std::vector<int>> threads;
    unnamed->clear();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const int tid = std::atoi(entry.path().filename().c_str());
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const int policy = sched_getscheduler(tid);
        if (policy < 0)
            continue;  // ended meanwhile
        if (tid != pid && name == "velnor") {
            unnamed->push_back(tid);
        }
        threads[name].push_back(policy & ~SCHED_RESET_ON_FORK);
    }
    return threads;
}

// The threads named here have all started (the CAN reader, the listener and the keyboard start
// after the cycle), with *threads and *unnamed as ThreadsOf gives them then; false after a minute.
const std::vector<std::string> startUpThreads{"cycle", "can-read", "log-writer", "text-listen", "keyboard"};
bool WaitForStartUpThreads(int pid, std::map<std::string, std::vector<int>>* threads, std::vector<int>* unnamed)
{
    return TestSupport::WaitFor(
        [&] {
            *threads = ThreadsOf(pid, unnamed);
            return std::all_of(startUpThreads.begin(), startUpThreads.end(),
                               [&](const std::string& n) { return threads->count(n) == 1; });
        },
        std::chrono::seconds(60));
}

// A copy of the demo data root (so the run's log and counter files stay out of the sample), its
// simulated bus and the controller, enabled and running the demo program.
class ProcessDemo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ProcessKit::CopyDemoRoot(VELNOR_DEMO_ROOT, root.Path());
        bus = std::make_unique<ProcessKit::DemoBus>(VELNOR_BUSSIM, endpoint, root.Root());
        ASSERT_TRUE(bus->WaitReady()) << bus->Dump();
        velnor = std::make_unique<ProcessKit::Child>(VELNOR_EXECUTABLE, std::vector<std::string>{}, root.Root(),
                                                     std::map<std::string, std::string>{{"VELNOR_CAN", endpoint}});
        ASSERT_TRUE(velnor->WaitForLine("CAN Status:")) << velnor->Dump();
        ASSERT_NO_FATAL_FAILURE(ProcessKit::EnableAndStartProgram(*velnor));
    }
    void TearDown() override
    {
        if (velnor) {
            velnor->Signal(SIGINT);
            EXPECT_EQ(velnor->WaitForExit(), 0) << velnor->Dump();
        }
        if (bus) {
            bus->Signal(SIGINT);
            EXPECT_EQ(bus->WaitForExit(), 0) << bus->Dump();
        }
    }

    TestSupport::ScratchDataRoot root;
    const std::string endpoint = ProcessKit::BusEndpoint("demo");
    std::unique_ptr<ProcessKit::DemoBus> bus;
    std::unique_ptr<ProcessKit::Child> velnor;
};

TEST_F(ProcessDemo, TheDemoProgramMovesTheGantryOnTheSimulatedBus)
{

    // Three different joint positions in the status lines while the program runs.
    ASSERT_TRUE(velnor->WaitFor(
        [](const std::vector<std::string>& lines) {
            std::set<std::string> seen;
            for (const std::string& l : lines) {
                if (l.find("Prog: Run") != std::string::npos && !JointsOf(l).empty()) {
                    seen.insert(JointsOf(l));
                }
            }
            return seen.size() >= 3;
        },
        120s))
        << velnor->Dump();
    EXPECT_EQ(velnor->Count("Kinematic error"), 0) << velnor->Dump();

    velnor->Signal(SIGINT);
    EXPECT_EQ(velnor->WaitForExit(), 0) << velnor->Dump();
    EXPECT_EQ(velnor->Count("SIGINT received."), 1);
    velnor.reset();
}

// Every thread of the running demo says what it is, and only the control cycle and the CAN read
// thread run at a real-time priority: the threads the cycle starts do not keep its priority.
TEST_F(ProcessDemo, EveryThreadIsNamedAndOnlyTheCycleAndTheCanReaderRunAtARealTimePriority)
{
    ASSERT_TRUE(velnor->WaitForLine("RobotMainLoop is executing at priority")) << velnor->Dump();
    const bool realTime = velnor->Count("RobotMainLoop is executing at priority 0") == 0;

    // name -> scheduling policies of the threads of that name, once those of start-up have all started.
    std::map<std::string, std::vector<int>> threads;
    std::vector<int> unnamed;
    const bool allStarted = WaitForStartUpThreads(velnor->Pid(), &threads, &unnamed);
    std::string seen;
    for (const auto& [name, policies] : threads) {
        seen += " " + name + " x" + std::to_string(policies.size());
    }
    EXPECT_TRUE(allStarted) << "threads:" << seen;
    for (const std::string& name : startUpThreads) {
        EXPECT_EQ(threads.count(name), 1u) << name;
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime runs a background thread of its own in the process.
    EXPECT_LE(unnamed.size(), 1u) << "threads that carry no name of their own";
#else
    EXPECT_EQ(unnamed, std::vector<int>{}) << "threads that carry no name of their own";
#endif
    for (const auto& [name, policies] : threads) {
        const bool fifo = realTime && (name == "cycle" || name == "can-read");
        for (int policy : policies) {
            EXPECT_EQ(policy, fifo ? SCHED_FIFO : SCHED_OTHER) << name;
        }
    }
}

// The demo program uses no plug-in, so the controller runs no thread for the plug-ins, while every
// thread of start-up runs and the program moves the gantry.
TEST_F(ProcessDemo, RunsNoPluginThreadWhileNoProgramUsesAPlugin)
{
    ASSERT_TRUE(velnor->WaitFor(
        [](const std::vector<std::string>& lines) {
            return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("Prog: Run") != std::string::npos && !JointsOf(l).empty();
            });
        },
        120s))
        << velnor->Dump();
    std::map<std::string, std::vector<int>> threads;
    std::vector<int> unnamed;
    EXPECT_TRUE(WaitForStartUpThreads(velnor->Pid(), &threads, &unnamed));
    EXPECT_EQ(threads.count("plugin-worker"), 0u);
}

} // namespace
