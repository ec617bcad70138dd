// The owners of the project's camera, Modbus and cloud sections in the running process, built by main above the core.
#pragma once

#include "core/ProjectManager.h"
#include "interfaces/ModbusServer.h"

// Each section goes to its subsystem once that subsystem exists: the Modbus section to the Modbus
// server, which the write-back then asks for it; the cloud values are kept here as read until the
// cloud client takes them, and the camera section is left alone.
class ProcessSectionOwners : public ProjectSectionOwners {
public:
    void ReadCameras(tinyxml2::XMLElement* /*cameras*/) override {}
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
