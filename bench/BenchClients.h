// The outside clients of the benchmark programs: text-protocol clients on loopback and the text
// server they reach, and libmodbus clients polling the Modbus server.
#pragma once

#include <modbus.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLog.h"
#include "core/MainLoop.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "interfaces/ComServerManager.h"
#include "interfaces/ModbusServer.h"
#include "tests/support/LoopbackSocket.h"

namespace Bench {

// A blocking loopback client of the text server.
class TextClient {
public:
    explicit TextClient(int port) : fd_(TestSupport::ConnectLoopback(port)) {}
    ~TextClient() { Close(); }
    TextClient(const TextClient&) = delete;
    TextClient& operator=(const TextClient&) = delete;

    void Close()
    {
        stop_.store(true);
        TestSupport::CloseLoopback(fd_, reader_);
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
            // What came before the last line end holds no part any more.
            const std::size_t lastEnd = pending_.rfind('\n');
            if (lastEnd != std::string::npos) {
                pending_.erase(0, lastEnd + 1);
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
    // Asks for the version over and over on a thread of its own, the next request once the reply is
    // in (the status telegrams and events in between are read past), until Close.
    void PollInBackground()
    {
        reader_ = std::thread([this] {
            int counter = 0;
            while (!stop_.load()) {
                Send("KVTSTART " + std::to_string(++counter) + " CMD GetVersion KVTEND");
                if (!ReadUntil("INFO Version Velnor")) {
                    return;
                }
                replies.fetch_add(1);
            }
        });
    }
    std::atomic<long long> lines{0};
    std::atomic<long long> replies{0};

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::string pending_;
    std::thread reader_;
};

// The text server on a free loopback port with the controller it serves.
struct TextServer {
    TextServer()
    {
        QuietLog(false);
        ProcessHealth::instance().set_opMode(opModeNormal);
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
    ~TextServer()
    {
        StopPublishing();
        manager.Stop();
    }
    TextServer(const TextServer&) = delete;
    TextServer& operator=(const TextServer&) = delete;

    std::vector<std::unique_ptr<TextClient>> Connect(int n)
    {
        std::vector<std::unique_ptr<TextClient>> clients;
        for (int i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<TextClient>(manager.BoundPort()));
            while (manager.ConnectionCount() < i + 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // The readers run once the greeting can go out.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return clients;
    }
    // The main loop's part: a status telegram to every client every 25 ms, the clients' requests
    // run as they arrive in between.
    void PublishInBackground()
    {
        publishing_.store(true);
        publisher_ = std::thread([this] {
            while (publishing_.load()) {
                manager.Participant().Publish(rm.GetRobotState(), Clock::System());
                RunCommandRequestsUntil(rm, true, std::chrono::steady_clock::now() + std::chrono::milliseconds(25));
            }
        });
    }
    void StopPublishing()
    {
        publishing_.store(false);
        if (publisher_.joinable())
            publisher_.join();
    }
    RobotMaster rm;
    ProjectManager pm;
    ComServerManager manager;

private:
    std::atomic<bool> publishing_{false};
    std::thread publisher_;
};

// The Modbus server on a free loopback port, started and listening.
inline Modbus::ModbusServer& StartModbusServer(Modbus::ModbusServer& server, RobotMaster* rm, ProjectManager* pm)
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

// libmodbus clients, each reading count registers at address of the table (function 3 holding,
// 4 input registers) as fast as the server answers until Stop; each read's latency in µs.
class ModbusPollers {
public:
    ModbusPollers(int clients, int port, int function, int address, int count)
    {
        for (int i = 0; i < clients; ++i) {
            threads_.emplace_back([=] { Poll(port, function, address, count); });
        }
    }
    ~ModbusPollers() { Stop(); }
    ModbusPollers(const ModbusPollers&) = delete;
    ModbusPollers& operator=(const ModbusPollers&) = delete;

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
        std::lock_guard<std::mutex> lock(mutex_);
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
            if (ctx != nullptr) {
                modbus_free(ctx);
            }
            return;
        }
        uint16_t registers[125];
        while (!stop_.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            const int n = function == 3 ? modbus_read_registers(ctx, address, count, registers)
                                        : modbus_read_input_registers(ctx, address, count, registers);
            if (n != count) {
                failures_.fetch_add(1);
                continue;
            }
            mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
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

} // namespace Bench
