// Tokenizes, checks, resolves and evaluates one condition text against the robot state and variables.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "foundation/RobotState.h"
#include "programs/MemoryPosition.h"
#include "programs/Tokens.h"

namespace Programs {
class ProgramMemory;
}

namespace BooleanLogicParser {

// Errors are exceptions that end the evaluation: std::invalid_argument for syntax, parenthesis,
// parse and not-found errors, std::runtime_error for input and signal numbers out of range and a
// missing memory, and a character-string text for wrong variable types and element names.
class Parser {
public:
    // Deeper nesting of parentheses and negated operands is refused instead of exhausting the
    // stack of the thread that evaluates.
    static constexpr int maxNesting = 200;

    Parser() = default;
    virtual ~Parser() = default;

    // Lower-cases and tokenizes the text and checks the token sequence (syntax errors throw).
    void SetExpression(std::string text);
    // Appends the tokens of expression to tokens; returns their number.
    int Tokenize();
    // Resolves the variables, folds the comparisons, checks and parses.
    bool Evaluate(Programs::ProgramMemory* memory, const DataTypes::RobotState& state);

    void EvaluateVariables(Programs::ProgramMemory* memory, const DataTypes::RobotState& state);
    void EvaluateComparisons();
    bool Parse();
    bool ParseBoolean();

    void GetVariableFromProgramMemory(const std::string& name, Programs::MemoryPosition* out);
    float GetVariableNumberValue(const std::string& name);
    float GetVariablePositionElement(const std::string& name, const std::string& element);

    static bool IsLetter(char c);
    static bool IsDigit(char c);
    static bool IsDigitOrLetter(char c);
    // Every character a digit; the empty text counts as a number.
    static bool IsNumber(const std::string& text);
    static std::string ToLowerCase(std::string text);
    // One word from a stream: keyword, number of digits or variable.
    static Token ParseKeyword(std::istream& in);

    void PrintTokenVector() const;
    static void PrintTokenList(const std::vector<Token>& list);

    std::string expression;
    std::vector<Token> tokens;
    std::vector<Token> resolved;
    // Consumed from the front by the parse (reducedNext is the front).
    std::vector<Token> reduced;
    Programs::ProgramMemory* memory = nullptr;

private:
    void CheckSyntax() const;
    void ResolveChannel(const std::string& name, size_t prefixLength, int max, const char* label,
                        const bool* flags, std::vector<Token>& out);
    bool AtEnd() const { return reducedNext >= reduced.size(); }

    size_t reducedNext = 0;
    int nesting = 0;
};

} // namespace BooleanLogicParser
