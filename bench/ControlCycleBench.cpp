// The control cycle at 10 ms and 2 ms on the virtual bus, running a program, at the default
// scheduling and at a real-time priority, on two robots: the demo's gantry (its own robot file: three
// first-generation modules, 0.5 ms between their frames) and six simulated second-generation joint
// modules without pauses. For each: lateness of each period start after its deadline (median, 99th
// percentile, maximum), skipped periods, the thread CPU time of one period's work and of a whole
// period (waits included), and the cycle thread's share of a core. Beside it, in the same run, a
// reference loop at the same scheduling does nothing but sleep to each deadline
// (clock_nanosleep TIMER_ABSTIME), so the machine's own stalls are told apart from the controller's.
// The same figures again while five text clients and five Modbus clients poll the controller.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/BenchKit.h"
#include "core/RobotMaster.h"
#include "core/Shutdown.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "interfaces/ModbusServer.h"
#include "sim/SimZelV1Robot.h"

namespace {

std::int64_t ThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t MonotonicUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Lateness and skipped deadlines of a loop that does nothing but wait for its deadlines.
struct EmptyLoop {
    std::vector<std::int64_t> lateness;
    long long skipped = 0;
    bool realTime = false;
};

// Sleeps to finalPollUs before each deadline, then polls the clock up to it; 0 is a plain
// absolute sleep to the deadline.
void RunEmptyLoop(int cycleMs, int priority, int periods, std::int64_t finalPollUs, EmptyLoop* out)
{
    if (priority > 0) {
        sched_param param{};
        param.sched_priority = priority;
        out->realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    const std::int64_t cycle = static_cast<std::int64_t>(cycleMs) * 1000;
    out->lateness.reserve(static_cast<std::size_t>(periods));
    std::int64_t lastDeadline = 0;
    for (int i = 0; i < periods; ++i) {
        const std::int64_t top = MonotonicUs();
        const std::int64_t deadline = top + (cycle - top % cycle);
        if (lastDeadline > 0 && deadline - lastDeadline > cycle) {
            out->skipped += (deadline - lastDeadline) / cycle - 1;
        }
        lastDeadline = deadline;
        if (top < deadline - finalPollUs) {
            const std::int64_t wake = deadline - finalPollUs;
            timespec t{};
            t.tv_sec = static_cast<time_t>(wake / 1000000);
            t.tv_nsec = static_cast<long>((wake % 1000000) * 1000);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
            }
        }
        std::int64_t now = MonotonicUs();
        while (now < deadline) {
            now = MonotonicUs();
        }
        out->lateness.push_back(now - deadline);
    }
}

using Bench::Percentile;

// What the cycle's period probe reports for the first periods periods once armed: the lateness of
// each start, the thread CPU time of each period's work and of each whole period (waits included).
class CycleRecord {
public:
    explicit CycleRecord(int periods, bool armed = true) : periods_(periods), armed_(armed)
    {
        lateness_.reserve(static_cast<std::size_t>(periods) + 16);
        cpu_.reserve(static_cast<std::size_t>(periods) + 16);
        cpuPeriod_.reserve(static_cast<std::size_t>(periods) + 16);
    }
    // For ControlCycle::SetPeriodProbe; runs on the cycle thread only.
    std::function<void(bool, std::int64_t)> Probe()
    {
        return [this](bool start, std::int64_t late) {
            if (!armed_.load() || count_.load() >= periods_) {
                return;
            }
            if (start) {
                const std::int64_t cpu = ThreadCpuNs();
                if (!started_) {
                    firstStartUs_ = MonotonicUs();
                    firstCpu_ = cpu;
                }
                started_ = true;
                lateness_.push_back(late);
                workStart_ = cpu;
                if (lastStart_ >= 0) {
                    cpuPeriod_.push_back(workStart_ - lastStart_);
                }
                lastStart_ = workStart_;
            } else if (started_) {
                const std::int64_t cpu = ThreadCpuNs();
                cpu_.push_back(cpu - workStart_);
                if (count_.load() + 1 == periods_) {
                    lastEndUs_ = MonotonicUs();
                    lastCpu_ = cpu;
                }
                count_.fetch_add(1);
            }
        };
    }
    // Records from the next period start on.
    void Arm() { armed_.store(true); }
    void WaitUntilFull() const
    {
        while (count_.load() < periods_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The cycle thread's CPU time over the recorded periods, in percent of one core.
    double CorePercent() const
    {
        const std::int64_t wall = lastEndUs_ - firstStartUs_;
        return wall > 0 ? static_cast<double>(lastCpu_ - firstCpu_) / 10.0 / static_cast<double>(wall) : 0.0;
    }
    // One line on the console and the counters of the run; what names the run (period, scheduling,
    // clients) goes first on the line.
    void Report(benchmark::State& state, const std::string& what, long long skipped, const EmptyLoop& empty) const
    {
        std::printf("%s, %zu periods: lateness median %lld us, p99 %lld us, max %lld us, %lld skipped; work CPU "
                    "median %lld us, p99 %lld us, max %lld us; CPU per period (waits included) median %lld us, p99 "
                    "%lld us; %.2f %% of a core\n",
                    what.c_str(), lateness_.size(), static_cast<long long>(Percentile(lateness_, 0.5)),
                    static_cast<long long>(Percentile(lateness_, 0.99)),
                    static_cast<long long>(Percentile(lateness_, 1.0)), skipped,
                    static_cast<long long>(Percentile(cpu_, 0.5) / 1000),
                    static_cast<long long>(Percentile(cpu_, 0.99) / 1000),
                    static_cast<long long>(Percentile(cpu_, 1.0) / 1000),
                    static_cast<long long>(Percentile(cpuPeriod_, 0.5) / 1000),
                    static_cast<long long>(Percentile(cpuPeriod_, 0.99) / 1000), CorePercent());
        std::printf("reference loop at %s, %zu periods: lateness median %lld us, p99 %lld us, max %lld us, %lld "
                    "skipped\n",
                    empty.realTime ? "real-time priority" : "default scheduling", empty.lateness.size(),
                    static_cast<long long>(Percentile(empty.lateness, 0.5)),
                    static_cast<long long>(Percentile(empty.lateness, 0.99)),
                    static_cast<long long>(Percentile(empty.lateness, 1.0)), empty.skipped);
        std::fflush(stdout);
        state.counters["late_median_us"] = static_cast<double>(Percentile(lateness_, 0.5));
        state.counters["late_p99_us"] = static_cast<double>(Percentile(lateness_, 0.99));
        state.counters["late_max_us"] = static_cast<double>(Percentile(lateness_, 1.0));
        state.counters["cpu_median_us"] = static_cast<double>(Percentile(cpu_, 0.5)) / 1000.0;
        state.counters["cpu_p99_us"] = static_cast<double>(Percentile(cpu_, 0.99)) / 1000.0;
        state.counters["cpu_period_median_us"] = static_cast<double>(Percentile(cpuPeriod_, 0.5)) / 1000.0;
        state.counters["cpu_core_percent"] = CorePercent();
        state.counters["skipped"] = static_cast<double>(skipped);
        state.counters["ref_late_median_us"] = static_cast<double>(Percentile(empty.lateness, 0.5));
        state.counters["ref_late_p99_us"] = static_cast<double>(Percentile(empty.lateness, 0.99));
        state.counters["ref_late_max_us"] = static_cast<double>(Percentile(empty.lateness, 1.0));
        state.counters["ref_skipped"] = static_cast<double>(empty.skipped);
    }

private:
    const int periods_;
    std::atomic<bool> armed_;
    std::atomic<int> count_{0};
    bool started_ = false;
    std::int64_t workStart_ = 0;
    std::int64_t lastStart_ = -1;
    std::int64_t firstStartUs_ = 0;
    std::int64_t firstCpu_ = 0;
    std::int64_t lastEndUs_ = 0;
    std::int64_t lastCpu_ = 0;
    std::vector<std::int64_t> lateness_;
    std::vector<std::int64_t> cpu_;
    std::vector<std::int64_t> cpuPeriod_;
};

std::string RunName(const char* robot, int cycleMs, bool realTime)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s, cycle %2d ms at %s", robot, cycleMs,
                  realTime ? "real-time priority" : "default scheduling");
    return text;
}

// The demo's robot file as it ships, at the given period and cycle priority.
std::string DemoRobotFile(int cycleMs, int priority)
{
    const std::filesystem::path source =
        std::filesystem::path(VELNOR_SOURCE_DIR) / "data/demo/Data/Robots/ZELGantry/ZELGantry.xml";
    std::ifstream in(source);
    std::stringstream text;
    text << in.rdbuf();
    std::string file = text.str();
    const std::string cycle = "CycleTimeMS=\"10\"";
    const std::size_t at = file.find(cycle);
    if (at == std::string::npos) {
        return std::string();
    }
    file.replace(at, cycle.size(),
                 "CycleTimeMS=\"" + std::to_string(cycleMs) + "\" CyclePriority=\"" + std::to_string(priority) + "\"");
    return file;
}

// A joint program of the gantry inside its soft limits, run over and over.
std::string DemoProgram()
{
    std::string t = "<?xml version=\"1.0\"?>\n<Program>\n<Header Software=\"Velnor V348-13-2\" "
                    "RobotType=\"ZELGantry\" RobotName=\"Demo\" GripperType=\"\"/>\n";
    const int points[4][3] = {{100, 100, 50}, {500, 300, 200}, {500, 100, 50}, {100, 300, 200}};
    for (int n = 0; n < 4; ++n) {
        t += "<Joint Nr=\"" + std::to_string(n + 1) + "\" a1=\"" + std::to_string(points[n][0]) + "\" a2=\"" +
             std::to_string(points[n][1]) + "\" a3=\"" + std::to_string(points[n][2]) +
             "\" a4=\"0\" a5=\"0\" a6=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" velPercent=\"100\" acc=\"100\" smooth=\"0\" "
             "AbortCondition=\"false\" Descr=\"\"/>\n";
    }
    return t + "</Program>\n";
}

enum class Robot { Demo, Kit };

// Runs the cycle of the robot with a program until periods periods are recorded, the reference loop
// beside it; fills the figures.
void RunCycle(Robot robot, int cycleMs, int priority, int periods, CycleRecord* record, long long* skipped,
              bool* realTime, EmptyLoop* reference)
{
    const bool demo = robot == Robot::Demo;
    LogSingleton& log = Bench::QuietLog(false);
    const Bench::BenchProject project(log, demo ? "velnor-bench-demo" : "velnor-bench",
                                      demo ? DemoRobotFile(cycleMs, priority) : Bench::RobotFile(cycleMs, priority));
    if (demo) {
        // The demo checks its program against the robot and the software, as the controller does.
        std::ofstream(project.RobotPath().parent_path().parent_path() / "Programs/bench.xml") << DemoProgram();
        ControllerSettings::instance().set_softwareVersion("bench", softwareMajor, softwareMinor);
        ControllerSettings::instance().set_robotName("Demo");
        ControllerSettings::instance().set_robotType("Robots/ZELGantry");
    }
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint(demo ? "bench-demo" : "bench"));
    hub.SetLogging(false);
    hub.Start();
    Sim::SimBusRunner runner(hub.Endpoint());
    std::string error;
    Sim::SimZelV1Robot firstGeneration;
    Sim::SimZelV2Robot secondGeneration;
    if (demo) {
        firstGeneration.Load(runner, project.RobotPath().string(), &error);
    } else {
        secondGeneration.Load(runner, project.RobotPath().string(), {}, &error);
    }
    runner.Start();
    std::thread referenceThread;
    {
        RobotMaster rm;
        rm.MotionInterpreter().replayMode.store(IPO::ReplayRepeat);
        rm.Cycle().SetPeriodProbe(record->Probe());
        rm.Init(demo ? "Demo" : "bench", demo ? "Robots/ZELGantry" : "bench", "bench.xml");
        rm.Protocol()->can.SetEndpoint(hub.Endpoint());
        rm.Protocol()->Connect();
        rm.FinishInit();
        if (demo) {
            // The gantry runs outside debug mode: its modules are enabled once they have reported.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            rm.Operations().EnableMotors(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        rm.MotionInterpreter().LoadProgramSynchronous("bench.xml", true);
        rm.StartProgram();
        record->Arm();
        const long long skippedBefore = rm.Cycle().SkippedPeriods();
        referenceThread = std::thread(RunEmptyLoop, cycleMs, priority, periods, 0, reference);
        record->WaitUntilFull();
        *skipped = rm.Cycle().SkippedPeriods() - skippedBefore;
        *realTime = rm.Cycle().RealTime();
        if (rm.MotionInterpreter().GetRunState() != IPO::RunStateRunning) {
            std::printf("the program was not running at the end (hardware state %s)\n",
                        rm.GetRobotState().hardwareState.c_str());
        }
        rm.MotionInterpreter().Stop(IPO::StopUser, "");
        referenceThread.join();
    }
    runner.Stop();
}

void ControlCycle(benchmark::State& state)
{
    const Robot robot = static_cast<Robot>(state.range(0));
    const int cycleMs = static_cast<int>(state.range(1));
    const int priority = static_cast<int>(state.range(2));
    const int periods = 20000 / cycleMs;  // about 20 s of cycle

    for (auto _ : state) {
        CycleRecord record(periods, false);
        long long skipped = 0;
        bool realTime = false;
        EmptyLoop reference;
        RunCycle(robot, cycleMs, priority, periods, &record, &skipped, &realTime, &reference);
        record.Report(state,
                      RunName(robot == Robot::Demo ? "demo gantry (3 first-generation modules, GapMS 0.5)"
                                                   : "six second-generation modules (GapMS 0)",
                              cycleMs, realTime),
                      skipped, reference);
        if (priority > 0 && !realTime) {
            std::printf("the machine refused the real-time priority %d\n", priority);
        }
    }
}

// Arguments: robot (0 the demo's gantry, 1 the kit's six modules), period in ms, cycle priority
// (0: default scheduling, 49: the robot file's default).
BENCHMARK(ControlCycle)
    ->ArgsProduct({{static_cast<long>(Robot::Demo), static_cast<long>(Robot::Kit)},
                   {10, 2},
                   {0, RobotMaster::cyclePriorityDefault}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

namespace {

constexpr int pollingClients = 5;

// The cycle at the robot file's default priority while, in the same run, five text clients each
// ask for the version as fast as they are answered and hear the status telegram the main loop's
// pass publishes every 25 ms, and five Modbus clients read 100 input registers as fast as they are
// answered.
void ControlCycleWhileClientsPoll(benchmark::State& state)
{
    const int cycleMs = static_cast<int>(state.range(0));
    const int periods = 2000 / cycleMs * 5;  // about 10 s of cycle
    const Bench::BenchProject project(Bench::QuietLog(false), "velnor-bench-clients", Bench::RobotFile(cycleMs));

    for (auto _ : state) {
        Bench::SimulatedModules modules("bench-clients", project.RobotPath());
        CycleRecord record(periods, false);
        long long skipped = 0;
        bool realTime = false;
        long long textReplies = 0;
        long long modbusReads = 0;
        long long modbusFailures = 0;
        EmptyLoop empty;
        {
            Bench::TextServer server;
            RobotMaster& rm = server.rm;
            rm.MotionInterpreter().replayMode.store(IPO::ReplayRepeat);
            rm.Cycle().SetPeriodProbe(record.Probe());
            rm.Init("bench", "bench", "bench.xml");
            rm.Protocol()->can.SetEndpoint(modules.hub.Endpoint());
            rm.Protocol()->Connect();
            server.manager.Init(&rm, &server.pm, nullptr);
            Modbus::ModbusServer modbus;
            Bench::StartModbusServer(modbus, &rm, &server.pm);
            auto textClients = server.Connect(pollingClients);
            server.PublishInBackground();
            rm.FinishInit();
            rm.MotionInterpreter().LoadProgramSynchronous("bench.xml", true);
            rm.StartProgram();
            for (auto& c : textClients) {
                c->PollInBackground();
            }
            {
                Bench::ModbusPollers pollers(pollingClients, modbus.BoundPort(), 4, 130, 100);
                // Every client under way before the first period counts.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                record.Arm();
                const long long skippedBefore = rm.Cycle().SkippedPeriods();
                std::thread emptyThread(RunEmptyLoop, cycleMs, RobotMaster::cyclePriorityDefault, periods,
                                        std::int64_t{RobotMaster::cyclePollUsDefault}, &empty);
                record.WaitUntilFull();
                skipped = rm.Cycle().SkippedPeriods() - skippedBefore;
                realTime = rm.Cycle().RealTime();
                emptyThread.join();
                pollers.Stop();
                modbusReads = static_cast<long long>(pollers.Latencies().size());
                modbusFailures = pollers.Failures();
            }
            for (auto& c : textClients) {
                c->Close();
                textReplies += c->replies.load();
            }
            server.StopPublishing();
            modbus.StopAndWait(std::chrono::seconds(5));
            rm.MotionInterpreter().Stop(IPO::StopUser, "");
            rm.StopMainLoop();
            server.manager.Stop();
        }
        modules.runner.Stop();
        record.Report(state,
                      RunName("six second-generation modules", cycleMs, realTime) + ", five text and five Modbus clients polling (" +
                          std::to_string(textReplies) + " text replies, " + std::to_string(modbusReads) +
                          " Modbus reads, " + std::to_string(modbusFailures) + " failed)",
                      skipped, empty);
        state.counters["text_replies"] = static_cast<double>(textReplies);
        state.counters["modbus_reads"] = static_cast<double>(modbusReads);
        state.counters["modbus_failures"] = static_cast<double>(modbusFailures);
    }
}

// Argument: period in ms.
BENCHMARK(ControlCycleWhileClientsPoll)->Arg(10)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
