// Tokens of the condition language: their kinds, one token, and the kind tests the parser applies.
#pragma once

#include <string>

// Some C headers (libmodbus among them) define TRUE and FALSE as macros; keep the
// token names usable beside them.
#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#pragma push_macro("AND")
#pragma push_macro("OR")
#undef TRUE
#undef FALSE
#undef AND
#undef OR

namespace BooleanLogicParser {

enum class TokenTypes : int {
    UNDEFINED = 0,          // a default-constructed token only
    TRUE = 1,               // "true", a comparison that holds, an input or signal that is set
    FALSE = 2,              // "false", a comparison that fails, an input or signal that is not set
    NEGATION = 3,           // "!"
    AND = 4,                // the word "and"
    OR = 5,                 // the word "or"
    OpenParenthesis = 6,    // "("
    ClosedParenthesis = 7,  // ")"
    NUMBER = 8,             // a word without letters, or a resolved variable
    VARIABLE = 9,           // any other word
    Equal = 10,             // "="
    Bigger = 11,            // ">"
    Smaller = 12,           // "<"
    BiggerEqual = 13,       // ">="
    SmallerEqual = 14,      // "<="
};

// Text form of a token type ("TRUE", "OpenParenthesis", ...); "UNKNOWN" outside the table.
const char* TokenTypeName(TokenTypes type);

bool IsOperatorToken(TokenTypes type);      // AND, OR
bool IsComparaterToken(TokenTypes type);    // Equal to SmallerEqual
bool IsBooleanValueToken(TokenTypes type);  // TRUE, FALSE and the two parentheses

class Token {
public:
    Token() = default;
    explicit Token(TokenTypes type) : type(type) {}
    Token(TokenTypes type, float value) : type(type), value(value) {}
    Token(TokenTypes type, const std::string& name) : type(type), name(name) {}
    Token(const Token&) = default;
    Token& operator=(const Token&) = default;
    virtual ~Token() = default;

    // Diagnostic text, at most 255 characters.
    std::string toString() const;

    TokenTypes type = TokenTypes::UNDEFINED;
    std::string name = "na";
    float value = 0.0f;
};

} // namespace BooleanLogicParser

#pragma pop_macro("OR")
#pragma pop_macro("AND")
#pragma pop_macro("FALSE")
#pragma pop_macro("TRUE")
