/*
 * Turns token kinds into text and sorts them into the groups the condition parser asks about:
 * operators, comparisons and boolean values. The functions keep no state, so they can be called in
 * any order; toString builds on TokenTypeName and adds the value or the name where the kind has
 * one.
 */
#include "programs/Tokens.h"

#include <cstdio>

namespace BooleanLogicParser {

const char* TokenTypeName(TokenTypes type)
{
    switch (type) {
    case TokenTypes::UNDEFINED: return "UNDEFINED";
    case TokenTypes::TRUE: return "TRUE";
    case TokenTypes::FALSE: return "FALSE";
    case TokenTypes::NEGATION: return "NEGATION";
    case TokenTypes::AND: return "AND";
    case TokenTypes::OR: return "OR";
    case TokenTypes::OpenParenthesis: return "OpenParenthesis";
    case TokenTypes::ClosedParenthesis: return "ClosedParenthesis";
    case TokenTypes::NUMBER: return "NUMBER";
    case TokenTypes::VARIABLE: return "VARIABLE";
    case TokenTypes::Equal: return "Equal";
    case TokenTypes::Bigger: return "Bigger";
    case TokenTypes::Smaller: return "Smaller";
    case TokenTypes::BiggerEqual: return "BiggerEqual";
    case TokenTypes::SmallerEqual: return "SmallerEqual";
    }
    return "UNKNOWN";
}

bool IsOperatorToken(TokenTypes type)
{
    return type == TokenTypes::AND || type == TokenTypes::OR;
}

bool IsComparaterToken(TokenTypes type)
{
    // A range check on the enum's numbers, 10 to 14, so a new comparison must be numbered inside
    // that run and no other kind may be placed there.
    const int t = static_cast<int>(type);
    return t >= static_cast<int>(TokenTypes::Equal) && t <= static_cast<int>(TokenTypes::SmallerEqual);
}

bool IsBooleanValueToken(TokenTypes type)
{
    return type == TokenTypes::TRUE || type == TokenTypes::FALSE || type == TokenTypes::OpenParenthesis ||
           type == TokenTypes::ClosedParenthesis;
}

std::string Token::toString() const
{
    // A long name is cut by snprintf to 255 characters plus the terminator; numbers keep one
    // decimal, so 0.04 shows as 0.0.
    char buffer[256];
    const std::string typeText = std::string(TokenTypeName(type)) + " ";
    if (type == TokenTypes::NUMBER)
        std::snprintf(buffer, sizeof buffer, "Token %s  Value: %.1f", typeText.c_str(), static_cast<double>(value));
    else if (type == TokenTypes::VARIABLE)
        std::snprintf(buffer, sizeof buffer, "Token %s  Name: %s", typeText.c_str(), name.c_str());
    else
        std::snprintf(buffer, sizeof buffer, "Token %s  ", typeText.c_str());
    return buffer;
}

} // namespace BooleanLogicParser
