// Statement "MatrixQuery": turns an index variable into the point of a named grid and stores it with its indices.
#pragma once

#include <string>

#include "programs/Command.h"

class CommandMatrixQuery : public Command {
public:
    CommandMatrixQuery();
    CommandMatrixQuery(const CommandMatrixQuery&) = default;
    CommandMatrixQuery& operator=(const CommandMatrixQuery&) = default;
    ~CommandMatrixQuery() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    std::string matrixName = "MyMatrix";
    std::string varIndex = "Index";
    std::string varTargetPos = "myTargetPos";
    std::string varCntX = "myCounterX";
    std::string varCntY = "myCounterY";
};
