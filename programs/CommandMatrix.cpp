/*
 * Steps through a grid of points as the head of a loop in a robot program. Span turns three
 * positions into an origin, two sets of differences and step factors, and PlacePoint turns a pair
 * of indices back into a translation and angles; both are static, so the statements for named
 * grids share the same arithmetic. Interpolate reads the corner variables on its first pass, then
 * stores one point with its indices per call and returns successor2 for the loop body, or
 * successor once the grid is used up. The flag firstEntry and the two counters carry the loop from
 * call to call.
 */
#include "programs/CommandMatrix.h"

#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementSupport.h"
#include "foundation/XmlAttributes.h"

CommandMatrix::CommandMatrix()
{
    className = "CommandMatrix";
    commandType = CommandTypeOther;
}

double CommandMatrix::StepOf(int count)
{
    // Five points give 0.25, so the indices 0 to 4 become the factors 0, 0.25, 0.5, 0.75 and 1,
    // and the last point lands on the far corner.
    return count > 1 ? 1.0 / (count - 1) : 0.0;
}

// Keeps differences to A, so that point (x, y) is A plus a share of AB plus a share of AC. With A
// at X 0, B at X 100 and countX 5, stepX is 0.25 and index 3 adds 3 * 100 * 0.25 = 75.
Programs::MatrixDefinition CommandMatrix::Span(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                                               const DataTypes::RobotState& c, int countX, int countY)
{
    Programs::MatrixDefinition grid;
    grid.origin = a;
    for (unsigned i = 0; i < 3; ++i) {
        const int row = static_cast<int>(i);
        grid.deltaPosAB[i] = b.pose(row, 3) - a.pose(row, 3);
        grid.deltaPosAC[i] = c.pose(row, 3) - a.pose(row, 3);
    }
    grid.deltaAngAB = DataTypes::Vector3(b.angleA - a.angleA, b.angleB - a.angleB, b.angleC - a.angleC);
    grid.deltaAngAC = DataTypes::Vector3(c.angleA - a.angleA, c.angleB - a.angleB, c.angleC - a.angleC);
    grid.countX = countX;
    grid.countY = countY;
    // Counts are tested before dividing: one point gives the factor 0, not 1/0.
    grid.stepX = StepOf(countX);
    grid.stepY = StepOf(countY);
    return grid;
}

// The indices are not checked against the counts: the caller keeps x and y between 0 and count -
// 1, otherwise the point lies outside the three corners.
void CommandMatrix::PlacePoint(const Programs::MatrixDefinition& grid, int x, int y, DataTypes::RobotState* target)
{
    const DataTypes::RobotState& origin = grid.origin;
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    const float sx = static_cast<float>(grid.stepX);
    const float sy = static_cast<float>(grid.stepY);
    for (unsigned i = 0; i < 3; ++i) {
        const int row = static_cast<int>(i);
        target->pose(row, 3) = origin.pose(row, 3) + fx * grid.deltaPosAB[i] * sx + fy * grid.deltaPosAC[i] * sy;
    }
    const double wx = x * grid.stepX;
    const double wy = y * grid.stepY;
    target->angleA = static_cast<float>(origin.angleA + wx * grid.deltaAngAB.x + wy * grid.deltaAngAC.x);
    target->angleB = static_cast<float>(origin.angleB + wx * grid.deltaAngAB.y + wy * grid.deltaAngAC.y);
    target->angleC = static_cast<float>(origin.angleC + wx * grid.deltaAngAB.z + wy * grid.deltaAngAC.z);
}

// Built from the members captured on the first pass, so a loop body that changes the corner
// variables does not move the grid under way. The definition has no joint differences; Interpolate
// applies those itself.
Programs::MatrixDefinition CommandMatrix::Grid() const
{
    Programs::MatrixDefinition grid;
    grid.origin = pointA;
    grid.deltaPosAB = deltaPosAB;
    grid.deltaPosAC = deltaPosAC;
    grid.deltaAngAB = deltaAngAB;
    grid.deltaAngAC = deltaAngAC;
    grid.countX = cntX;
    grid.countY = cntY;
    grid.stepX = stepX;
    grid.stepY = stepY;
    return grid;
}

void CommandMatrix::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/)
{
    LogSingleton& log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const char* names[6] = {};
        const char* attributes[6] = {"VarPointA", "VarPointB", "VarPointC", "VarTargetPos", "VarCntX", "VarCntY"};
        bool complete = element != nullptr;
        // Stops at the first missing attribute. A null element never enters the loop, and the same
        // flag keeps it away from the count reading below.
        for (int i = 0; complete && i < 6; ++i) {
            names[i] = element->Attribute(attributes[i]);
            complete = names[i] != nullptr;
        }
        // Without both counts the grid has no defined size.
        if (complete && (DataTypes::ReadXmlNumber(element, "CntX", &cntX) != DataTypes::XmlRead::Read ||
                         DataTypes::ReadXmlNumber(element, "CntY", &cntY) != DataTypes::XmlRead::Read)) {
            complete = false;
        }
        if (!complete) {
            StatementSupport::RefuseIncomplete(*this);
            return;
        }
        varPointA = names[0];
        varPointB = names[1];
        varPointC = names[2];
        varTargetPos = names[3];
        varCntX = names[4];
        varCntY = names[5];
        log.add(StatementSupport::Format("   Nr. %d: Matrix: [%i,%i] A: %s, B: %s, C: %s, Target: %s, cntX: %s, cntY: %s",
                                         nr, cntX, cntY, varPointA.c_str(), varPointB.c_str(), varPointC.c_str(),
                                         varTargetPos.c_str(), varCntX.c_str(), varCntY.c_str()));
        readOk = true;
    } catch (const std::exception&) {
        readOk = false;
        log.addError("Error: could not read Matrix command...");
    }
}

Programs::MemoryPosition CommandMatrix::GetMemory(const std::string& name)
{
    Programs::ProgramMemory& memory = StatementSupport::Memory(*this);
    // Tested before the read so that the log and the exception name the statement and the
    // variable.
    if (!memory.HasVariable(name)) {
        const std::string text = "CommandMatrix: Variable '" + name + "' is not defined.";
        LogSingleton::instance().add(text);
        throw std::invalid_argument(text);
    }
    return memory.GetVariable(name);
}

void CommandMatrix::StoreMemory(std::string name, const DataTypes::RobotState& state)
{
    StatementSupport::Memory(*this).SetVariable(Programs::MemoryPosition(name, state, false),
                                                Programs::StoreContentType::Unchanged);
}

void CommandMatrix::StoreMemory(std::string name, double value)
{
    StatementSupport::Memory(*this).SetVariableSingle(name, value, true);
}

int CommandMatrix::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    if (firstEntry) {
        if (state == nullptr) {
            throw std::runtime_error("CommandMatrix: robot state not given");
        }
        const Programs::MemoryPosition a = GetMemory(varPointA);
        const Programs::MemoryPosition b = GetMemory(varPointB);
        const Programs::MemoryPosition c = GetMemory(varPointC);
        // Cleared only after all three reads: a missing variable throws above, and the next call
        // starts from the beginning again.
        firstEntry = false;
        counterX = 0;
        counterY = 0;
        pointA = a.state;
        pointB = b.state;
        pointC = c.state;
        const Programs::MatrixDefinition grid = Span(pointA, pointB, pointC, cntX, cntY);
        deltaPosAB = grid.deltaPosAB;
        deltaPosAC = grid.deltaPosAC;
        deltaAngAB = grid.deltaAngAB;
        deltaAngAC = grid.deltaAngAC;
        for (int i = 0; i < 9; ++i) {
            deltaJointAB[i] = pointB.jointSetpoints[i] - pointA.jointSetpoints[i];
            deltaJointAC[i] = pointC.jointSetpoints[i] - pointA.jointSetpoints[i];
        }
        stepX = grid.stepX;
        stepY = grid.stepY;
    }

    // The X test makes a count of 0 or less an empty grid: the X index would otherwise never wrap
    // and points off the grid would be handed out for ever.
    if (counterY >= cntY || counterX >= cntX) {
        // Set again so that a later visit, for example from an enclosing loop, rereads the corners
        // and begins at (0, 0).
        firstEntry = true;
        return successor;
    }
    if (state == nullptr) {
        throw std::runtime_error("CommandMatrix: robot state not given");
    }
    const int x = counterX;
    const int y = counterY;
    // A copy of the current state: what neither PlacePoint nor the joint loop sets is taken over
    // from it, and the caller's state stays unchanged.
    DataTypes::RobotState target(*state);
    PlacePoint(Grid(), x, y, &target);
    const double wx = x * stepX;
    const double wy = y * stepY;
    for (int i = 0; i < 9; ++i) {
        target.jointSetpoints[i] =
            static_cast<float>(pointA.jointSetpoints[i] + wx * deltaJointAB[i] + wy * deltaJointAC[i]);
    }
    // Stored before the counters advance, so the loop body sees the zero-based indices that belong
    // to this point.
    StoreMemory(varTargetPos, target);
    StoreMemory(varCntX, static_cast<double>(x));
    StoreMemory(varCntY, static_cast<double>(y));

    // X runs fastest: counts of 3 and 2 give (0,0), (1,0), (2,0), (0,1), (1,1), (2,1). Then
    // counterY is 2 and the next call leaves the loop.
    counterX = x + 1;
    if (counterX >= cntX) {
        counterX = 0;
        counterY = y + 1;
    }
    return successor2;
}

std::string CommandMatrix::ToString()
{
    return StatementSupport::Format(
        "Command Matrix [%i,%i] A: %s, B: %s, C: %s, Target: %s, cntX: %s, cntY: %s - Pre: %d - Succ: %d %d %d", cntX,
        cntY, varPointA.c_str(), varPointB.c_str(), varPointC.c_str(), varTargetPos.c_str(), varCntX.c_str(),
        varCntY.c_str(), predecessor, successor, successor2, successor3);
}
