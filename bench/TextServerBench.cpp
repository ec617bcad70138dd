// The text server on loopback: the round trip of one request to its reply, paced beside a plain TCP
// echo while status telegrams stream, status telegrams per second to five clients, a watching
// client's status gaps beside clients that never read, and the control cycle's period lateness with
// five clients connected against none.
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
#include "tests/support/LoopbackSocket.h"

#include <netinet/tcp.h>
#include <poll.h>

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

using Micros = std::vector<double>;

void Summarise(benchmark::State& state, const char* what, const std::string& prefix, const Micros& values)
{
    const double median = Bench::Percentile(values, 0.5);
    const double p99 = Bench::Percentile(values, 0.99);
    const double max = Bench::Percentile(values, 1.0);
    state.counters[prefix + "_median_us"] = median;
    state.counters[prefix + "_p99_us"] = p99;
    state.counters[prefix + "_max_us"] = max;
    std::printf("%s: %zu samples, median %.0f us, p99 %.0f us, max %.0f us\n", what, values.size(), median, p99, max);
}

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// A plain TCP echo on a free loopback port: what the kernel and loopback cost without the text server.
class EchoServer {
public:
    EchoServer()
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        (void)::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)::listen(listen_, 4);
        (void)::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int fd = ::accept(listen_, nullptr, nullptr);
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                    break;
                }
            }
            ::close(fd);
        });
    }
    ~EchoServer()
    {
        ::shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listen_);
    }
    int port = 0;

private:
    int listen_ = -1;
    std::thread thread_;
};

// "CMD GetVersion" (arg 0, answered from the reader) or "CMD Override" (arg 1, a change, answered
// once it has acted) every 5 ms while the main loop's step streams status telegrams every 25 ms,
// and beside it the same pace against the plain echo: each request's time to its answer.
void PacedRoundTripBesideEcho(benchmark::State& state)
{
    const int samples = 1000;
    const bool change = state.range(0) == 1;
    for (auto _ : state) {
        Server server;
        auto clients = server.Connect(1);
        Client& c = *clients[0];
        EchoServer echo;
        server.PublishInBackground();
        Micros text;
        Micros plain;
        std::thread echoClient([&] {
            int fd = TestSupport::ConnectLoopback(echo.port);
            const std::string request = "KVTSTART 1 CMD GetVersion KVTEND";
            char buffer[256];
            for (int i = 0; i < samples; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                std::size_t got = 0;
                while (got < request.size()) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        break;
                    }
                    got += static_cast<std::size_t>(n);
                }
                plain.push_back(Since(t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::close(fd);
        });
        for (int i = 0; i < samples; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::string number = std::to_string(i + 1);
            if (change) {
                c.Send("KVTSTART " + number + " CMD Override " + std::to_string(50 + i % 2) + " KVTEND");
            } else {
                c.Send("KVTSTART " + number + " CMD GetVersion KVTEND");
            }
            if (!c.ReadUntil(change ? "CMDACK " + number + " " : std::string("INFO Version Velnor"))) {
                state.SkipWithError("connection ended");
                break;
            }
            text.push_back(Since(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        echoClient.join();
        server.StopPublishing();
        Summarise(state, change ? "CMD Override round trip, paced, status streaming"
                                : "text round trip, paced, status streaming",
                  "text", text);
        Summarise(state, "plain TCP echo, paced, same run", "echo", plain);
    }
}
BENCHMARK(PacedRoundTripBesideEcho)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three clients with a 2 kB receive buffer that never read, and a fourth that reads: the gaps
// between the status telegrams the fourth receives, and how long each of the main loop's text-server
// steps takes. The first 12 s run a pass every millisecond, enough to fill what the kernel holds for
// an unread client (megabytes on loopback), the last 6 s a pass every 27 ms as the main loop does;
// the figures cover the whole run, the one client's largest gap above all.
void StatusGapBesideThreeThatNeverRead(benchmark::State& state)
{
    for (auto _ : state) {
        Server server;
        const int port = server.manager.BoundPort();
        const int watching = TestSupport::ConnectLoopback(port);
        std::vector<int> stuck;
        for (int i = 0; i < 3; ++i) {
            stuck.push_back(TestSupport::ConnectLoopback(port, 2048));
        }
        while (server.manager.RunningCount() < 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::atomic<bool> stop{false};
        Micros passes;
        std::thread publisher([&] {
            NoSleep noSleep;
            const auto start = std::chrono::steady_clock::now();
            const auto filled = start + std::chrono::seconds(12);
            const auto end = filled + std::chrono::seconds(6);
            while (std::chrono::steady_clock::now() < end) {
                const auto t0 = std::chrono::steady_clock::now();
                server.manager.Participant().Publish(server.rm.GetRobotState(), noSleep);
                passes.push_back(Since(t0));
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(t0 < filled ? 1 : 27));
            }
            stop.store(true);
        });
        // Each arrival of a line holding a status telegram ends a gap.
        Micros gaps;
        std::string pending;
        auto last = std::chrono::steady_clock::time_point{};
        char buffer[65536];
        while (!stop.load()) {
            pollfd p{watching, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(watching, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                if (pending.find(" STATUS ") < end) {
                    const auto now = std::chrono::steady_clock::now();
                    if (last != std::chrono::steady_clock::time_point{}) {
                        gaps.push_back(std::chrono::duration<double, std::micro>(now - last).count());
                    }
                    last = now;
                }
                pending.erase(0, end + 1);
            }
        }
        publisher.join();
        state.counters["unread_still_connected"] = server.manager.ConnectionCount() - 1;
        for (int fd : stuck) {
            ::close(fd);
        }
        ::close(watching);
        Summarise(state, "watching client's status gap, three never read", "gap", gaps);
        Summarise(state, "main loop's text-server step, three never read", "pass", passes);
    }
}
BENCHMARK(StatusGapBesideThreeThatNeverRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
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
            rm.MotionInterpreter().replayMode.store(IPO::ReplayRepeat);
            rm.Cycle().SetPeriodProbe(lateness.Probe());
            rm.Init("bench", "bench", "bench.xml");
            rm.Protocol()->can.SetEndpoint(modules.hub.Endpoint());
            rm.Protocol()->Connect();
            server.manager.Init(&rm, &server.pm, nullptr);
            auto clients = server.Connect(clientCount);
            for (auto& c : clients) {
                c->CountInBackground();
            }
            server.PublishInBackground();
            rm.FinishInit();
            rm.MotionInterpreter().LoadProgramSynchronous("bench.xml", true);
            rm.StartProgram();
            lateness.WaitUntilFull();
            server.StopPublishing();
            rm.MotionInterpreter().Stop(IPO::StopUser, "");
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
