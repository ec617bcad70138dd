#include "sim/SimCANopenRobot.h"

#include <tinyxml2.h>

#include <set>

namespace Sim {

namespace {

// The keys the controller's protocol factory creates the CANopen protocol for.
const char* const canopenKeys[] = {"CANopen_CSP", "CANopen_IPO", "CANopen", "CANopen_Position"};

const tinyxml2::XMLElement* BusOf(const tinyxml2::XMLDocument& doc)
{
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    return robot != nullptr ? robot->FirstChildElement("BusConfiguration") : nullptr;
}

} // namespace

bool SimCANopenRobot::IsCANopenProtocol(const std::string& key)
{
    for (const char* known : canopenKeys)
        if (key == known)
            return true;
    return false;
}

bool SimCANopenRobot::IsCANopen(const std::string& robotFile)
{
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(robotFile.c_str()) != tinyxml2::XML_SUCCESS)
        return false;
    const tinyxml2::XMLElement* bus = BusOf(doc);
    const char* protocol = bus != nullptr ? bus->Attribute("Protocol") : nullptr;
    return protocol != nullptr && IsCANopenProtocol(protocol);
}

bool SimCANopenRobot::Load(const std::string& endpoint, const std::string& robotFile, const std::vector<int>& ioNodes,
                           std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(robotFile.c_str()) != tinyxml2::XML_SUCCESS)
        return fail("cannot read " + robotFile);
    const tinyxml2::XMLElement* bus = BusOf(doc);
    const tinyxml2::XMLElement* jointsElement = bus ? bus->FirstChildElement("Joints") : nullptr;
    int count = -1;
    if (jointsElement == nullptr || jointsElement->QueryIntAttribute("NrOfJoints", &count) != tinyxml2::XML_SUCCESS ||
        count < 0 || count > 9)
        return fail("no BusConfiguration/Joints NrOfJoints (0 to 9) in " + robotFile);
    std::set<int> taken;
    std::vector<int> driveNodes;
    for (int i = 0; i < count; ++i) {
        const tinyxml2::XMLElement* e = bus->FirstChildElement(("Joint" + std::to_string(i)).c_str());
        int id = -1;
        if (e == nullptr || e->QueryIntAttribute("ID", &id) != tinyxml2::XML_SUCCESS || id < 1 || id > 127)
            return fail("Joint" + std::to_string(i) + " has no node ID of 1 to 127 in " + robotFile);
        if (!taken.insert(id).second)
            return fail("Joint" + std::to_string(i) + " shares node ID " + std::to_string(id) + " in " + robotFile);
        driveNodes.push_back(id);
    }
    for (int id : ioNodes) {
        if (id < 1 || id > 127)
            return fail("I/O module node ID " + std::to_string(id) + " is not 1 to 127");
        if (!taken.insert(id).second)
            return fail("I/O module node ID " + std::to_string(id) + " is taken by another node");
    }
    for (int id : driveNodes)
        drives.push_back(std::make_unique<CANopenDriveSim>(endpoint, id, driveName, driveFirmware));
    for (int id : ioNodes)
        ioModules.push_back(std::make_unique<CANopenIOModuleSim>(endpoint, id));
    return true;
}

} // namespace Sim
