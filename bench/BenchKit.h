// What the benchmark programs of the control cycle share: the robot and program files of six
// simulated second-generation joint modules, the simulated bus they run on, the period-lateness
// record of the cycle and its percentiles.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLog.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"

namespace Bench {

constexpr int moduleCount = 6;

// The robot file: six joints at the given cycle; priority >= 0 writes the cycle's priority.
inline std::string RobotFile(int cycleMs, int priority = -1)
{
    std::string t = "<?xml version=\"1.0\"?>\n<Robot>\n<BusConfiguration Protocol=\"ZELCANV2\" CycleTimeMS=\"" +
                    std::to_string(cycleMs) + "\" GapMS=\"0\"" +
                    (priority >= 0 ? " CyclePriority=\"" + std::to_string(priority) + "\"" : std::string()) +
                    ">\n<Joints NrOfJoints=\"6\"/>\n";
    for (int i = 0; i < moduleCount; ++i) {
        t += "<Joint" + std::to_string(i) + " ID=\"" + std::to_string(16 + 4 * i) +
             "\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" CurrentZero=\"0\"/>\n";
    }
    t += "</BusConfiguration>\n<Referencing Mandatory=\"false\"/>\n<Kinematic Type=\"SeparateJointsLinear\"/>\n"
         "<SoftwareMinMax A1Min=\"-500\" A1Max=\"500\" A2Min=\"-500\" A2Max=\"500\" A3Min=\"-500\" A3Max=\"500\" "
         "A4Min=\"-500\" A4Max=\"500\" A5Min=\"-500\" A5Max=\"500\" A6Min=\"-500\" A6Max=\"500\"/>\n"
         "<JointVelocities A1=\"200\" A2=\"200\" A3=\"200\" A4=\"200\" A5=\"200\" A6=\"200\"/>\n"
         "<JointAccelerations A1=\"2000\" A2=\"2000\" A3=\"2000\" A4=\"2000\" A5=\"2000\" A6=\"2000\"/>\n"
         "<Velnor DebugMode=\"true\" DisplayPort=\"/dev/null\" FunctionButtonRefAll=\"refall\" "
         "IgnoreConsistencyCheck=\"true\"/>\n"
         "<PathGeneration Optimize=\"true\" SlicingMS=\"10\" LookAhead=\"3\" GeneratorType=\"01Joint\" "
         "SmoothDistCart=\"10\" SmoothDistJoint=\"0\"/>\n</Robot>\n";
    return t;
}

// Four joint points swinging every joint between 0 and 100, run over and over.
inline std::string Program()
{
    std::string t = "<?xml version=\"1.0\"?>\n<Program>\n<Header Software=\"Velnor V348-13-2\" RobotType=\"r\" "
                    "RobotName=\"r\" GripperType=\"\"/>\n";
    for (int n = 1; n <= 4; ++n) {
        const float v = (n % 2 == 0) ? 0.0f : 100.0f;
        t += "<Joint Nr=\"" + std::to_string(n) + "\"";
        for (int j = 1; j <= 6; ++j) {
            t += " a" + std::to_string(j) + "=\"" + std::to_string(v) + "\"";
        }
        t += " e1=\"0\" e2=\"0\" e3=\"0\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" "
             "Descr=\"\"/>\n";
    }
    return t + "</Program>\n";
}

template <typename T>
T Percentile(std::vector<T> v, double p)
{
    if (v.empty()) {
        return T{};
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1)))];
}

// A temporary project folder with Data/Robots/bench.xml and Data/Programs/bench.xml, made the
// log's working directory; removed again at the end.
class BenchProject {
public:
    BenchProject(LogSingleton& log, const std::string& name, const std::string& robotFile)
        : root_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(root_ / "Data/Robots");
        std::filesystem::create_directories(root_ / "Data/Programs");
        std::ofstream(root_ / "Data/Robots/bench.xml") << robotFile;
        std::ofstream(root_ / "Data/Programs/bench.xml") << Program();
        log.SetWorkingDirectory(root_.string());
        ControllerSettings::instance().set_robotGripper("");
        ProcessHealth::instance().set_opMode(opModeNormal);
    }
    ~BenchProject() { std::filesystem::remove_all(root_); }
    BenchProject(const BenchProject&) = delete;
    BenchProject& operator=(const BenchProject&) = delete;

    std::filesystem::path RobotPath() const { return root_ / "Data/Robots/bench.xml"; }

private:
    std::filesystem::path root_;
};

// The joint modules of the robot file, answering on a virtual bus of their own.
struct SimulatedModules {
    SimulatedModules(const std::string& busName, const std::filesystem::path& robotPath)
        : hub(Sim::VirtualCanHub::UniqueEndpoint(busName)), runner(Started(hub))
    {
        std::string error;
        modules.Load(runner, robotPath.string(), {}, &error);
        runner.Start();
    }
    ~SimulatedModules() { runner.Stop(); }
    SimulatedModules(const SimulatedModules&) = delete;
    SimulatedModules& operator=(const SimulatedModules&) = delete;

    Sim::VirtualCanHub hub;
    Sim::SimBusRunner runner;
    Sim::SimZelV2Robot modules;

private:
    // The hub runs before the runner joins it.
    static const std::string& Started(Sim::VirtualCanHub& hub)
    {
        hub.SetLogging(false);
        hub.Start();
        return hub.Endpoint();
    }
};

// The lateness of the first periods period starts, as the cycle's period probe reports them.
class PeriodLateness {
public:
    explicit PeriodLateness(int periods) : periods_(periods)
    {
        lateness_.reserve(static_cast<std::size_t>(periods) + 16);
    }
    // For ControlCycle::SetPeriodProbe.
    std::function<void(bool, std::int64_t)> Probe()
    {
        return [this](bool start, std::int64_t late) {
            if (start && count_.load() < periods_) {
                lateness_.push_back(late);
                count_.fetch_add(1);
            }
        };
    }
    void WaitUntilFull() const
    {
        while (count_.load() < periods_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const std::vector<std::int64_t>& Values() const { return lateness_; }
    std::int64_t Median() const { return Percentile(lateness_, 0.5); }
    std::int64_t P99() const { return Percentile(lateness_, 0.99); }
    std::int64_t Max() const { return Percentile(lateness_, 1.0); }
    // late_median_us, late_p99_us, late_max_us.
    void Report(benchmark::State& state) const
    {
        state.counters["late_median_us"] = static_cast<double>(Median());
        state.counters["late_p99_us"] = static_cast<double>(P99());
        state.counters["late_max_us"] = static_cast<double>(Max());
    }

private:
    const int periods_;
    std::atomic<int> count_{0};
    std::vector<std::int64_t> lateness_;
};

} // namespace Bench
