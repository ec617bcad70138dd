#include "sim/SimZelV2Robot.h"

#include <tinyxml2.h>

namespace Sim {

bool SimZelV2Robot::Load(SimBusRunner& runner, const std::string& robotFile, const std::vector<int>& dioIds,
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
    const tinyxml2::XMLElement* bus = doc.FirstChildElement("Robot") ? doc.FirstChildElement("Robot")->FirstChildElement("BusConfiguration") : nullptr;
    const tinyxml2::XMLElement* jointsElement = bus ? bus->FirstChildElement("Joints") : nullptr;
    int count = -1;
    if (jointsElement == nullptr || jointsElement->QueryIntAttribute("NrOfJoints", &count) != tinyxml2::XML_SUCCESS ||
        count < 0 || count > 16)
        return fail("no BusConfiguration/Joints NrOfJoints (0 to 16) in " + robotFile);
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) {
        const tinyxml2::XMLElement* e = bus->FirstChildElement(("Joint" + std::to_string(i)).c_str());
        int id = -1;
        if (e == nullptr || e->QueryIntAttribute("ID", &id) != tinyxml2::XML_SUCCESS || id < 0 || id > 252)
            return fail("Joint" + std::to_string(i) + " has no ID of 0 to 252 in " + robotFile);
        ids.push_back(id);
    }
    for (int id : dioIds) {
        if (id < 0 || id > 252)
            return fail("DIO module ID " + std::to_string(id) + " is not 0 to 252");
    }
    for (int id : ids)
        joints.push_back(&runner.Add<SimZelV2JointModule>(id));
    for (int id : dioIds)
        dioModules.push_back(&runner.Add<SimZelV2DIOModule>(id));
    supply = &runner.Add<SimZelV2Supply>();
    led = &runner.Add<SimZelV2Led>();
    return true;
}

} // namespace Sim
