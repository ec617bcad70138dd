// Entry point of the condition language: set a condition text, then evaluate it against a state.
#pragma once

#include <string>

#include "foundation/RobotState.h"
#include "programs/Parser.h"

namespace Programs {
class ProgramMemory;
}

class BooleanLogicParserFrontend {
public:
    BooleanLogicParserFrontend() = default;
    virtual ~BooleanLogicParserFrontend() = default;

    // Throws the syntax errors of the parser.
    void SetExpression(std::string text);
    // The condition's value; throws the evaluation errors of the parser.
    bool GetCurrentResult(Programs::ProgramMemory* memory, DataTypes::RobotState* state);

    std::string expression;
    BooleanLogicParser::Parser parser;
};
