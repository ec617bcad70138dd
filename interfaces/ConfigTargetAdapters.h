// The process's Modbus server and cloud client as the "CONFIG" requests reach them.
#pragma once

#include "interfaces/ConfigTargets.h"

#include <chrono>
#include <string>

namespace Cloud {
class MqttClient;
}
namespace Modbus {
class ModbusServer;
}

namespace ConfigTargets {

class ModbusServerTarget : public Modbus {
public:
    // How long a restart waits for a stopped listener to let go of its sockets before it starts.
    static constexpr std::chrono::milliseconds listenerEndLimit{5000};

    explicit ModbusServerTarget(::Modbus::ModbusServer& server) : server_(server) {}
    int GetPort() const override;
    int GetMaxConnections() const override;
    void SetPort(int port) override;
    void SetMaxConnections(int connections) override;
    void Restart() override;
    void Stop() override;

private:
    ::Modbus::ModbusServer& server_;
};

class CloudClientTarget : public Cloud {
public:
    explicit CloudClientTarget(::Cloud::MqttClient& client) : client_(client) {}
    void SetEnabled(bool enabled) override;
    void SetClientId(const std::string& id) override;
    void SetCredentials(const std::string& userName, const std::string& password) override;
    void ClearCredentials() override;
    void SetRobotName(const std::string& name) override;
    void SetRobotOwner(const std::string& owner) override;
    void SetCameraEnvironment(const std::string& environment) override;
    void SetCameraWorkarea(const std::string& workarea) override;
    std::string InfoTelegram() const override;

private:
    ::Cloud::MqttClient& client_;
};

// "CONFIG Cloud": switched on, credentials stored, connected, then the quoted names; the one form
// of the telegram, for the status hook and the CONFIG replies alike.
std::string CloudInfoTelegram(const ::Cloud::MqttClient& client);

} // namespace ConfigTargets
