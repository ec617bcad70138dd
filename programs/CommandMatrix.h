// Statement "Matrix" ... "MatrixEnd": visits the points of a grid spanned by three positions, one per pass.
#pragma once

#include <string>

#include "foundation/Vector3.h"
#include "programs/Command.h"
#include "programs/MatrixDefinition.h"
#include "programs/MemoryPosition.h"

class CommandMatrix : public Command {
public:
    CommandMatrix();
    CommandMatrix(const CommandMatrix&) = default;
    CommandMatrix& operator=(const CommandMatrix&) = default;
    ~CommandMatrix() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    // A copy of the named variable; logs and throws std::invalid_argument when it does not exist.
    Programs::MemoryPosition GetMemory(const std::string& name);
    // A position variable holding state, stored unchanged, not static.
    void StoreMemory(std::string name, const DataTypes::RobotState& state);
    // A number variable, created when missing.
    void StoreMemory(std::string name, double value);

    // 1 / (count - 1) for two points or more; 0 for one point, which keeps the points on the line
    // through A instead of making them not-a-number.
    static double StepOf(int count);
    // The grid that a, b and c span with countX x countY points: origin a, differences, counts, steps.
    static Programs::MatrixDefinition Span(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                                           const DataTypes::RobotState& c, int countX, int countY);
    // Translation (single precision) and angles (double precision) of point (x, y) into target;
    // the rest of target stays.
    static void PlacePoint(const Programs::MatrixDefinition& grid, int x, int y, DataTypes::RobotState* target);

    DataTypes::RobotState pointA, pointB, pointC;
    DataTypes::Vector3 deltaPosAB;
    DataTypes::Vector3 deltaPosAC;
    DataTypes::Vector3 deltaAngAB;
    DataTypes::Vector3 deltaAngAC;
    std::string varPointA = "myPosVar1";
    std::string varPointB = "myPosVar2";
    std::string varPointC = "myPosVar3";
    std::string varTargetPos = "myTargetPos";
    std::string varCntX = "myCounterX";
    std::string varCntY = "myCounterY";
    double deltaJointAB[9] = {};
    double deltaJointAC[9] = {};
    double stepX = 0.0;
    double stepY = 0.0;
    int counterX = 0;
    int counterY = 0;
    // Points per direction; a count of 0 or less is an empty grid. An element without a count is refused.
    int cntX = 0;
    int cntY = 0;

private:
    // The grid read on the first visit, as a definition.
    Programs::MatrixDefinition Grid() const;
};
