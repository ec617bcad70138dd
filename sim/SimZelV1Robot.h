// Puts the simulated first-generation joint modules of a robot file on a bus runner, one per joint.
#pragma once

#include "sim/SimBusRunner.h"
#include "sim/SimZelV1JointModule.h"

#include <string>
#include <vector>

namespace Sim {

struct SimZelV1Robot {
    std::vector<SimZelV1JointModule*> joints; // in the order of the robot file

    // Whether the robot file's "BusConfiguration" names the first-generation protocol ("ZELCAN").
    static bool IsFirstGeneration(const std::string& robotFile);

    // Reads "BusConfiguration" / "Joints" "NrOfJoints" (0 to 9) and each "Joint<i>" "ID" (0 to 254)
    // and adds one module per joint. Returns false with *error set when the file does not say
    // which modules there are (nothing is added then).
    bool Load(SimBusRunner& runner, const std::string& robotFile, std::string* error);
};

} // namespace Sim
