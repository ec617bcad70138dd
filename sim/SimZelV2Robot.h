// Puts the simulated second-generation modules of a robot file on a bus runner: joints, supply, LED, DIO modules.
#pragma once

#include "sim/SimBusRunner.h"
#include "sim/SimZelV2DIOModule.h"
#include "sim/SimZelV2JointModule.h"
#include "sim/SimZelV2Led.h"
#include "sim/SimZelV2Supply.h"

#include <string>
#include <vector>

namespace Sim {

struct SimZelV2Robot {
    std::vector<SimZelV2JointModule*> joints; // in the order of the robot file
    std::vector<SimZelV2DIOModule*> dioModules;
    SimZelV2Supply* supply = nullptr;
    SimZelV2Led* led = nullptr;
    // For the joint modules Load adds.
    SimZelV2JointModule::Settings jointSettings;

    // Reads "BusConfiguration" / "Joints" "NrOfJoints" and each "Joint<i>" "ID" of the robot file
    // and adds one joint module per joint, the supply, the LED and a DIO module per dioIds entry.
    // Returns false with *error set when the file does not say which modules there are (nothing
    // is added then).
    bool Load(SimBusRunner& runner, const std::string& robotFile, const std::vector<int>& dioIds, std::string* error);
};

} // namespace Sim
