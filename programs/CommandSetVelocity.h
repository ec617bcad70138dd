// Statement "SetVel": gives an external axis a velocity, capped at the axis maximum.
#pragma once

#include "programs/Command.h"

class CommandSetVelocity : public Command {
public:
    CommandSetVelocity();
    CommandSetVelocity(const CommandSetVelocity&) = default;
    CommandSetVelocity& operator=(const CommandSetVelocity&) = default;
    ~CommandSetVelocity() override = default;

    // Velocity goes to velRot, acceleration to acc.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    void WriteXML(std::ofstream* out, int number) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    int InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;

    int joint = 0;  // external axis 0 to 2: joint 7 + joint of the nine joint values
};
