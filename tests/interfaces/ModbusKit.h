// A Modbus server on a free loopback port and libmodbus clients of it, as a PLC would use them.
#pragma once

#include <gtest/gtest.h>

#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ControllerSnapshot.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "support/CommandRunner.h"
#include "interfaces/ModbusServer.h"
#include "support/WaitFor.h"

namespace ModbusKit {

// One libmodbus TCP client, connected on construction.
class Client {
public:
    explicit Client(int port) : ctx_(modbus_new_tcp("127.0.0.1", port))
    {
        if (ctx_ != nullptr) {
            modbus_set_response_timeout(ctx_, 10, 0);
            connected_ = modbus_connect(ctx_) == 0;
        }
    }
    ~Client()
    {
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    modbus_t* Context() { return ctx_; }

    std::vector<uint8_t> Bits(int function, int address, int count)
    {
        std::vector<uint8_t> v(static_cast<std::size_t>(count));
        const int n = function == 1 ? modbus_read_bits(ctx_, address, count, v.data())
                                    : modbus_read_input_bits(ctx_, address, count, v.data());
        EXPECT_EQ(n, count) << modbus_strerror(errno);
        return v;
    }
    std::vector<uint16_t> Registers(int function, int address, int count)
    {
        std::vector<uint16_t> v(static_cast<std::size_t>(count));
        const int n = function == 3 ? modbus_read_registers(ctx_, address, count, v.data())
                                    : modbus_read_input_registers(ctx_, address, count, v.data());
        EXPECT_EQ(n, count) << modbus_strerror(errno);
        return v;
    }
    // One register read that reports nothing itself, for moments when a failure could not be
    // reported (the process has no descriptor left).
    bool ReadQuietly(int function, int address, int count, uint16_t* out)
    {
        const int n = function == 3 ? modbus_read_registers(ctx_, address, count, out)
                                    : modbus_read_input_registers(ctx_, address, count, out);
        return n == count;
    }
    bool WriteCoil(int address, bool on) { return modbus_write_bit(ctx_, address, on ? 1 : 0) == 1; }
    bool WriteCoils(int address, const std::vector<uint8_t>& values)
    {
        return modbus_write_bits(ctx_, address, static_cast<int>(values.size()), values.data()) ==
               static_cast<int>(values.size());
    }
    bool WriteRegister(int address, uint16_t value) { return modbus_write_register(ctx_, address, value) == 1; }
    bool WriteRegisters(int address, const std::vector<uint16_t>& values)
    {
        return modbus_write_registers(ctx_, address, static_cast<int>(values.size()), values.data()) ==
               static_cast<int>(values.size());
    }
    // A 32-bit value, low word first.
    bool Write32(int address, int32_t value)
    {
        const auto bits = static_cast<uint32_t>(value);
        return WriteRegisters(address, {static_cast<uint16_t>(bits & 0xFFFF), static_cast<uint16_t>(bits >> 16)});
    }

    // Sends a PDU as it is (unit 1), so limits libmodbus's own calls would refuse can be tried;
    // returns the reply's PDU (function code first), empty when none came.
    std::vector<uint8_t> Raw(const std::vector<uint8_t>& pdu)
    {
        std::vector<uint8_t> request{1};
        request.insert(request.end(), pdu.begin(), pdu.end());
        if (modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size())) < 0) {
            return {};
        }
        uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
        const int n = modbus_receive_confirmation(ctx_, reply);
        if (n < 8) {
            return {};
        }
        return std::vector<uint8_t>(reply + 7, reply + n);
    }

private:
    modbus_t* ctx_;
    bool connected_ = false;
};

// A plain loopback peer of the server that sends bytes as they are, for clients that misbehave:
// trickling, pipelining, never reading, breaking the framing.
class RawPeer {
public:
    // receiveBuffer > 0: the socket's receive buffer is made that small before it connects.
    explicit RawPeer(int port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        const int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }
    // False once the server no longer takes bytes (its side closed) or, without waiting, when the
    // socket's buffers are full.
    bool Send(const std::vector<uint8_t>& bytes, bool wait = true)
    {
        const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
        return ::send(fd_, bytes.data(), bytes.size(), flags) == static_cast<ssize_t>(bytes.size());
    }
    // Sends read requests of 125 registers without ever reading, until the server takes no more:
    // its replies fill every buffer on the way. The number of requests sent.
    int FloodWithoutReading()
    {
        const std::vector<uint8_t> request{0, 1, 0, 0, 0, 6, 1, 0x04, 0, 0, 0, 125};
        int sent = 0;
        while (sent < 500000 && Send(request, false)) {
            ++sent;
        }
        return sent;
    }
    // The next reply from its function code on; empty when the server closed the connection or
    // nothing came within the time-out.
    std::vector<uint8_t> Reply(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        uint8_t header[7];
        if (!Read(header, sizeof header, timeout)) {
            return {};
        }
        const int length = (header[4] << 8) | header[5];
        std::vector<uint8_t> pdu(static_cast<std::size_t>(std::max(0, length - 1)));
        if (!Read(pdu.data(), pdu.size(), timeout)) {
            return {};
        }
        return pdu;
    }
    // The server closed the connection. A reading peer skips the replies still on their way; one
    // that never reads sees the close beside them.
    bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(20), bool reading = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait{fd_, static_cast<short>(reading ? POLLIN : POLLRDHUP), 0};
            if (::poll(&wait, 1, 100) != 1) {
                continue;
            }
            if (!reading) {
                return (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            }
            uint8_t bytes[4096];
            if (::recv(fd_, bytes, sizeof bytes, 0) <= 0) {
                return true;
            }
        }
        return false;
    }

private:
    bool Read(uint8_t* into, std::size_t size, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t got = 0;
        while (got < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd wait{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            const ssize_t n = ::recv(fd_, into + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    bool connected_ = false;
};

// A request's bytes: MBAP header (transaction id, protocol id 0, length), unit 1 and the PDU.
inline std::vector<uint8_t> Request(int transaction, const std::vector<uint8_t>& pdu)
{
    const std::size_t length = pdu.size() + 1;
    std::vector<uint8_t> bytes{static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0,
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 1};
    bytes.insert(bytes.end(), pdu.begin(), pdu.end());
    return bytes;
}

// A server of its own (fresh registers) serving rm and pm on a loopback port of the system's choice,
// with a runner doing the main loop's part for rm.
class Server {
public:
    // clock, when given, measures the server's time-outs; runPath false leaves the command path to
    // the test, which then runs the writes' effects itself.
    Server(RobotMaster* rm, ProjectManager* pm, int maxConnections = 5, const Clock* clock = nullptr,
           bool runPath = true)
        : runner(rm != nullptr && runPath ? std::make_unique<TestSupport::CommandRunner>(*rm, true) : nullptr)
    {
        if (clock != nullptr) {
            server.clock = clock;
        }
        ServerSettings settings;
        settings.listenAddress = "127.0.0.1";
        settings.modbusPort = 0;
        settings.modbusPortGiven = true;
        server.Configure(settings);
        server.SetMaxConnections(maxConnections);
        server.Init(rm, pm);
        server.SetSoftwareInfo(617, 13, 14);
        server.Start();
        EXPECT_TRUE(TestSupport::WaitFor([this] { return server.BoundPort() != 0; }));
    }
    ~Server() { EXPECT_TRUE(server.StopAndWait(std::chrono::seconds(10))); }

    std::unique_ptr<Client> Connect() { return std::make_unique<Client>(server.BoundPort()); }
    int Port() const { return server.BoundPort(); }
    bool Settle() { return runner == nullptr || runner->Settle(); }

    // Outlives the server: an effect the server posted runs until the server closes its sources.
    std::unique_ptr<TestSupport::CommandRunner> runner;
    Modbus::ModbusServer server;
};

inline uint16_t W(int value)
{
    return static_cast<uint16_t>(value & 0xFFFF);
}

} // namespace ModbusKit
