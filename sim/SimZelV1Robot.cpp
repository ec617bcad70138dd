/*
 * Turns a robot file's joint identifiers into modules that the runner owns; joints holds plain
 * pointers to them, so it must not be used after the runner is gone.
 */
#include "sim/SimZelV1Robot.h"

#include "sim/SimZelRobotFile.h"

namespace Sim {

bool SimZelV1Robot::IsFirstGeneration(const std::string& robotFile)
{
    return ReadBusProtocol(robotFile) == "ZELCAN";
}

bool SimZelV1Robot::Load(SimBusRunner& runner, const std::string& robotFile, std::string* error)
{
    std::vector<int> ids;
    if (!ReadBusJointIds(robotFile, 9, 0, 254, "ID", &ids, error))
        return false;
    for (int id : ids)
        joints.push_back(&runner.Add<SimZelV1JointModule>(id));
    return true;
}

} // namespace Sim
