// The protocol of a robot without bus modules: every operation keeps the base body, so the controller never holds a null protocol.
#pragma once

#include "hardware/HardwareProtocol.h"

class HardwareProtocolNone : public HardwareProtocol {
public:
    explicit HardwareProtocolNone(RobotKinematic* kinematic, Clock& clock = Clock::System())
        : HardwareProtocol(kinematic, clock)
    {
    }
};
