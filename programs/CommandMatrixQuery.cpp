/*
 * Looks up a named grid, splits a running index into a column and a row, and stores the matching
 * point and both indices as variables. The grid must have been stored under that name before
 * Interpolate runs. Interpolate makes its checks first and writes afterwards, so a bad name, index
 * or state throws before any variable is changed. The point itself comes from
 * CommandMatrix::PlacePoint, the routine the looping statement uses too.
 */
#include "programs/CommandMatrixQuery.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/CommandMatrix.h"
#include "programs/MatrixDefinition.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementSupport.h"

CommandMatrixQuery::CommandMatrixQuery()
{
    className = "CommandMatrixQuery";
    commandType = CommandTypeOther;
}

void CommandMatrixQuery::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/)
{
    try {
        const int nr = ReadInt(element, "Nr");
        matrixName = ReadString(element, "Name");
        varIndex = ReadString(element, "VarIndex");
        varTargetPos = ReadString(element, "VarTargetPos");
        varCntX = ReadString(element, "VarCntX");
        varCntY = ReadString(element, "VarCntY");
        LogSingleton::instance().add(StatementSupport::Format(
            "   Nr. %d: MatrixQuery: %s, Index: %s, Target: %s, cntX: %s, cntY: %s", nr, matrixName.c_str(),
            varIndex.c_str(), varTargetPos.c_str(), varCntX.c_str(), varCntY.c_str()));
        readOk = true;
    } catch (const std::exception& e) {
        readOk = false;
        LogSingleton::instance().add(StatementSupport::Format("Error: Could not read MatrixQuery: %s", e.what()));
    }
}

int CommandMatrixQuery::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    Programs::ProgramMemory& memory = StatementSupport::Memory(*this);
    // Tested on each call, since the definition exists only after another statement has stored it
    // at run time.
    if (!memory.HasMatrixDefinition(matrixName)) {
        throw std::runtime_error("Command MatrixQuery: Matrix " + matrixName + " is not defined");
    }
    const Programs::MatrixDefinition definition = memory.GetMatrixDefinition(matrixName);
    if (!memory.HasVariable(varIndex)) {
        throw std::runtime_error("Command MatrixQuery: Index variable " + varIndex + " is not defined");
    }
    const float indexValue = GetVariableNumberValue(varIndex);
    const std::string outOfRange = "Command MatrixQuery : Index for matrix " + matrixName + " is out of range: ";

    // Not-a-number and values beyond int have no index; they would make the conversion undefined.
    if (!(indexValue > static_cast<float>(INT_MIN) && indexValue < static_cast<float>(INT_MAX))) {
        // Not-a-number fails this comparison as well and is reported by the second message, along
        // with values that are too large.
        if (indexValue < 0.0f) {
            throw std::runtime_error(outOfRange + StatementSupport::Format("%.0f < 0", static_cast<double>(indexValue)));
        }
        throw std::runtime_error(outOfRange + StatementSupport::Format("%g >= %dx%d", static_cast<double>(indexValue),
                                                                       definition.countX, definition.countY));
    }
    // The fraction is cut off towards zero: 2.7 selects point 2, and -0.5 becomes 0 and counts as
    // valid.
    const int index = static_cast<int>(indexValue);
    // Counts are tested before the division: a grid of 0 points or less has no valid index.
    bool valid = index >= 0 && definition.countX > 0 && definition.countY > 0;
    int x = 0;
    int y = 0;
    if (valid) {
        // Points are numbered along X first. With 4 x 3 points, index 6 gives y = 6 / 4 = 1 and x
        // = 6 - 4 = 2. Index 12 gives y = 3, which the test against countY rejects; x is below
        // countX by construction.
        y = index / definition.countX;
        x = index - y * definition.countX;
        valid = x < definition.countX && y < definition.countY;
    }
    if (!valid) {
        // A negative index gets its own text; the other message also covers empty grids, for
        // example "5 >= 0x3".
        if (index < 0) {
            throw std::runtime_error(outOfRange + StatementSupport::Format("%d < 0", index));
        }
        throw std::runtime_error(outOfRange + StatementSupport::Format("%d >= %dx%d", index, definition.countX,
                                                                       definition.countY));
    }
    if (state == nullptr) {
        throw std::runtime_error("Command MatrixQuery: robot state not given");
    }

    CommandMatrix::PlacePoint(definition, x, y, state);

    memory.SetVariable(Programs::MemoryPosition(varTargetPos, *state, false), Programs::StoreContentType::CartesianGiven);
    // The indices are zero-based, and the variables are created when missing.
    memory.SetVariableSingle(varCntX, x, true);
    memory.SetVariableSingle(varCntY, y, true);
    return successor;
}

std::string CommandMatrixQuery::ToString()
{
    return StatementSupport::Format(
        "Command MatrixQuery %s, Index: %s, Target: %s, cntX: %s, cntY: %s - Pre: %d - Succ: %d %d %d",
        matrixName.c_str(), varIndex.c_str(), varTargetPos.c_str(), varCntX.c_str(), varCntY.c_str(), predecessor,
        successor, successor2, successor3);
}
