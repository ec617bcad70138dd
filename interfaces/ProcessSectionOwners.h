// The owners of the project's camera, Modbus and cloud sections in the running process, built by main above the core.
#pragma once

#include "cloud/MqttClient.h"
#include "core/ProjectManager.h"
#include "interfaces/ModbusServer.h"

// The cameras go to the camera registry, the Modbus section to the Modbus server and the cloud
// section to the cloud client once main has named it (the write-back then asks each for its own).
class ProcessSectionOwners : public CameraSectionOwners {
public:
    void SetModbus(int port, int maxConnections) override
    {
        Modbus::ModbusServer* server = Modbus::ModbusServer::Instance();
        server->SetPort(port);
        server->SetMaxConnections(maxConnections);
    }
    bool GetModbus(int* port, int* maxConnections) override
    {
        const Modbus::ModbusServer* server = Modbus::ModbusServer::Instance();
        *port = server->GetPort();
        *maxConnections = server->GetMaxConnections();
        return true;
    }
    void SetCloud(const CloudSettings& settings) override
    {
        cloud = settings;
        if (cloudClient == nullptr) {
            return;
        }
        Cloud::BrokerSettings broker;
        broker.host = settings.brokerHost;
        if (settings.brokerPort > 0) {
            broker.port = settings.brokerPort;
        }
        if (!settings.trustStore.empty()) {
            broker.trustStore = settings.trustStore;
        }
        cloudClient->SetBroker(broker);
        cloudClient->SetClientId(settings.clientId);
        cloudClient->SetEncryptedCredentials(settings.credentials);
        cloudClient->SetRobotName(settings.robotName);
        cloudClient->SetRobotOwner(settings.robotOwner);
        cloudClient->SetEnabled(settings.active);
        cloudClient->SetCameraEnvironment(settings.cameraEnvironment);
        cloudClient->SetCameraWorkarea(settings.cameraWorkarea);
    }
    bool GetCloud(CloudSettings* settings) override
    {
        if (cloudClient == nullptr) {
            return false;
        }
        settings->active = cloudClient->IsEnabled();
        settings->credentials = cloudClient->GetEncryptedCredentials();
        settings->clientId = cloudClient->GetClientId();
        settings->robotName = cloudClient->GetRobotName();
        settings->robotOwner = cloudClient->GetRobotOwner();
        settings->cameraEnvironment = cloudClient->GetCameraEnvironment();
        settings->cameraWorkarea = cloudClient->GetCameraWorkarea();
        const Cloud::BrokerSettings broker = cloudClient->GetBroker();
        settings->brokerHost = broker.host;
        // The defaults stay unwritten unless the project named them.
        const bool portNamed = broker.port != Cloud::BrokerSettings::defaultPort || cloud.brokerPort > 0;
        settings->brokerPort = portNamed ? broker.port : 0;
        const bool storeNamed = broker.trustStore != Cloud::BrokerSettings::defaultTrustStore || !cloud.trustStore.empty();
        settings->trustStore = storeNamed ? broker.trustStore : std::string();
        return true;
    }

    CloudSettings cloud;
    // The process's cloud client; null: the cloud section is only kept as read.
    Cloud::MqttClient* cloudClient = nullptr;
};
