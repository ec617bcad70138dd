/*
 * Reads and checks the identifiers first, then adds the modules to the runner and keeps plain
 * pointers to them, which hold only as long as the modules do.
 */
#include "sim/SimZelV2Robot.h"

#include "sim/SimZelRobotFile.h"

namespace Sim {

bool SimZelV2Robot::Load(SimBusRunner& runner, const std::string& robotFile, const std::vector<int>& dioIds,
                         std::string* error)
{
    std::vector<int> ids;
    if (!ReadBusJointIds(robotFile, 16, 0, 252, "ID", &ids, error))
        return false;
    // Checked before the first Add, so a bad identifier leaves the runner unchanged.
    for (int id : dioIds) {
        if (id < 0 || id > 252) {
            if (error != nullptr)
                *error = "DIO module ID " + std::to_string(id) + " is not 0 to 252";
            return false;
        }
    }
    for (int id : ids)
        joints.push_back(&runner.Add<SimZelV2JointModule>(id, jointSettings));
    for (int id : dioIds)
        dioModules.push_back(&runner.Add<SimZelV2DIOModule>(id));
    supply = &runner.Add<SimZelV2Supply>();
    led = &runner.Add<SimZelV2Led>();
    return true;
}

} // namespace Sim
