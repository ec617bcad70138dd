// Statement "System": marks its place in the log when it runs.
#pragma once

#include "programs/Command.h"

class CommandSystem : public Command {
public:
    CommandSystem();
    CommandSystem(const CommandSystem&) = default;
    CommandSystem& operator=(const CommandSystem&) = default;
    ~CommandSystem() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;
};
