// The Modbus server under five libmodbus clients each reading 100 registers as fast as it answers:
// requests per second and the latency of one read (median, 99th percentile); one polling PLC's
// read latency beside clients that trickle their requests; and the control
// cycle's period lateness on six simulated joint modules running a program, without and with the
// five clients polling; and the round trip of one PLC's writes, whose effect runs on the main loop.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "core/ControllerSnapshot.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "interfaces/ModbusServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int clients = 5;

using Bench::Percentile;

// Does the main loop's part for the server: runs the command path and publishes the snapshot every
// 25 ms pass and after each request, waking as soon as a request is posted.
class MainLoopStandIn {
public:
    explicit MainLoopStandIn(RobotMaster& rm) : rm_(rm), thread_([this] { Run(); }) {}
    ~MainLoopStandIn()
    {
        stop_.store(true);
        thread_.join();
    }
    MainLoopStandIn(const MainLoopStandIn&) = delete;
    MainLoopStandIn& operator=(const MainLoopStandIn&) = delete;

private:
    void Run()
    {
        const auto publish = [this] { rm_.Snapshot().Publish(ComposeSnapshot(rm_)); };
        while (!stop_.load()) {
            publish();
            const auto passEnds = Clock::now() + std::chrono::milliseconds(25);
            do {
                rm_.Commands().RunPending(true, publish);
            } while (rm_.Commands().WaitForRequest(passEnds) && !stop_.load());
        }
    }

    RobotMaster& rm_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A controller that is never connected, served by a started server, with the main loop's part done.
struct ServedController {
    ServedController() { Bench::StartModbusServer(server, &rm, &pm); }
    ~ServedController() { server.StopAndWait(std::chrono::seconds(5)); }
    RobotMaster rm;
    ProjectManager pm;
    MainLoopStandIn loop{rm};
    Modbus::ModbusServer server;
};

// One libmodbus client that waits up to 10 s for a reply; null when it could not connect.
modbus_t* ConnectPlc(int port)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) {
        return nullptr;
    }
    modbus_set_response_timeout(ctx, 10, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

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
    ServedController served;
    Modbus::ModbusServer& server = served.server;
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
}

BENCHMARK(ModbusRead100FiveClients)->Arg(4)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One PLC writing as fast as the server answers for 3 s, beside four clients reading 100 input
// registers: the write's round trip (request sent to reply read). Arg 0: 6 a plain holding register
// (189), 5 a global-signal coil (200).
void ModbusWriteRoundTrip(benchmark::State& state)
{
    Bench::QuietLog();
    const int function = static_cast<int>(state.range(0));
    ServedController served;
    Modbus::ModbusServer& server = served.server;
    for (auto _ : state) {
        std::vector<double> latencies;
        long long failures = 0;
        {
            Bench::ModbusPollers readers(clients - 1, server.BoundPort(), 4, 0, 100);
            modbus_t* ctx = ConnectPlc(server.BoundPort());
            if (ctx == nullptr) {
                state.SkipWithError("the PLC could not connect");
                break;
            }
            const auto end = Clock::now() + std::chrono::seconds(3);
            for (int k = 0; Clock::now() < end; ++k) {
                const auto t0 = Clock::now();
                const int n = function == 6 ? modbus_write_register(ctx, 189, static_cast<uint16_t>(k))
                                            : modbus_write_bit(ctx, 200, k & 1);
                if (n == 1) {
                    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                } else {
                    ++failures;
                }
            }
            modbus_close(ctx);
            modbus_free(ctx);
        }
        state.counters["writes_per_s"] = static_cast<double>(latencies.size()) / 3.0;
        state.counters["latency_median_us"] = Percentile(latencies, 0.5);
        state.counters["latency_p99_us"] = Percentile(latencies, 0.99);
        state.counters["latency_max_us"] = Percentile(latencies, 1.0);
        state.counters["failures"] = static_cast<double>(failures);
        std::printf("function %d writes beside %d readers: %zu writes, round trip median %.0f us, p99 %.0f us, "
                    "max %.0f us, %lld failed\n",
                    function, clients - 1, latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                    Percentile(latencies, 1.0), failures);
    }
}

BENCHMARK(ModbusWriteRoundTrip)->Arg(6)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client that sends its bytes slowly: a whole read request one byte every period, or only the
// first bytes of a header (then nothing); when the server closes it, it connects again and repeats.
class Trickler {
public:
    Trickler(int port, std::chrono::milliseconds period, int bytes) : thread_([=] { Run(port, period, bytes); }) {}
    ~Trickler()
    {
        stop_.store(true);
        thread_.join();
    }
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;
    int Connections() const { return connections_.load(); }

private:
    void Run(int port, std::chrono::milliseconds period, int bytes)
    {
        // Read of input registers 0..3, unit 1.
        const uint8_t request[12] = {0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 4};
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        while (!stop_.load()) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                if (fd >= 0) {
                    ::close(fd);
                }
                std::this_thread::sleep_for(period);
                continue;
            }
            connections_.fetch_add(1);
            bool open = true;
            while (open && !stop_.load()) {
                for (int i = 0; i < bytes && open && !stop_.load(); ++i) {
                    open = ::send(fd, request + i, 1, MSG_NOSIGNAL) == 1 && Idle(fd, period);
                }
                // The reply of a whole request, or the server's close of a partial one.
                while (open && !stop_.load()) {
                    uint8_t reply[64];
                    pollfd wait{fd, POLLIN, 0};
                    if (::poll(&wait, 1, 100) == 1) {
                        open = ::recv(fd, reply, sizeof reply, 0) > 0;
                        if (bytes == 12) {
                            break;
                        }
                    }
                }
            }
            ::close(fd);
        }
    }
    // Waits a period; false when the server closed the connection meanwhile.
    bool Idle(int fd, std::chrono::milliseconds period)
    {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(period.count())) == 1) {
            uint8_t byte = 0;
            return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        }
        return true;
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// One PLC reading 4 input registers every 10 ms for 10 s, beside two clients sending a request one
// byte every 0.3 s and one that sent half a header: the PLC's read latency and its failed reads.
void ModbusPollBesideTricklers(benchmark::State& state)
{
    Bench::QuietLog();
    ServedController served;
    Modbus::ModbusServer& server = served.server;
    for (auto _ : state) {
        std::vector<double> latencies;
        long long failures = 0;
        int trickled = 0;
        {
            Trickler first(server.BoundPort(), std::chrono::milliseconds(300), 12);
            Trickler second(server.BoundPort(), std::chrono::milliseconds(300), 12);
            Trickler half(server.BoundPort(), std::chrono::milliseconds(300), 3);
            modbus_t* ctx = ConnectPlc(server.BoundPort());
            if (ctx == nullptr) {
                state.SkipWithError("the PLC could not connect");
                break;
            }
            const auto end = Clock::now() + std::chrono::seconds(10);
            auto next = Clock::now();
            uint16_t registers[4];
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                if (modbus_read_input_registers(ctx, 0, 4, registers) == 4) {
                    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                } else {
                    ++failures;
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
            modbus_close(ctx);
            modbus_free(ctx);
            trickled = first.Connections() + second.Connections() + half.Connections();
        }
        state.counters["latency_median_us"] = Percentile(latencies, 0.5);
        state.counters["latency_p99_us"] = Percentile(latencies, 0.99);
        state.counters["latency_max_us"] = Percentile(latencies, 1.0);
        state.counters["failures"] = static_cast<double>(failures);
        std::printf("PLC beside 3 trickling clients: %zu reads, latency median %.0f us, p99 %.0f us, max %.0f us, "
                    "%lld failed, %d trickler connections\n",
                    latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                    Percentile(latencies, 1.0), failures, trickled);
    }
}

BENCHMARK(ModbusPollBesideTricklers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
            rm.MotionInterpreter().replayMode.store(IPO::ReplayRepeat);
            rm.Cycle().SetPeriodProbe(lateness.Probe());
            rm.Init("bench", "bench", "bench.xml");
            rm.Protocol()->can.SetEndpoint(modules.hub.Endpoint());
            rm.Protocol()->Connect();
            MainLoopStandIn loop(rm);
            Modbus::ModbusServer server;
            Bench::StartModbusServer(server, &rm, &pm);
            rm.FinishInit();
            rm.MotionInterpreter().LoadProgramSynchronous("bench.xml", true);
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
            rm.MotionInterpreter().Stop(IPO::StopUser, "");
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
