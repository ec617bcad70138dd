// The text server on loopback: the round trip of one request to its reply, status telegrams per
// second to five clients, and the control cycle's period lateness with five clients connected
// against none.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/RobotMaster.h"
#include "core/ProjectManager.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "interfaces/ComServerManager.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"

namespace {

LogSingleton& QuietLog()
{
    static LogSingleton& log = []() -> LogSingleton& {
        std::string folder = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
        LogSingleton::Options options;
        if (mkdtemp(folder.data()) != nullptr) {
            options.workingDirectory = folder;
        }
        options.console = [](bool, const std::string&) {};
        return LogSingleton::CreateInstance(options);
    }();
    return log;
}

// A blocking loopback client that counts the telegrams it receives.
class Client {
public:
    explicit Client(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() { Close(); }
    void Close()
    {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void Send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // Reads until a telegram containing part has arrived.
    bool ReadUntil(const std::string& part)
    {
        char buffer[4096];
        for (;;) {
            const std::size_t at = pending_.find(part);
            if (at != std::string::npos) {
                const std::size_t end = pending_.find('\n', at);
                if (end != std::string::npos) {
                    pending_.erase(0, end + 1);
                    return true;
                }
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Counts line ends on a thread of its own.
    void CountInBackground()
    {
        reader_ = std::thread([this] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    return;
                }
                lines.fetch_add(std::count(buffer, buffer + n, '\n'));
            }
        });
    }
    std::atomic<long long> lines{0};

private:
    int fd_ = -1;
    std::string pending_;
    std::thread reader_;
};

struct Server {
    Server()
    {
        QuietLog();
        LogSingleton::instance().set_opMode(opModeNormal);
        ServerSettings s;
        s.listenAddress = "127.0.0.1";
        s.textPort = 0;
        manager.Configure(s);
        manager.Init(&rm, &pm, nullptr);
        manager.Start();
        while (manager.BoundPort() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Server() { manager.Stop(); }
    std::vector<std::unique_ptr<Client>> Connect(int n)
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<Client>(manager.BoundPort()));
            while (manager.ConnectionCount() < i + 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // The readers run once the greeting can go out.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return clients;
    }
    RobotMaster rm;
    ProjectManager pm;
    ComServerManager manager;
};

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

std::int64_t Percentile(std::vector<std::int64_t> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1)))];
}

// A 2 ms cycle running a program while the main loop's text-server step runs at its pace for the
// given number of clients (each hearing its status telegram and every interpreter event).
void CycleLatenessWithClients(benchmark::State& state)
{
    const int clientCount = static_cast<int>(state.range(0));
    const int cycleMs = 2;
    const int periods = 2500;
    LogSingleton& log = QuietLog();
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("velnor-bench-text-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "Data/Robots");
    std::filesystem::create_directories(root / "Data/Programs");
    std::ofstream(root / "Data/Robots/bench.xml") << RobotFile(cycleMs);
    std::ofstream(root / "Data/Programs/bench.xml") << Program();
    log.SetWorkingDirectory(root.string());
    log.set_robotGripper("");
    log.set_opMode(opModeNormal);

    for (auto _ : state) {
        Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("bench-text"));
        hub.SetLogging(false);
        hub.Start();
        Sim::SimBusRunner runner(hub.Endpoint());
        Sim::SimZelV2Robot modules;
        std::string error;
        modules.Load(runner, (root / "Data/Robots/bench.xml").string(), {}, &error);
        runner.Start();
        std::vector<std::int64_t> lateness;
        lateness.reserve(periods + 16);
        std::atomic<int> count{0};
        {
            Server server;
            RobotMaster& rm = server.rm;
            rm.ipo.replayMode.store(IPO::ReplayRepeat);
            rm.periodProbe = [&](bool start, std::int64_t late) {
                if (start && count.load() < periods) {
                    lateness.push_back(late);
                    count.fetch_add(1);
                }
            };
            rm.Init("bench", "bench", "bench.xml");
            rm.protocol->can.SetEndpoint(hub.Endpoint());
            rm.protocol->Connect();
            server.manager.Init(&rm, &server.pm, nullptr);
            auto clients = server.Connect(clientCount);
            for (auto& c : clients) {
                c->CountInBackground();
            }
            std::atomic<bool> stop{false};
            std::thread mainLoop([&] {
                while (!stop.load()) {
                    server.manager.Participant().Publish(rm.GetRobotState(), Clock::System());
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                }
            });
            rm.FinishInit();
            rm.ipo.LoadProgramSynchronous("bench.xml", true);
            rm.StartProgram();
            while (count.load() < periods) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            stop.store(true);
            mainLoop.join();
            rm.ipo.Stop(IPO::StopUser, "");
            rm.StopMainLoop();
            server.manager.Stop();
        }
        runner.Stop();
        std::printf("cycle %d ms with %d text clients, %zu periods: lateness median %lld us, p99 %lld us, max %lld us\n",
                    cycleMs, clientCount, lateness.size(), static_cast<long long>(Percentile(lateness, 0.5)),
                    static_cast<long long>(Percentile(lateness, 0.99)), static_cast<long long>(Percentile(lateness, 1.0)));
        state.counters["late_median_us"] = static_cast<double>(Percentile(lateness, 0.5));
        state.counters["late_p99_us"] = static_cast<double>(Percentile(lateness, 0.99));
        state.counters["late_max_us"] = static_cast<double>(Percentile(lateness, 1.0));
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(CycleLatenessWithClients)->Arg(0)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
