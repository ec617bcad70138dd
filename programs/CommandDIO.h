// Statement "Output": switches one digital output or one global signal of the robot state.
#pragma once

#include "programs/Command.h"

class CommandDIO : public Command {
public:
    CommandDIO();
    CommandDIO(const CommandDIO&) = default;
    CommandDIO& operator=(const CommandDIO&) = default;
    ~CommandDIO() override = default;

    // "Channel" DOut1..DOut64 or GSig1..GSig100 ("gsig" too); a number outside the outputs or
    // signals is refused like a channel text without a number.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Writes only inside the state's arrays; a channel set out of range by a caller is logged and skipped.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    int channel = 0;            // zero-based
    bool channelState = false;
    bool digitalOutput = true;  // false: a global signal
};
