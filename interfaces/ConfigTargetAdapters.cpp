/*
 * Hands each configuration call straight to the Modbus server or MQTT client held by reference,
 * which must therefore outlive its adapter. Two methods do more than forward: the Modbus restart
 * first waits for a stopped listener to end, and the cloud telegram is built by a free function,
 * so callers holding only the client get the same text.
 */
#include "interfaces/ConfigTargetAdapters.h"

#include "cloud/MqttClient.h"
#include "interfaces/ModbusServer.h"

namespace ConfigTargets {

int ModbusServerTarget::GetPort() const
{
    return server_.GetPort();
}

int ModbusServerTarget::GetMaxConnections() const
{
    return server_.GetMaxConnections();
}

void ModbusServerTarget::SetPort(int port)
{
    server_.SetPort(port);
}

void ModbusServerTarget::SetMaxConnections(int connections)
{
    server_.SetMaxConnections(connections);
}

void ModbusServerTarget::Restart()
{
    // A start right after a stop does nothing while the old listener still holds its sockets, so
    // the server would stay off: wait for it first (this runs on the restart worker).
    if (!server_.IsRunning()) {
        // Nothing here checks how the wait ended: Restart() follows either way, at the latest
        // after the limit. A running server skips the wait.
        server_.StopAndWait(listenerEndLimit);
    }
    server_.Restart();
}

void ModbusServerTarget::Stop()
{
    server_.Stop();
}

void CloudClientTarget::SetEnabled(bool enabled)
{
    client_.SetEnabled(enabled);
}

void CloudClientTarget::SetClientId(const std::string& id)
{
    client_.SetClientId(id);
}

void CloudClientTarget::SetCredentials(const std::string& userName, const std::string& password)
{
    client_.SetCredentials(userName, password);
}

void CloudClientTarget::ClearCredentials()
{
    client_.ClearCredentials();
}

void CloudClientTarget::SetRobotName(const std::string& name)
{
    client_.SetRobotName(name);
}

void CloudClientTarget::SetRobotOwner(const std::string& owner)
{
    client_.SetRobotOwner(owner);
}

void CloudClientTarget::SetCameraEnvironment(const std::string& environment)
{
    client_.SetCameraEnvironment(environment);
}

void CloudClientTarget::SetCameraWorkarea(const std::string& workarea)
{
    client_.SetCameraWorkarea(workarea);
}

std::string CloudClientTarget::InfoTelegram() const
{
    return CloudInfoTelegram(client_);
}

std::string CloudInfoTelegram(const ::Cloud::MqttClient& client)
{
    const auto word = [](bool on) { return on ? "True" : "False"; };
    // Starting from a std::string makes each + join text; two plain char pointers could not be
    // added. An enabled client without credentials or connection, with id a and empty names,
    // gives: CONFIG Cloud True False False "a" "" "" "" "".
    return std::string("CONFIG Cloud ") + word(client.IsEnabled()) + " " + word(client.AreCredentialsSet()) + " " +
           word(client.IsConnected()) + " \"" + client.GetClientId() + "\" \"" + client.GetRobotName() + "\" \"" +
           client.GetRobotOwner() + "\" \"" + client.GetCameraEnvironment() + "\" \"" + client.GetCameraWorkarea() +
           "\"";
}

} // namespace ConfigTargets
