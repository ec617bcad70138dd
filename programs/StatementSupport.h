// Helpers the statement classes share: texts of any length, the memory check, the static rule.
#pragma once

#include <string>

class Command;
class IPO;
namespace Programs {
class ProgramMemory;
}

namespace StatementSupport {

// printf-style into a text as long as the result needs, so names from program files are never cut.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The statement's program memory; without one logs "ERROR in CMD: memory not initialized!" and
// throws std::runtime_error "Command: memory not initialized", as the variable readers do.
Programs::ProgramMemory& Memory(const Command& command);

// What a statement creates in the logic program survives the clearing of variables.
bool RunsInLogicProgram(const IPO* ipo);

} // namespace StatementSupport
