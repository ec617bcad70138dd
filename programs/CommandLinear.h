// Motion statement that moves the tool centre point along a straight line to a pose given in the program or by a variable.
#pragma once

#include <fstream>
#include <string>

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "programs/Command.h"

class CommandLinear : public Command {
public:
    CommandLinear();
    CommandLinear(const CommandLinear&) = default;
    CommandLinear& operator=(const CommandLinear&) = default;
    ~CommandLinear() override = default;

    // Element "Linear".
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // One element line that reads back into the same statement.
    void WriteXML(std::ofstream* out, int number) override;
    // Logic program: moves pose and external joints of state at constant speed, all arriving together.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // Motion program: successor when the abort condition holds, else -1.
    int InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // The target pose for the path generator; no program offsets.
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel,
                           float& velPercent, float& acc, float& smooth) override;

    float* jointOffsets = nullptr;      // the interpreter's 9 joint offsets (7 to 9 shift the externals); borrowed
    float* cartesianOffsets = nullptr;  // the interpreter's x, y, z, a, b, c offsets; borrowed
    std::string abortCondition;
    std::string source = "numerical";   // "numerical" or "variable"
    std::string variableName;           // lower-cased
    DataTypes::RobotState targetState;
    DataTypes::RobotState endState;     // logic program: the target shifted by the offsets
    float lastOverride = 0.0f;          // override the steps below were computed for
    float translationStep = 0.0f;       // mm per cycle
    float rotationStep = 0.0f;          // degrees per cycle
    float externalStep = 0.0f;          // external-joint units per cycle, along the external vector
    DataTypes::Vector3 rotationAxis;    // base coordinates
    float remainingAngle = 0.0f;        // degrees

private:
    void ComputeSteps(int cycleMs, float overridePercent, const DataTypes::RobotState& state);
};
