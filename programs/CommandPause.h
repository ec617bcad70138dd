// Statement "Pause": pauses its interpreter; a resumed program goes on after it.
#pragma once

#include "programs/Command.h"

class CommandPause : public Command {
public:
    CommandPause();
    CommandPause(const CommandPause&) = default;
    CommandPause& operator=(const CommandPause&) = default;
    ~CommandPause() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
};
