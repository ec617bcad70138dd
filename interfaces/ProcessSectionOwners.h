// The owners of the project's camera, Modbus and cloud sections in the running process, built by main above the core.
#pragma once

#include "core/ProjectManager.h"
#include "interfaces/ModbusServer.h"

// The cameras go to the camera registry, the Modbus section to the Modbus server (which the
// write-back then asks for it); the cloud values are kept here as read until the cloud client
// takes them.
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
    void SetCloud(const CloudSettings& settings) override { cloud = settings; }

    CloudSettings cloud;
};
