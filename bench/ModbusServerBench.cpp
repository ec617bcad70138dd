// The Modbus server under five libmodbus clients each reading 100 registers as fast as it answers:
// requests per second and the latency of one read (median, 99th percentile); and the control
// cycle's period lateness on six simulated joint modules running a program, without and with the
// five clients polling.
#include <benchmark/benchmark.h>

#include <modbus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/BenchKit.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "interfaces/ModbusServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int clients = 5;

using Bench::Percentile;

class Pollers : public Bench::ModbusPollers {
public:
    Pollers(int port, int function, int address, int count) : ModbusPollers(clients, port, function, address, count) {}
};

// Arg 0: 4 input registers 0..99 (state, counters, modules), 3 holding registers 456..555 (position
// variables through the program memory).
void ModbusRead100FiveClients(benchmark::State& state)
{
    Bench::QuietLog();
    const int function = static_cast<int>(state.range(0));
    RobotMaster rm;
    ProjectManager pm;
    Modbus::ModbusServer server;
    Bench::StartModbusServer(server, &rm, &pm);
    for (auto _ : state) {
        Pollers pollers(server.BoundPort(), function, function == 4 ? 0 : 456, 100);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        pollers.Stop();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const std::vector<double> l = pollers.Latencies();
        state.counters["requests_per_s"] = static_cast<double>(l.size()) / seconds;
        state.counters["latency_median_us"] = Percentile(l, 0.5);
        state.counters["latency_p99_us"] = Percentile(l, 0.99);
        state.counters["failures"] = static_cast<double>(pollers.Failures());
        std::printf("function %d, 100 registers, %d clients: %.0f requests/s, latency median %.0f us, p99 %.0f us\n",
                    function, clients, static_cast<double>(l.size()) / seconds, Percentile(l, 0.5),
                    Percentile(l, 0.99));
    }
    server.StopAndWait(std::chrono::seconds(5));
}

BENCHMARK(ModbusRead100FiveClients)->Arg(4)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: cycle time in ms; arg 1: 0 without, 1 with five clients polling input registers 130..229.
void CycleLatenessWhileModbusPolls(benchmark::State& state)
{
    const int cycleMs = static_cast<int>(state.range(0));
    const bool polling = state.range(1) != 0;
    const int periods = 2000 / cycleMs * 4;  // about 8 s of cycle
    const Bench::BenchProject project(Bench::QuietLog(), "velnor-bench-modbus", Bench::RobotFile(cycleMs));

    for (auto _ : state) {
        Bench::SimulatedModules modules("bench-modbus", project.RobotPath());
        Bench::PeriodLateness lateness(periods);
        long long requests = 0;
        {
            RobotMaster rm;
            ProjectManager pm;
            rm.ipo.replayMode.store(IPO::ReplayRepeat);
            rm.periodProbe = lateness.Probe();
            rm.Init("bench", "bench", "bench.xml");
            rm.protocol->can.SetEndpoint(modules.hub.Endpoint());
            rm.protocol->Connect();
            Modbus::ModbusServer server;
            Bench::StartModbusServer(server, &rm, &pm);
            rm.FinishInit();
            rm.ipo.LoadProgramSynchronous("bench.xml", true);
            rm.StartProgram();
            {
                std::unique_ptr<Pollers> pollers;
                if (polling) {
                    pollers = std::make_unique<Pollers>(server.BoundPort(), 4, 130, 100);
                }
                lateness.WaitUntilFull();
                if (pollers) {
                    pollers->Stop();
                    requests = static_cast<long long>(pollers->Latencies().size());
                }
            }
            server.StopAndWait(std::chrono::seconds(5));
            rm.ipo.Stop(IPO::StopUser, "");
        }
        modules.runner.Stop();
        std::printf("cycle %2d ms, %s: %zu periods, lateness median %.0f us, p99 %.0f us, max %.0f us (%lld reads)\n",
                    cycleMs, polling ? "five clients polling" : "no clients", lateness.Values().size(),
                    static_cast<double>(lateness.Median()), static_cast<double>(lateness.P99()),
                    static_cast<double>(lateness.Max()), requests);
        lateness.Report(state);
        state.counters["reads"] = static_cast<double>(requests);
    }
}

BENCHMARK(CycleLatenessWhileModbusPolls)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
