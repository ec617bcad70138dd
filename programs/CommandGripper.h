// Statement "Gripper": hands the control cycle a gripper set-point (position 0 to 100).
#pragma once

#include "programs/Command.h"

class CommandGripper : public Command {
public:
    CommandGripper();
    explicit CommandGripper(float position);
    CommandGripper(const CommandGripper&) = default;
    CommandGripper& operator=(const CommandGripper&) = default;
    ~CommandGripper() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    void WriteXML(std::ofstream* out, int number) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;

    float gripperValues[3] = {0.0f, 0.0f, 0.0f};  // [0]: position, 0 to 100
};
