// Statement "Plugin": waits for a plug-in's target, then stores it in a position variable and its model class in a number variable.
#pragma once

#include <string>

#include "programs/Command.h"

class CommandPlugin : public Command {
public:
    CommandPlugin();
    CommandPlugin(const CommandPlugin&) = default;
    CommandPlugin& operator=(const CommandPlugin&) = default;
    ~CommandPlugin() override = default;

    // "PluginName", "VarTargetPos", "VarModelClass", all required and lower-cased; "Nr" for the log line.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Writes the variables on every call; goes on once the plug-in delivers a target, stays (-1)
    // until then. An unknown plug-in, a camera that is not connected or a missing variable is
    // thrown for the interpreter to stop the program.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    std::string pluginName;     // lower-cased
    std::string posVariable;    // lower-cased
    std::string classVariable;  // lower-cased
};
