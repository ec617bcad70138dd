// Puts the simulated CANopen nodes of a robot file on the virtual bus: a CiA 402 drive per joint, a CiA 401 I/O module per given node.
#pragma once

#include "sim/CANopenDriveSim.h"
#include "sim/CANopenIOModuleSim.h"

#include <memory>
#include <string>
#include <vector>

namespace Sim {

struct SimCANopenRobot {
    // What the drives answer for 0x1008 and 0x100A: a drive without the firmware tag the controller
    // knows, so it takes the plain CiA 402 paths.
    static constexpr const char* driveName = "SimDrive402";
    static constexpr const char* driveFirmware = "1.0";

    std::vector<std::unique_ptr<CANopenDriveSim>> drives;        // in the order of the robot file
    std::vector<std::unique_ptr<CANopenIOModuleSim>> ioModules;  // in the order of ioNodes

    // Whether key is one of the protocol keys that run the bus as CANopen.
    static bool IsCANopenProtocol(const std::string& key);
    // Whether the robot file's "BusConfiguration" "Protocol" is such a key.
    static bool IsCANopen(const std::string& robotFile);

    // Reads "BusConfiguration" / "Joints" "NrOfJoints" (0 to 9) and each "Joint<i>" "ID" (1 to 127)
    // and starts one drive per joint and one I/O module per ioNodes entry (1 to 127) on the bus at
    // endpoint. Two nodes on one ID would both answer its requests, so that is refused too.
    // Returns false with *error set when the file does not say which nodes there are (nothing is
    // started then). Throws std::runtime_error when the bus cannot be reached.
    bool Load(const std::string& endpoint, const std::string& robotFile, const std::vector<int>& ioNodes, std::string* error);
};

} // namespace Sim
