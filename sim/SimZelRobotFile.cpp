/*
 * Reads joint identifiers and the protocol name from a robot file's bus section with tinyxml2.
 * Each reader loads the file anew and finds the section through busSection, where a missing
 * element gives null.
 */
#include "sim/SimZelRobotFile.h"
#include "foundation/XmlAttributes.h"

#include <tinyxml2.h>

namespace Sim {

namespace {

const tinyxml2::XMLElement* busSection(const tinyxml2::XMLDocument& doc)
{
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    return robot != nullptr ? robot->FirstChildElement("BusConfiguration") : nullptr;
}

} // namespace

// ids must not be null, while error may be. On success *ids is replaced, not appended to; on
// failure it keeps its old content. Equal identifiers pass here, which is why
// SimCANopenRobot::Load looks for them itself.
bool ReadBusJointIds(const std::string& robotFile, int maxJoints, int minId, int maxId, const char* idName,
                     std::vector<int>* ids, std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(robotFile.c_str()) != tinyxml2::XML_SUCCESS)
        return fail("cannot read " + robotFile);
    const tinyxml2::XMLElement* bus = busSection(doc);
    const tinyxml2::XMLElement* jointsElement = bus != nullptr ? bus->FirstChildElement("Joints") : nullptr;
    int count = -1;
    // The null test has to come first, as it guards the read. Past this point bus is known to be
    // non-null too, which the loop relies on.
    if (jointsElement == nullptr ||
        DataTypes::ReadXmlNumber(jointsElement, "NrOfJoints", &count) != DataTypes::XmlRead::Read ||
        count < 0 || count > maxJoints)
        return fail("no BusConfiguration/Joints NrOfJoints (0 to " + std::to_string(maxJoints) + ") in " + robotFile);
    std::vector<int> read;
    // The joint elements are siblings of "Joints", numbered from 0: a count of 2 needs Joint0 and
    // Joint1 and ignores a Joint2. A count of 0 succeeds with an empty list.
    for (int i = 0; i < count; ++i) {
        const tinyxml2::XMLElement* e = bus->FirstChildElement(("Joint" + std::to_string(i)).c_str());
        int id = -1;
        if (e == nullptr || DataTypes::ReadXmlNumber(e, "ID", &id) != DataTypes::XmlRead::Read || id < minId ||
            id > maxId)
            return fail("Joint" + std::to_string(i) + " has no " + idName + " of " + std::to_string(minId) + " to " +
                        std::to_string(maxId) + " in " + robotFile);
        read.push_back(id);
    }
    *ids = read;
    return true;
}

std::string ReadBusProtocol(const std::string& robotFile)
{
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(robotFile.c_str()) != tinyxml2::XML_SUCCESS)
        return std::string();
    const tinyxml2::XMLElement* bus = busSection(doc);
    const char* protocol = bus != nullptr ? bus->Attribute("Protocol") : nullptr;
    // The text belongs to doc, which is destroyed on return, so it has to leave as a std::string
    // copy.
    return protocol != nullptr ? protocol : std::string();
}

} // namespace Sim
