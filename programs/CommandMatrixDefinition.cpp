/*
 * Computes a grid from three position variables and files it in the program memory under a name,
 * without visiting its points. ReadXML only keeps names and counts; the variables are read when
 * Interpolate runs, so they must hold their positions by then. The arithmetic is
 * CommandMatrix::Span, and a matrix query later looks the result up by the same name.
 */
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
        // Set last, so an exception from any step above leaves the statement marked as not read.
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

    // The stored grid is a snapshot: changing a corner variable afterwards has no effect on it
    // until this statement runs again. Counts of 0 or less pass through here and are turned down
    // by the query.
    const Programs::MatrixDefinition definition = CommandMatrix::Span(a.state, b.state, c.state, cntX, cntY);
    memory.SetMatrixDefinition(matrixName, definition, StatementSupport::RunsInLogicProgram(context));
    return successor;
}

std::string CommandMatrixDefinition::ToString()
{
    return StatementSupport::Format("Command MatrixDefinition %s [%i,%i] A: %s, B: %s, C: %s - Pre: %d - Succ: %d %d %d",
                                    matrixName.c_str(), cntX, cntY, varPointA.c_str(), varPointB.c_str(),
                                    varPointC.c_str(), predecessor, successor, successor2, successor3);
}
