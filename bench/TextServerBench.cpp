// The text server on loopback: the round trip of one request to its reply, status telegrams per
// second to five clients, and the control cycle's period lateness with five clients connected
// against none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/BenchKit.h"
#include "core/RobotMaster.h"
#include "core/ProjectManager.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"

namespace {

using Client = Bench::TextClient;
using Server = Bench::TextServer;

LogSingleton& QuietLog()
{
    return Bench::QuietLog(false);
}

class NoSleep : public Clock {
public:
    MonotonicTime MonotonicNow() const override { return Clock::System().MonotonicNow(); }
    RealTime RealTimeNow() const override { return Clock::System().RealTimeNow(); }
    void SleepFor(std::chrono::nanoseconds) override {}
    void SleepUntil(MonotonicTime) override {}
};

void RoundTrip(benchmark::State& state)
{
    Server server;
    auto clients = server.Connect(1);
    Client& c = *clients[0];
    int counter = 0;
    for (auto _ : state) {
        c.Send("KVTSTART " + std::to_string(++counter) + " CMD GetVersion KVTEND");
        if (!c.ReadUntil("INFO Version Velnor 16")) {
            state.SkipWithError("connection ended");
            break;
        }
    }
}
BENCHMARK(RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void StatusToFiveClients(benchmark::State& state)
{
    Server server;
    auto clients = server.Connect(5);
    for (auto& c : clients) {
        c->CountInBackground();
    }
    NoSleep clock;
    const DataTypes::RobotState rs;
    long long passes = 0;
    for (auto _ : state) {
        server.manager.Participant().Publish(rs, clock);
        ++passes;
    }
    // Every status telegram of the passes has reached its client.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (clients[4]->lines.load() < passes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    long long received = 0;
    for (auto& c : clients) {
        received += c->lines.load();
    }
    state.counters["telegrams_per_s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
    server.manager.Stop();
}
BENCHMARK(StatusToFiveClients)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 2 ms cycle running a program while the main loop's text-server step runs at its pace for the
// given number of clients (each hearing its status telegram and every interpreter event).
void CycleLatenessWithClients(benchmark::State& state)
{
    const int clientCount = static_cast<int>(state.range(0));
    const int cycleMs = 2;
    const int periods = 2500;
    const Bench::BenchProject project(QuietLog(), "velnor-bench-text", Bench::RobotFile(cycleMs));

    for (auto _ : state) {
        Bench::SimulatedModules modules("bench-text", project.RobotPath());
        Bench::PeriodLateness lateness(periods);
        {
            Server server;
            RobotMaster& rm = server.rm;
            rm.ipo.replayMode.store(IPO::ReplayRepeat);
            rm.periodProbe = lateness.Probe();
            rm.Init("bench", "bench", "bench.xml");
            rm.protocol->can.SetEndpoint(modules.hub.Endpoint());
            rm.protocol->Connect();
            server.manager.Init(&rm, &server.pm, nullptr);
            auto clients = server.Connect(clientCount);
            for (auto& c : clients) {
                c->CountInBackground();
            }
            server.PublishInBackground();
            rm.FinishInit();
            rm.ipo.LoadProgramSynchronous("bench.xml", true);
            rm.StartProgram();
            lateness.WaitUntilFull();
            server.StopPublishing();
            rm.ipo.Stop(IPO::StopUser, "");
            rm.StopMainLoop();
            server.manager.Stop();
        }
        modules.runner.Stop();
        std::printf("cycle %d ms with %d text clients, %zu periods: lateness median %lld us, p99 %lld us, max %lld us\n",
                    cycleMs, clientCount, lateness.Values().size(), static_cast<long long>(lateness.Median()),
                    static_cast<long long>(lateness.P99()), static_cast<long long>(lateness.Max()));
        lateness.Report(state);
    }
}
BENCHMARK(CycleLatenessWithClients)->Arg(0)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
