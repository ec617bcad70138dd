// The control cycle at 10 ms and 2 ms on the virtual bus with six simulated second-generation joint
// modules, running a program, at the default scheduling and at a real-time priority: lateness of
// each period start after its deadline (median, 99th percentile, maximum), skipped periods, the
// thread CPU time of one period's work and of a whole period (waits included). Beside it, in the
// same run, an empty loop waits by the same rule at the same scheduling, so the machine's own
// stalls are told apart from the controller's.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchKit.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"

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

void ControlCycle(benchmark::State& state)
{
    const int cycleMs = static_cast<int>(state.range(0));
    const int priority = static_cast<int>(state.range(1));
    const int periods = 2000 / cycleMs * 5;  // about 10 s of cycle
    const Bench::BenchProject project(LogSingleton::instance(), "velnor-bench", Bench::RobotFile(cycleMs, priority));

    for (auto _ : state) {
        Bench::SimulatedModules modules("bench", project.RobotPath());

        std::vector<std::int64_t> lateness;
        std::vector<std::int64_t> cpu;
        std::vector<std::int64_t> cpuPeriod;
        lateness.reserve(static_cast<std::size_t>(periods) + 16);
        cpu.reserve(static_cast<std::size_t>(periods) + 16);
        cpuPeriod.reserve(static_cast<std::size_t>(periods) + 16);
        std::atomic<int> count{0};
        std::int64_t workStart = 0;
        std::int64_t lastStart = -1;
        long long skipped = 0;
        bool realTime = false;
        EmptyLoop empty;
        std::thread emptyThread;
        {
            RobotMaster rm;
            rm.ipo.replayMode.store(IPO::ReplayRepeat);
            rm.periodProbe = [&](bool start, std::int64_t late) {
                if (count.load() >= periods) {
                    return;
                }
                if (start) {
                    lateness.push_back(late);
                    workStart = ThreadCpuNs();
                    if (lastStart >= 0) {
                        cpuPeriod.push_back(workStart - lastStart);
                    }
                    lastStart = workStart;
                } else {
                    cpu.push_back(ThreadCpuNs() - workStart);
                    count.fetch_add(1);
                }
            };
            rm.Init("bench", "bench", "bench.xml");
            rm.protocol->can.SetEndpoint(modules.hub.Endpoint());
            rm.protocol->Connect();
            rm.FinishInit();
            rm.ipo.LoadProgramSynchronous("bench.xml", true);
            rm.StartProgram();
            const long long skippedBefore = rm.skippedPeriods.load();
            emptyThread = std::thread(RunEmptyLoop, cycleMs, priority, periods, &empty);
            while (count.load() < periods) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            skipped = rm.skippedPeriods.load() - skippedBefore;
            realTime = rm.realTimeCycle.load();
            rm.ipo.Stop(IPO::StopUser, "");
            emptyThread.join();
        }
        modules.runner.Stop();
        std::printf("cycle %2d ms at %s, %zu periods: lateness median %lld us, p99 %lld us, max %lld us, "
                    "%lld skipped; work CPU median %lld us, p99 %lld us, max %lld us; CPU per period (waits "
                    "included) median %lld us, p99 %lld us\n",
                    cycleMs, realTime ? "real-time priority" : "default scheduling", lateness.size(),
                    static_cast<long long>(Percentile(lateness, 0.5)),
                    static_cast<long long>(Percentile(lateness, 0.99)),
                    static_cast<long long>(Percentile(lateness, 1.0)), skipped,
                    static_cast<long long>(Percentile(cpu, 0.5) / 1000),
                    static_cast<long long>(Percentile(cpu, 0.99) / 1000),
                    static_cast<long long>(Percentile(cpu, 1.0) / 1000),
                    static_cast<long long>(Percentile(cpuPeriod, 0.5) / 1000),
                    static_cast<long long>(Percentile(cpuPeriod, 0.99) / 1000));
        std::printf("empty loop %2d ms at %s, %zu periods: lateness median %lld us, p99 %lld us, max %lld us, "
                    "%lld skipped\n",
                    cycleMs, empty.realTime ? "real-time priority" : "default scheduling", empty.lateness.size(),
                    static_cast<long long>(Percentile(empty.lateness, 0.5)),
                    static_cast<long long>(Percentile(empty.lateness, 0.99)),
                    static_cast<long long>(Percentile(empty.lateness, 1.0)), empty.skipped);
        if (priority > 0 && !realTime) {
            std::printf("the machine refused the real-time priority %d\n", priority);
        }
        state.counters["late_median_us"] = static_cast<double>(Percentile(lateness, 0.5));
        state.counters["late_p99_us"] = static_cast<double>(Percentile(lateness, 0.99));
        state.counters["late_max_us"] = static_cast<double>(Percentile(lateness, 1.0));
        state.counters["cpu_median_us"] = static_cast<double>(Percentile(cpu, 0.5)) / 1000.0;
        state.counters["cpu_p99_us"] = static_cast<double>(Percentile(cpu, 0.99)) / 1000.0;
        state.counters["cpu_period_median_us"] = static_cast<double>(Percentile(cpuPeriod, 0.5)) / 1000.0;
        state.counters["skipped"] = static_cast<double>(skipped);
        state.counters["empty_late_p99_us"] = static_cast<double>(Percentile(empty.lateness, 0.99));
        state.counters["empty_late_max_us"] = static_cast<double>(Percentile(empty.lateness, 1.0));
        state.counters["empty_skipped"] = static_cast<double>(empty.skipped);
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
