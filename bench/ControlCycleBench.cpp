// The control cycle at 10 ms and 2 ms on the virtual bus with six simulated second-generation joint
// modules, running a program, at the default scheduling and at a real-time priority: lateness of
// each period start after its deadline (median, 99th percentile, maximum), skipped periods, the
// thread CPU time of one period's work and of a whole period (waits included). Beside it, in the
// same run, an empty loop waits by the same rule at the same scheduling, so the machine's own
// stalls are told apart from the controller's. The same figures again while five text clients and
// five Modbus clients poll the controller in the one run.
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
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/BenchKit.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "interfaces/ModbusServer.h"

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

// Lateness and skipped deadlines of a loop that does nothing but wait as the cycle does.
struct EmptyLoop {
    std::vector<std::int64_t> lateness;
    long long skipped = 0;
    bool realTime = false;
};

void RunEmptyLoop(int cycleMs, int priority, int periods, EmptyLoop* out)
{
    if (priority > 0) {
        sched_param param{};
        param.sched_priority = priority;
        out->realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    const std::int64_t cycle = static_cast<std::int64_t>(cycleMs) * 1000;
    const std::int64_t poll = out->realTime ? RobotMaster::cyclePollUsDefault : RobotMaster::pollWindowUs;
    out->lateness.reserve(static_cast<std::size_t>(periods));
    std::int64_t lastDeadline = 0;
    for (int i = 0; i < periods; ++i) {
        const std::int64_t top = MonotonicUs();
        const std::int64_t deadline = top + (cycle - top % cycle);
        if (lastDeadline > 0 && deadline - lastDeadline > cycle) {
            out->skipped += (deadline - lastDeadline) / cycle - 1;
        }
        lastDeadline = deadline;
        if (top < deadline - poll) {
            const std::int64_t wake = deadline - poll;
            timespec t{};
            t.tv_sec = static_cast<time_t>(wake / 1000000);
            t.tv_nsec = static_cast<long>((wake % 1000000) * 1000);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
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
    // For RobotMaster::periodProbe; runs on the cycle thread only.
    std::function<void(bool, std::int64_t)> Probe()
    {
        return [this](bool start, std::int64_t late) {
            if (!armed_.load() || count_.load() >= periods_) {
                return;
            }
            if (start) {
                started_ = true;
                lateness_.push_back(late);
                workStart_ = ThreadCpuNs();
                if (lastStart_ >= 0) {
                    cpuPeriod_.push_back(workStart_ - lastStart_);
                }
                lastStart_ = workStart_;
            } else if (started_) {
                cpu_.push_back(ThreadCpuNs() - workStart_);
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
    // One line on the console and the counters of the run; what names the run (period, scheduling,
    // clients) goes first on the line.
    void Report(benchmark::State& state, const std::string& what, long long skipped, const EmptyLoop& empty) const
    {
        std::printf("%s, %zu periods: lateness median %lld us, p99 %lld us, max %lld us, %lld skipped; work CPU "
                    "median %lld us, p99 %lld us, max %lld us; CPU per period (waits included) median %lld us, p99 "
                    "%lld us\n",
                    what.c_str(), lateness_.size(), static_cast<long long>(Percentile(lateness_, 0.5)),
                    static_cast<long long>(Percentile(lateness_, 0.99)),
                    static_cast<long long>(Percentile(lateness_, 1.0)), skipped,
                    static_cast<long long>(Percentile(cpu_, 0.5) / 1000),
                    static_cast<long long>(Percentile(cpu_, 0.99) / 1000),
                    static_cast<long long>(Percentile(cpu_, 1.0) / 1000),
                    static_cast<long long>(Percentile(cpuPeriod_, 0.5) / 1000),
                    static_cast<long long>(Percentile(cpuPeriod_, 0.99) / 1000));
        std::printf("empty loop at %s, %zu periods: lateness median %lld us, p99 %lld us, max %lld us, %lld "
                    "skipped\n",
                    empty.realTime ? "real-time priority" : "default scheduling", empty.lateness.size(),
                    static_cast<long long>(Percentile(empty.lateness, 0.5)),
                    static_cast<long long>(Percentile(empty.lateness, 0.99)),
                    static_cast<long long>(Percentile(empty.lateness, 1.0)), empty.skipped);
        state.counters["late_median_us"] = static_cast<double>(Percentile(lateness_, 0.5));
        state.counters["late_p99_us"] = static_cast<double>(Percentile(lateness_, 0.99));
        state.counters["late_max_us"] = static_cast<double>(Percentile(lateness_, 1.0));
        state.counters["cpu_median_us"] = static_cast<double>(Percentile(cpu_, 0.5)) / 1000.0;
        state.counters["cpu_p99_us"] = static_cast<double>(Percentile(cpu_, 0.99)) / 1000.0;
        state.counters["cpu_period_median_us"] = static_cast<double>(Percentile(cpuPeriod_, 0.5)) / 1000.0;
        state.counters["skipped"] = static_cast<double>(skipped);
        state.counters["empty_late_p99_us"] = static_cast<double>(Percentile(empty.lateness, 0.99));
        state.counters["empty_late_max_us"] = static_cast<double>(Percentile(empty.lateness, 1.0));
        state.counters["empty_skipped"] = static_cast<double>(empty.skipped);
    }

private:
    const int periods_;
    std::atomic<bool> armed_;
    std::atomic<int> count_{0};
    bool started_ = false;
    std::int64_t workStart_ = 0;
    std::int64_t lastStart_ = -1;
    std::vector<std::int64_t> lateness_;
    std::vector<std::int64_t> cpu_;
    std::vector<std::int64_t> cpuPeriod_;
};

std::string RunName(int cycleMs, bool realTime)
{
    char text[64];
    std::snprintf(text, sizeof text, "cycle %2d ms at %s", cycleMs,
                  realTime ? "real-time priority" : "default scheduling");
    return text;
}

void ControlCycle(benchmark::State& state)
{
    const int cycleMs = static_cast<int>(state.range(0));
    const int priority = static_cast<int>(state.range(1));
    const int periods = 2000 / cycleMs * 5;  // about 10 s of cycle
    const Bench::BenchProject project(Bench::QuietLog(false), "velnor-bench", Bench::RobotFile(cycleMs, priority));

    for (auto _ : state) {
        Bench::SimulatedModules modules("bench", project.RobotPath());
        CycleRecord record(periods);
        long long skipped = 0;
        bool realTime = false;
        EmptyLoop empty;
        std::thread emptyThread;
        {
            RobotMaster rm;
            rm.ipo.replayMode.store(IPO::ReplayRepeat);
            rm.periodProbe = record.Probe();
            rm.Init("bench", "bench", "bench.xml");
            rm.protocol->can.SetEndpoint(modules.hub.Endpoint());
            rm.protocol->Connect();
            rm.FinishInit();
            rm.ipo.LoadProgramSynchronous("bench.xml", true);
            rm.StartProgram();
            const long long skippedBefore = rm.skippedPeriods.load();
            emptyThread = std::thread(RunEmptyLoop, cycleMs, priority, periods, &empty);
            record.WaitUntilFull();
            skipped = rm.skippedPeriods.load() - skippedBefore;
            realTime = rm.realTimeCycle.load();
            rm.ipo.Stop(IPO::StopUser, "");
            emptyThread.join();
        }
        modules.runner.Stop();
        record.Report(state, RunName(cycleMs, realTime), skipped, empty);
        if (priority > 0 && !realTime) {
            std::printf("the machine refused the real-time priority %d\n", priority);
        }
    }
}

// Arguments: period in ms, cycle priority (0: default scheduling, 49: the robot file's default).
BENCHMARK(ControlCycle)
    ->Args({10, 0})
    ->Args({10, RobotMaster::cyclePriorityDefault})
    ->Args({2, 0})
    ->Args({2, RobotMaster::cyclePriorityDefault})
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
            rm.ipo.replayMode.store(IPO::ReplayRepeat);
            rm.periodProbe = record.Probe();
            rm.Init("bench", "bench", "bench.xml");
            rm.protocol->can.SetEndpoint(modules.hub.Endpoint());
            rm.protocol->Connect();
            server.manager.Init(&rm, &server.pm, nullptr);
            Modbus::ModbusServer modbus;
            Bench::StartModbusServer(modbus, &rm, &server.pm);
            auto textClients = server.Connect(pollingClients);
            server.PublishInBackground();
            rm.FinishInit();
            rm.ipo.LoadProgramSynchronous("bench.xml", true);
            rm.StartProgram();
            for (auto& c : textClients) {
                c->PollInBackground();
            }
            {
                Bench::ModbusPollers pollers(pollingClients, modbus.BoundPort(), 4, 130, 100);
                // Every client under way before the first period counts.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                record.Arm();
                const long long skippedBefore = rm.skippedPeriods.load();
                std::thread emptyThread(RunEmptyLoop, cycleMs, RobotMaster::cyclePriorityDefault, periods, &empty);
                record.WaitUntilFull();
                skipped = rm.skippedPeriods.load() - skippedBefore;
                realTime = rm.realTimeCycle.load();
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
            rm.ipo.Stop(IPO::StopUser, "");
            rm.StopMainLoop();
            server.manager.Stop();
        }
        modules.runner.Stop();
        record.Report(state,
                      RunName(cycleMs, realTime) + ", five text and five Modbus clients polling (" +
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
