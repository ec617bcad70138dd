// The owners of the project's camera, Modbus and cloud sections in the running process, built by main above the core.
#pragma once

#include "core/ProjectManager.h"

// Each section goes to its subsystem once that subsystem exists (the camera manager, the Modbus
// server, the cloud client); until then the Modbus and cloud values are kept here as read, and
// the camera section is left alone.
class ProcessSectionOwners : public ProjectSectionOwners {
public:
    void ReadCameras(tinyxml2::XMLElement* /*cameras*/) override {}
    void SetModbus(int port, int maxConnections) override
    {
        modbusPort = port;
        modbusMaxConnections = maxConnections;
    }
    void SetCloud(const CloudSettings& settings) override { cloud = settings; }

    int modbusPort = 502;
    int modbusMaxConnections = 5;
    CloudSettings cloud;
};
