// Statement "Stop": ends the current program as if its last statement had been passed.
#pragma once

#include "programs/Command.h"

class CommandStop : public Command {
public:
    CommandStop();
    CommandStop(const CommandStop&) = default;
    CommandStop& operator=(const CommandStop&) = default;
    ~CommandStop() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
};
