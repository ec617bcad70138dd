// Statement "MatrixDefinition": stores a named grid spanned by three position variables in the program memory.
#pragma once

#include <string>

#include "programs/Command.h"

class CommandMatrixDefinition : public Command {
public:
    CommandMatrixDefinition();
    CommandMatrixDefinition(const CommandMatrixDefinition&) = default;
    CommandMatrixDefinition& operator=(const CommandMatrixDefinition&) = default;
    ~CommandMatrixDefinition() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    std::string matrixName = "MyMatrix";
    std::string varPointA = "myPosVar1";
    std::string varPointB = "myPosVar2";
    std::string varPointC = "myPosVar3";
    // Points per direction, stored as read; 0 or less makes a grid without points.
    int cntX = 0;
    int cntY = 0;
};
