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
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLog.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "interfaces/ModbusServer.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int clients = 5;

std::string RobotFile(int cycleMs)
{
    std::string t = "<?xml version=\"1.0\"?>\n<Robot>\n<BusConfiguration Protocol=\"ZELCANV2\" CycleTimeMS=\"" +
                    std::to_string(cycleMs) + "\" GapMS=\"0\">\n<Joints NrOfJoints=\"6\"/>\n";
    for (int i = 0; i < 6; ++i) {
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

std::string Program()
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

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1)))];
}

// Five clients reading count registers at address of the table until stop; each read's latency in µs.
class Pollers {
public:
    Pollers(int port, int function, int address, int count)
    {
        for (int i = 0; i < clients; ++i) {
            threads_.emplace_back([=] { Poll(port, function, address, count); });
        }
    }
    ~Pollers() { Stop(); }
    void Stop()
    {
        stop_.store(true);
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    std::vector<double> Latencies() const
    {
        std::vector<double> all;
        for (const auto& l : latencies_) {
            all.insert(all.end(), l.begin(), l.end());
        }
        return all;
    }
    long long Failures() const { return failures_.load(); }

private:
    void Poll(int port, int function, int address, int count)
    {
        std::vector<double> mine;
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        if (ctx == nullptr || modbus_connect(ctx) != 0) {
            failures_.fetch_add(1);
            return;
        }
        uint16_t registers[125];
        while (!stop_.load()) {
            const auto t0 = Clock::now();
            const int n = function == 3 ? modbus_read_registers(ctx, address, count, registers)
                                        : modbus_read_input_registers(ctx, address, count, registers);
            if (n != count) {
                failures_.fetch_add(1);
                continue;
            }
            mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        modbus_close(ctx);
        modbus_free(ctx);
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_.push_back(std::move(mine));
    }

    std::atomic<bool> stop_{false};
    std::atomic<long long> failures_{0};
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::vector<std::vector<double>> latencies_;
};

Modbus::ModbusServer& StartServer(Modbus::ModbusServer& server, RobotMaster* rm, ProjectManager* pm)
{
    ServerSettings settings;
    settings.listenAddress = "127.0.0.1";
    settings.modbusPort = 0;
    settings.modbusPortGiven = true;
    server.Configure(settings);
    server.Init(rm, pm);
    server.Start();
    while (server.BoundPort() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server;
}

// Arg 0: 4 input registers 0..99 (state, counters, modules), 3 holding registers 456..555 (position
// variables through the program memory).
void ModbusRead100FiveClients(benchmark::State& state)
{
    Bench::QuietLog();
    const int function = static_cast<int>(state.range(0));
    RobotMaster rm;
    ProjectManager pm;
    Modbus::ModbusServer server;
    StartServer(server, &rm, &pm);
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
    LogSingleton& log = Bench::QuietLog();
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("velnor-bench-modbus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "Data/Robots");
    std::filesystem::create_directories(root / "Data/Programs");
    std::ofstream(root / "Data/Robots/bench.xml") << RobotFile(cycleMs);
    std::ofstream(root / "Data/Programs/bench.xml") << Program();
    log.SetWorkingDirectory(root.string());
    log.set_robotGripper("");
    log.set_opMode(opModeNormal);

    for (auto _ : state) {
        Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("bench-modbus"));
        hub.SetLogging(false);
        hub.Start();
        Sim::SimBusRunner runner(hub.Endpoint());
        Sim::SimZelV2Robot modules;
        std::string error;
        modules.Load(runner, (root / "Data/Robots/bench.xml").string(), {}, &error);
        runner.Start();
        std::vector<double> lateness;
        lateness.reserve(static_cast<std::size_t>(periods) + 16);
        std::atomic<int> count{0};
        long long requests = 0;
        {
            RobotMaster rm;
            ProjectManager pm;
            rm.ipo.replayMode.store(IPO::ReplayRepeat);
            rm.periodProbe = [&](bool start, std::int64_t late) {
                if (start && count.load() < periods) {
                    lateness.push_back(static_cast<double>(late));
                    count.fetch_add(1);
                }
            };
            rm.Init("bench", "bench", "bench.xml");
            rm.protocol->can.SetEndpoint(hub.Endpoint());
            rm.protocol->Connect();
            Modbus::ModbusServer server;
            StartServer(server, &rm, &pm);
            rm.FinishInit();
            rm.ipo.LoadProgramSynchronous("bench.xml", true);
            rm.StartProgram();
            {
                std::unique_ptr<Pollers> pollers;
                if (polling) {
                    pollers = std::make_unique<Pollers>(server.BoundPort(), 4, 130, 100);
                }
                while (count.load() < periods) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                if (pollers) {
                    pollers->Stop();
                    requests = static_cast<long long>(pollers->Latencies().size());
                }
            }
            server.StopAndWait(std::chrono::seconds(5));
            rm.ipo.Stop(IPO::StopUser, "");
        }
        runner.Stop();
        std::printf("cycle %2d ms, %s: %zu periods, lateness median %.0f us, p99 %.0f us, max %.0f us (%lld reads)\n",
                    cycleMs, polling ? "five clients polling" : "no clients", lateness.size(),
                    Percentile(lateness, 0.5), Percentile(lateness, 0.99), Percentile(lateness, 1.0), requests);
        state.counters["late_median_us"] = Percentile(lateness, 0.5);
        state.counters["late_p99_us"] = Percentile(lateness, 0.99);
        state.counters["late_max_us"] = Percentile(lateness, 1.0);
        state.counters["reads"] = static_cast<double>(requests);
    }
    std::filesystem::remove_all(root);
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
