// Statement "If" ... "Else" ... "EndIf": chooses a branch by a condition, then continues after the block.
#pragma once

#include <string>

#include "programs/Command.h"

class CommandIf : public Command {
public:
    CommandIf();
    CommandIf(const CommandIf&) = default;
    CommandIf& operator=(const CommandIf&) = default;
    ~CommandIf() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // First visit: successor2 (true) or successor3 (false); the visit from the branch's end: successor.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    std::string condition;
};
