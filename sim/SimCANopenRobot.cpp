/*
 * Decides whether a robot file calls for CANopen and builds the nodes it describes. Load reads the
 * joint IDs, checks them together with the I/O IDs and only then constructs nodes, so a refused
 * configuration leaves both vectors as they were.
 */
#include "sim/SimCANopenRobot.h"

#include "sim/SimZelRobotFile.h"

#include <set>

namespace Sim {

namespace {

// The keys the controller's protocol factory creates the CANopen protocol for.
const char* const canopenKeys[] = {"CANopen_CSP", "CANopen_IPO", "CANopen", "CANopen_Position"};

} // namespace

bool SimCANopenRobot::IsCANopenProtocol(const std::string& key)
{
    for (const char* known : canopenKeys)
        if (key == known)
            return true;
    return false;
}

// A file that cannot be read gives an empty protocol, which matches no known key, so the answer is
// false rather than an error.
bool SimCANopenRobot::IsCANopen(const std::string& robotFile)
{
    return IsCANopenProtocol(ReadBusProtocol(robotFile));
}

bool SimCANopenRobot::Load(const std::string& endpoint, const std::string& robotFile, const std::vector<int>& ioNodes,
                           std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    std::vector<int> driveNodes;
    if (!ReadBusJointIds(robotFile, 9, 1, 127, "node ID", &driveNodes, error))
        return false;
    // One set serves both loops, because insert reports false for an ID it already holds. Joints
    // on 5 and 6 with an I/O module on 6 pass the first loop and are refused in the second.
    std::set<int> taken;
    for (std::size_t i = 0; i < driveNodes.size(); ++i) {
        const int id = driveNodes[i];
        if (!taken.insert(id).second)
            return fail("Joint" + std::to_string(i) + " shares node ID " + std::to_string(id) + " in " + robotFile);
    }
    for (int id : ioNodes) {
        if (id < 1 || id > 127)
            return fail("I/O module node ID " + std::to_string(id) + " is not 1 to 127");
        if (!taken.insert(id).second)
            return fail("I/O module node ID " + std::to_string(id) + " is taken by another node");
    }
    // The constructors may throw; nodes built before that stay in the vectors.
    for (int id : driveNodes)
        drives.push_back(std::make_unique<CANopenDriveSim>(endpoint, id, driveName, driveFirmware));
    for (int id : ioNodes)
        ioModules.push_back(std::make_unique<CANopenIOModuleSim>(endpoint, id));
    return true;
}

} // namespace Sim
