// A Modbus server on a free loopback port and libmodbus clients of it, as a PLC would use them.
#pragma once

#include <gtest/gtest.h>

#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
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

// A server of its own (fresh registers) serving rm and pm on a loopback port of the system's choice.
class Server {
public:
    Server(RobotMaster* rm, ProjectManager* pm, int maxConnections = 5)
    {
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

    Modbus::ModbusServer server;
};

inline uint16_t W(int value)
{
    return static_cast<uint16_t>(value & 0xFFFF);
}

} // namespace ModbusKit
