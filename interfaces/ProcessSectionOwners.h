// The owners of the project's camera, Modbus and cloud sections in the running process, built by main above the core.
#pragma once

#include "core/ProjectManager.h"

// The cameras go to the camera registry; the Modbus and cloud values are kept here as read until
// the Modbus server and the cloud client take them.
class ProcessSectionOwners : public CameraSectionOwners {
public:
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
