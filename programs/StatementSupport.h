// Helpers the statement classes share: texts of any length, the memory check, the static rule,
// position variables, conditions and rotation blocks.
#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"

class Command;
namespace Programs {
class ProgramMemory;
class StatementContext;
}
namespace tinyxml2 {
class XMLElement;
}

namespace StatementSupport {

// printf-style into a text as long as the result needs, so names from program files are never cut.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The statement's program memory; without one logs "ERROR in CMD: memory not initialized!" and
// throws std::runtime_error "Command: memory not initialized", as the variable readers do.
Programs::ProgramMemory& Memory(const Command& command);

// What a statement creates in the logic program survives the clearing of variables.
bool RunsInLogicProgram(const Programs::StatementContext* context);

// The robot state of a position variable, read now. A number variable carries an all-zero state, a
// move to which would be a move to the origin: it logs "Memory: Variable %s is not a position
// variable!" and throws std::invalid_argument "GetFromMemory: wrong var type".
DataTypes::RobotState PositionVariableState(const Command& command, const std::string& name);

// A condition evaluated afresh against the statement's program memory and state; every error of
// the condition language passes on to the interpreter.
bool ConditionHolds(const Command& command, const std::string& condition, DataTypes::RobotState* state);

// The rotation block of a pose: translation cleared, row 3 (0, 0, 0, 1).
DataTypes::Matrix44 RotationOf(const DataTypes::Matrix44& pose);

// The four motion settings a motion statement hands the path generator with its target.
void HandOverMotionSettings(const Command& command, float& vel, float& velPercent, float& acc, float& smooth);

// Statements whose element carries nothing but "Nr": sets readOk and, unless quiet, logs
// "   Nr. %d: <word>"; an exception is logged as "Error: could not read <word> command: <text>".
void ReadNumberOnly(Command& command, const tinyxml2::XMLElement* element, bool quiet, const char* word);
// A statement whose element or a required attribute is missing is not read: readOk false and
// "Could not read <className>, incomplete arguments".
void RefuseIncomplete(Command& command);

} // namespace StatementSupport
