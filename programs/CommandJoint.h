// Motion statement that moves all joints together to joint values given in the program or by a variable.
#pragma once

#include <string>

#include "foundation/RobotState.h"
#include "programs/Command.h"

class CommandJoint : public Command {
public:
    CommandJoint();
    CommandJoint(const CommandJoint&) = default;
    CommandJoint& operator=(const CommandJoint&) = default;
    ~CommandJoint() override = default;

    // Element "Joint".
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Logic program: moves the joint values of state towards the end state, without ramps.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // Motion program: successor when the abort condition holds, else -1.
    int InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // The target joints for the path generator; no program offsets.
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                           float& velPercent, float& acc, float& smooth) override;
    std::string ToString() override;

    std::string abortCondition = "false";
    DataTypes::RobotState targetState;
    DataTypes::RobotState endState;   // logic program: target plus the interpreter's joint offsets
    float step = 0.0f;                // seconds of full-speed travel of the leading joint in this cycle
    float ratios[9] = {};             // signed full-speed time each joint still needs
    float* jointOffsets = nullptr;     // the interpreter's 9 joint offsets; borrowed, may be null
    float* cartesianOffsets = nullptr; // the interpreter's 6 Cartesian offsets; borrowed, unused here
    std::string source;               // "numerical" or "variable"; empty counts as numerical
    std::string variableName;         // lower-cased
};
