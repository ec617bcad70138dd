// Test kit: reads statements from XML snippets and steps a hand-linked program as the interpreter does.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "foundation/RobotState.h"
#include "programs/Command.h"

namespace TestSupport {

// A statement of class T read from one element, e.g. R"(<Wait Nr="1" Type="Time" Seconds="2"/>)".
template <class T>
std::shared_ptr<T> ReadStatement(const std::string& xml, Programs::ProgramMemory* memory = nullptr,
                                 bool quiet = false)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS || document.RootElement() == nullptr) {
        throw std::invalid_argument("test XML does not parse: " + xml);
    }
    auto statement = std::make_shared<T>();
    statement->ReadXML(document.RootElement(), quiet);
    statement->programMemory = memory;
    return statement;
}

// Follows the result codes of one program's statements: an index continues there, -1 stays for the
// next cycle, -2 ends. Within a cycle the next statement runs while the one just run is
// combinable and the next is no motion statement, at most 10 per cycle, like the interpreter.
class StatementDriver {
public:
    static constexpr int statementsPerCycle = 10;

    std::vector<std::shared_ptr<Command>> program;
    DataTypes::RobotState state;
    int cycleMs = 10;

    std::vector<int> visits;  // the index of every Interpolate call, in order
    int cycles = 0;           // control cycles used
    int lastResult = 0;

    // Fresh start at statement 0 (Init of every statement), then runs until -2, another code
    // outside the program, or maxCalls calls. True when the program ended with -2.
    bool Run(int maxCalls = 1000)
    {
        for (const auto& statement : program) {
            statement->Init();
        }
        visits.clear();
        cycles = 0;
        int current = 0;
        while (static_cast<int>(visits.size()) < maxCalls) {
            ++cycles;
            for (int inCycle = 0; inCycle < statementsPerCycle; ++inCycle) {
                if (current < 0 || current >= static_cast<int>(program.size())) {
                    throw std::out_of_range("driver: statement index " + std::to_string(current));
                }
                Command& statement = *program[static_cast<size_t>(current)];
                visits.push_back(current);
                lastResult = statement.Interpolate(cycleMs, 100.0f, &state);
                if (lastResult == -2) {
                    return true;
                }
                if (lastResult < -2) {
                    return false;
                }
                if (lastResult == -1) {
                    break;
                }
                current = lastResult;
                if (!statement.IsCombinable() ||
                    program[static_cast<size_t>(current)]->commandType != CommandTypeOther) {
                    break;
                }
            }
        }
        return false;
    }
};

} // namespace TestSupport
