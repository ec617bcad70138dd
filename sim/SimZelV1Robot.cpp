#include "sim/SimZelV1Robot.h"

#include <tinyxml2.h>

#include <cstring>

namespace Sim {

namespace {

const tinyxml2::XMLElement* BusSection(const tinyxml2::XMLDocument& doc)
{
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    return robot != nullptr ? robot->FirstChildElement("BusConfiguration") : nullptr;
}

} // namespace

bool SimZelV1Robot::IsFirstGeneration(const std::string& robotFile)
{
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(robotFile.c_str()) != tinyxml2::XML_SUCCESS)
        return false;
    const tinyxml2::XMLElement* bus = BusSection(doc);
    const char* protocol = bus != nullptr ? bus->Attribute("Protocol") : nullptr;
    return protocol != nullptr && std::strcmp(protocol, "ZELCAN") == 0;
}

bool SimZelV1Robot::Load(SimBusRunner& runner, const std::string& robotFile, std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(robotFile.c_str()) != tinyxml2::XML_SUCCESS)
        return fail("cannot read " + robotFile);
    const tinyxml2::XMLElement* bus = BusSection(doc);
    const tinyxml2::XMLElement* jointsElement = bus != nullptr ? bus->FirstChildElement("Joints") : nullptr;
    int count = -1;
    if (jointsElement == nullptr || jointsElement->QueryIntAttribute("NrOfJoints", &count) != tinyxml2::XML_SUCCESS ||
        count < 0 || count > 9)
        return fail("no BusConfiguration/Joints NrOfJoints (0 to 9) in " + robotFile);
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) {
        const tinyxml2::XMLElement* e = bus->FirstChildElement(("Joint" + std::to_string(i)).c_str());
        int id = -1;
        if (e == nullptr || e->QueryIntAttribute("ID", &id) != tinyxml2::XML_SUCCESS || id < 0 || id > 254)
            return fail("Joint" + std::to_string(i) + " has no ID of 0 to 254 in " + robotFile);
        ids.push_back(id);
    }
    for (int id : ids)
        joints.push_back(&runner.Add<SimZelV1JointModule>(id));
    return true;
}

} // namespace Sim
