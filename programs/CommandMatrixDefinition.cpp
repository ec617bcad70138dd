#include "programs/CommandMatrixDefinition.h"

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/CommandMatrix.h"
#include "programs/MatrixDefinition.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementSupport.h"

CommandMatrixDefinition::CommandMatrixDefinition()
{
    className = "CommandMatrixDefinition";
    commandType = CommandTypeOther;
}

void CommandMatrixDefinition::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/)
{
    try {
        const int nr = ReadInt(element, "Nr");
        cntX = ReadInt(element, "CntX");
        cntY = ReadInt(element, "CntY");
        matrixName = ReadString(element, "Name");
        varPointA = ReadString(element, "VarPointA");
        varPointB = ReadString(element, "VarPointB");
        varPointC = ReadString(element, "VarPointC");
        LogSingleton::instance().add(StatementSupport::Format(
            "   Nr. %d: MatrixDefinition: %s [%i,%i] A: %s, B: %s, C: %s", nr, matrixName.c_str(), cntX, cntY,
            varPointA.c_str(), varPointB.c_str(), varPointC.c_str()));
        readOk = true;
    } catch (const std::exception& e) {
        readOk = false;
        LogSingleton::instance().add(StatementSupport::Format("Error: Could not read MatrixDefinition: %s", e.what()));
    }
}

int CommandMatrixDefinition::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    Programs::ProgramMemory& memory = StatementSupport::Memory(*this);
    const Programs::MemoryPosition a = memory.GetVariable(varPointA);
    const Programs::MemoryPosition b = memory.GetVariable(varPointB);
    const Programs::MemoryPosition c = memory.GetVariable(varPointC);

    Programs::MatrixDefinition definition;
    definition.origin = a.state;
    for (unsigned i = 0; i < 3; ++i) {
        const int row = static_cast<int>(i);
        definition.deltaPosAB[i] = b.state.pose(row, 3) - a.state.pose(row, 3);
        definition.deltaPosAC[i] = c.state.pose(row, 3) - a.state.pose(row, 3);
    }
    definition.deltaAngAB = DataTypes::Vector3(b.state.angleA - a.state.angleA, b.state.angleB - a.state.angleB,
                                               b.state.angleC - a.state.angleC);
    definition.deltaAngAC = DataTypes::Vector3(c.state.angleA - a.state.angleA, c.state.angleB - a.state.angleB,
                                               c.state.angleC - a.state.angleC);
    definition.countX = cntX;
    definition.countY = cntY;
    // Counts are tested before dividing: one point gives the factor 0, not 1/0.
    definition.stepX = CommandMatrix::StepOf(cntX);
    definition.stepY = CommandMatrix::StepOf(cntY);
    memory.SetMatrixDefinition(matrixName, definition, StatementSupport::RunsInLogicProgram(ipo));
    return successor;
}

std::string CommandMatrixDefinition::ToString()
{
    return StatementSupport::Format("Command MatrixDefinition %s [%i,%i] A: %s, B: %s, C: %s - Pre: %d - Succ: %d %d %d",
                                    matrixName.c_str(), cntX, cntY, varPointA.c_str(), varPointB.c_str(),
                                    varPointC.c_str(), predecessor, successor, successor2, successor3);
}
