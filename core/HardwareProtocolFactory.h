// Creates the bus protocol of a robot from the robot file's "BusConfiguration" "Protocol" key.
#pragma once

#include <memory>
#include <string>

#include "foundation/Clock.h"
#include "hardware/HardwareProtocol.h"

class RobotKinematic;

namespace HardwareProtocolFactory {

// The protocol for the key, compared exactly, constructed on the kinematic (not initialised).
// "None" is a robot without bus modules. An unknown key logs "RobotMaster: could not recognize protocol type <key>", sets the reason
// "11 protocol type unknown" with operation mode 1 and still returns a do-nothing protocol, so
// the controller never holds a null protocol. *recognised (when given) tells the two apart.
std::unique_ptr<HardwareProtocol> Create(const std::string& key, RobotKinematic* kinematic, bool* recognised,
                                         Clock& clock = Clock::System());

// The protocol the controller falls back on when the robot file failed.
std::unique_ptr<HardwareProtocol> CreateFallback(RobotKinematic* kinematic, Clock& clock = Clock::System());

} // namespace HardwareProtocolFactory
