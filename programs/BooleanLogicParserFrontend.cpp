/*
 * Keeps a condition's text beside its parser and evaluates it on demand.
 */
#include "programs/BooleanLogicParserFrontend.h"

#include <stdexcept>

void BooleanLogicParserFrontend::SetExpression(std::string text)
{
    // Copied first, because the move below gives the text away.
    expression = text;
    parser.SetExpression(std::move(text));
}

bool BooleanLogicParserFrontend::GetCurrentResult(Programs::ProgramMemory* memory, DataTypes::RobotState* state)
{
    if (state == nullptr)
        throw std::runtime_error("BooleanParser: Robot state not given");
    return parser.Evaluate(memory, *state);
}
