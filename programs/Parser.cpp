/*
 * Turns a condition such as "din1 and x > 5" into tokens and evaluates it to true or false.
 * SetExpression has to run first; it lower-cases the text, fills tokens and checks their order.
 * Evaluate then works through two further lists: resolved, where variables have become numbers or
 * truth values, and reduced, where comparisons have been folded into truth values. Parse and
 * ParseBoolean call each other over reduced and share the cursor reducedNext. Evaluation leaves
 * tokens untouched, so one expression can be evaluated again and again against new states. Errors
 * leave as exceptions.
 */
#include "programs/Parser.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "foundation/LogSingleton.h"
#include "programs/ProgramMemory.h"

namespace BooleanLogicParser {

namespace {

// The minus sign belongs to words because conditions have no subtraction: "-5" is one number,
// "#parts-good" one name, and "a-b" a single name as well. Only lower-case letters count, so the
// text must be lower-cased before it is split.
bool IsWordStart(char c)
{
    return Parser::IsDigitOrLetter(c) || c == '#' || c == '-' || c == '_';
}

bool IsWordChar(char c)
{
    return IsWordStart(c) || c == '.';
}

bool HasLetter(const std::string& word)
{
    for (char c : word) {
        if (Parser::IsLetter(c))
            return true;
    }
    return false;
}

bool KeywordToken(const std::string& word, Token& out)
{
    if (word == "true")
        out = Token(TokenTypes::TRUE);
    else if (word == "false")
        out = Token(TokenTypes::FALSE);
    else if (word == "and")
        out = Token(TokenTypes::AND);
    else if (word == "or")
        out = Token(TokenTypes::OR);
    else
        return false;
    return true;
}

// The longest valid leading decimal part of a word without letters; 0 when there is none.
// Locale-independent. A value too large for a float is refused; one too small becomes 0.
Token NumberToken(const std::string& word)
{
    double value = 0.0;
    const char* const begin = word.data();
    // The fixed format knows no exponent, and parsing stops at the first character that does not
    // fit, so "1.2.3" gives 1.2 and "5-3" gives 5.
    const auto result = std::from_chars(begin, begin + word.size(), value, std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range) {
        // Without an exponent only a significant digit before the point can overflow.
        bool overflow = false;
        // Looks at the digits before the point: a one followed by 400 zeros has a nonzero digit
        // there and is an overflow, while "0." followed by 400 zeros and a one has none and
        // becomes 0.
        for (const char* c = begin; c != result.ptr && *c != '.'; ++c)
            overflow = overflow || (*c >= '1' && *c <= '9');
        if (!overflow)
            return Token(TokenTypes::NUMBER, 0.0f);
    }
    // The value is tested against the float range while it is still a double, because converting a
    // double beyond that range to float is undefined.
    if (result.ec == std::errc::result_out_of_range || !std::isfinite(value) ||
        std::fabs(value) > static_cast<double>(FLT_MAX)) {
        LogSingleton::instance().addFormat("BooleanParser: Number out of range in condition: %.60s", word.c_str());
        throw std::invalid_argument("BooleanParser: Number out of range!");
    }
    // Words without any leading number, such as "-" or "#5", count as 0.
    if (result.ec != std::errc())
        value = 0.0;
    return Token(TokenTypes::NUMBER, static_cast<float>(value));
}

// Keyword, number or variable of one complete word.
Token WordToken(const std::string& word)
{
    // Keywords are tested first because they contain letters and would otherwise pass as variable
    // names. One letter anywhere makes a variable, so "1e5" is a name and not a number.
    Token keyword;
    if (KeywordToken(word, keyword))
        return keyword;
    if (HasLetter(word))
        return Token(TokenTypes::VARIABLE, word);
    return NumberToken(word);
}

bool IsOneOf(TokenTypes t, std::initializer_list<TokenTypes> set)
{
    for (TokenTypes s : set) {
        if (t == s)
            return true;
    }
    return false;
}

// Both operands are floats and equality is exact. A literal 0.1 and a variable holding the double
// 0.1 still compare equal, because both were narrowed from the same double.
bool Compare(TokenTypes op, float a, float b)
{
    switch (op) {
    case TokenTypes::Equal: return a == b;
    case TokenTypes::Bigger: return a > b;
    case TokenTypes::Smaller: return a < b;
    case TokenTypes::BiggerEqual: return a >= b;
    case TokenTypes::SmallerEqual: return a <= b;
    default: return false;
    }
}

// Counts nesting of Parse calls and undoes it on every way out.
class NestingGuard {
public:
    NestingGuard(int& nesting, int max) : nesting_(nesting)
    {
        // The outermost Parse counts as one level, so with a limit of 200 the condition may open
        // 199 parentheses inside each other and the 200th is refused. The count is taken back by
        // hand before the throw because the destructor does not run for an object whose
        // constructor throws.
        if (++nesting_ > max) {
            --nesting_;
            throw std::invalid_argument("BooleanParser: Condition nested too deeply!");
        }
    }
    ~NestingGuard() { --nesting_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& nesting_;
};

} // namespace

// ---- character and word tests ----

bool Parser::IsLetter(char c)
{
    return c >= 'a' && c <= 'z';
}

bool Parser::IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool Parser::IsDigitOrLetter(char c)
{
    return IsLetter(c) || IsDigit(c);
}

bool Parser::IsNumber(const std::string& text)
{
    for (char c : text) {
        if (!IsDigit(c))
            return false;
    }
    return true;
}

std::string Parser::ToLowerCase(std::string text)
{
    return Programs::ToLowerCase(text);
}

// Reads from a stream without lower-casing, so an upper-case letter ends the word. Only words made
// wholly of digits become numbers here; "1.5" comes back as a variable, unlike in WordToken. When
// no word character follows the blanks, the result is a variable with an empty name.
Token Parser::ParseKeyword(std::istream& in)
{
    in >> std::ws;
    std::string word;
    char c;
    while (in.get(c)) {
        if (!IsWordChar(c) || (word.empty() && c == '.')) {
            // The character that ended the word goes back, so the next read from the stream starts
            // with it.
            in.unget();
            break;
        }
        word += c;
    }
    Token keyword;
    if (KeywordToken(word, keyword))
        return keyword;
    if (!word.empty() && IsNumber(word))
        return NumberToken(word);
    return Token(TokenTypes::VARIABLE, word);
}

// ---- tokens and syntax ----

void Parser::SetExpression(std::string text)
{
    // The results of the previous expression go first: Tokenize appends to tokens, and Parse would
    // otherwise find old entries in reduced.
    tokens.clear();
    resolved.clear();
    reduced.clear();
    reducedNext = 0;
    expression = ToLowerCase(std::move(text));
    Tokenize();
    CheckSyntax();
}

int Parser::Tokenize()
{
    const std::string& e = expression;
    const size_t n = e.size();
    int count = 0;
    size_t i = 0;
    while (i < n) {
        const char c = e[i];
        TokenTypes type = TokenTypes::UNDEFINED;
        switch (c) {
        case '!': type = TokenTypes::NEGATION; break;
        case '(': type = TokenTypes::OpenParenthesis; break;
        case ')': type = TokenTypes::ClosedParenthesis; break;
        case '=': type = TokenTypes::Equal; break;
        case '>':
            // The second character is consumed only when it follows directly, so ">=" is one token
            // while "> =" gives two.
            if (i + 1 < n && e[i + 1] == '=') {
                type = TokenTypes::BiggerEqual;
                ++i;
            } else {
                type = TokenTypes::Bigger;
            }
            break;
        case '<':
            if (i + 1 < n && e[i + 1] == '=') {
                type = TokenTypes::SmallerEqual;
                ++i;
            } else {
                type = TokenTypes::Smaller;
            }
            break;
        default: break;
        }
        if (type != TokenTypes::UNDEFINED) {
            tokens.emplace_back(type);
            ++count;
            ++i;
            continue;
        }
        if (IsWordStart(c)) {
            size_t j = i;
            // The word runs as far as possible, dots included, so "pos.x" stays one token and is
            // split only in EvaluateVariables.
            while (j < n && IsWordChar(e[j]))
                ++j;
            tokens.push_back(WordToken(e.substr(i, j - i)));
            ++count;
            i = j;
            continue;
        }
        ++i;  // blanks and every other character are skipped
    }
    return count;
}

// Judges each token by its predecessor alone, then counts parentheses. Whatever needs a look ahead
// is left to the evaluation: "true and" passes here and fails in Parse, where the right operand is
// missing.
void Parser::CheckSyntax() const
{
    const auto syntaxError = [] { return std::invalid_argument("BooleanParser: Syntax Error!"); };
    for (size_t i = 0; i < tokens.size(); ++i) {
        const TokenTypes t = tokens[i].type;
        const bool first = i == 0;
        const TokenTypes prev = first ? TokenTypes::UNDEFINED : tokens[i - 1].type;
        if (IsOperatorToken(t)) {
            if (first || IsOneOf(prev, {TokenTypes::AND, TokenTypes::OR, TokenTypes::OpenParenthesis,
                                        TokenTypes::NEGATION}) ||
                IsComparaterToken(prev))
                throw syntaxError();
        } else if (IsComparaterToken(t)) {
            // A comparison sign at the very start passes this test. It finds no left number to
            // fold with, stays in the list and is refused by Evaluate.
            if (!first && (IsOneOf(prev, {TokenTypes::AND, TokenTypes::OR, TokenTypes::OpenParenthesis,
                                          TokenTypes::NEGATION, TokenTypes::ClosedParenthesis}) ||
                           IsComparaterToken(prev)))
                throw syntaxError();
        } else if (t == TokenTypes::OpenParenthesis) {
            if (!first && (IsOneOf(prev, {TokenTypes::TRUE, TokenTypes::FALSE, TokenTypes::NUMBER,
                                          TokenTypes::VARIABLE, TokenTypes::ClosedParenthesis}) ||
                           IsComparaterToken(prev)))
                throw syntaxError();
        }
    }
    int open = 0;
    for (const Token& token : tokens) {
        if (token.type == TokenTypes::OpenParenthesis) {
            ++open;
        } else if (token.type == TokenTypes::ClosedParenthesis) {
            // Testing on the way, not just the total at the end, is what refuses ")(", whose
            // counts balance.
            if (open == 0)
                throw std::invalid_argument("BooleanParser: Missing (!");
            --open;
        }
    }
    if (open > 0)
        throw std::invalid_argument("BooleanParser: Missing )!");
}

// ---- evaluation ----

bool Parser::Evaluate(Programs::ProgramMemory* programMemory, const DataTypes::RobotState& state)
{
    // The order is fixed: comparisons fold only between numbers, so the variables must have been
    // replaced by their values before.
    EvaluateVariables(programMemory, state);
    EvaluateComparisons();
    // Parse understands truth values, negation, AND, OR and parentheses only. A number or
    // comparison sign still present was never part of a complete comparison, as in the condition
    // "5" or in "1 < 2 < 3", which folds to TRUE < 3.
    for (const Token& token : reduced) {
        if (!IsOneOf(token.type, {TokenTypes::TRUE, TokenTypes::FALSE, TokenTypes::NEGATION, TokenTypes::AND,
                                  TokenTypes::OR, TokenTypes::OpenParenthesis, TokenTypes::ClosedParenthesis})) {
            LogSingleton::instance().add("ERROR: BooleanParser - Invalid Condition, Comparison not solved!");
            throw std::invalid_argument("BooleanParser: Invalid Condition, Comparison not solved!");
        }
    }
    reducedNext = 0;
    nesting = 0;
    return Parse();
}

void Parser::ResolveChannel(const std::string& name, size_t prefixLength, int max, const char* label,
                            const bool* flags, std::vector<Token>& out)
{
    // Leading zeros name the same channel; a run too long for an int is out of range as well.
    size_t start = prefixLength;
    // For "din007" start moves from 3 to 5 and leaves "7". The last character is always kept, so
    // "din0" still yields "0" and reaches the test against 1.
    while (start + 1 < name.size() && name[start] == '0')
        ++start;
    const std::string digits = name.substr(start);
    char text[64];
    // Nine digits reach at most 999999999, which fits a 32-bit int, so std::stoi below cannot
    // overflow.
    if (digits.size() > 9) {
        std::snprintf(text, sizeof text, "invalid %s number in condition (%s > %d)", label, digits.c_str(), max);
        LogSingleton::instance().addError(text);
        throw std::runtime_error(text);
    }
    const int number = std::stoi(digits);
    if (number > max) {
        std::snprintf(text, sizeof text, "invalid %s number in condition (%d > %d)", label, number, max);
        LogSingleton::instance().addError(text);
        throw std::runtime_error(text);
    }
    if (number < 1) {
        // Inputs and signals count from 1; 0 names none of them.
        std::snprintf(text, sizeof text, "invalid %s number in condition (%d < %d)", label, number, 1);
        LogSingleton::instance().addError(text);
        throw std::runtime_error(text);
    }
    // Channels count from 1 and the array from 0: "din7" reads flags[6].
    out.emplace_back(flags[number - 1] ? TokenTypes::TRUE : TokenTypes::FALSE);
}

void Parser::EvaluateVariables(Programs::ProgramMemory* programMemory, const DataTypes::RobotState& state)
{
    // Kept in the member because the lookups below reach the memory through it.
    memory = programMemory;
    resolved.clear();
    resolved.reserve(tokens.size());
    for (const Token& token : tokens) {
        if (token.type != TokenTypes::VARIABLE) {
            resolved.push_back(token);
            continue;
        }
        const std::string& name = token.name;
        // A name is a channel only when nothing but digits follows the prefix. "din" alone,
        // "dinner" and "din1.x" are looked up in the program memory instead. The length test is
        // needed because IsNumber accepts an empty text.
        if (name.size() > 3 && name.compare(0, 3, "din") == 0 && IsNumber(name.substr(3))) {
            ResolveChannel(name, 3, DataTypes::RobotState::maxIOs, "DIn", state.digitalInputs, resolved);
        } else if (name.size() > 4 && name.compare(0, 4, "gsig") == 0 && IsNumber(name.substr(4))) {
            ResolveChannel(name, 4, DataTypes::RobotState::maxSignals, "GSig", state.globalSignals, resolved);
        } else {
            // The first dot separates variable and element: "pos.x" asks for element "x" of "pos",
            // and "pos.x.y" asks for element "x.y", which is refused.
            const size_t dot = name.find('.');
            const float value = dot == std::string::npos
                                    ? GetVariableNumberValue(name)
                                    : GetVariablePositionElement(name.substr(0, dot), name.substr(dot + 1));
            resolved.emplace_back(TokenTypes::NUMBER, value);
        }
    }
}

void Parser::EvaluateComparisons()
{
    reduced.clear();
    reduced.reserve(resolved.size());
    reducedNext = 0;
    const size_t n = resolved.size();
    size_t i = 0;
    while (i < n) {
        // Fewer than three tokens cannot hold a comparison, so the rest is copied as it is.
        if (n - i < 3) {
            reduced.insert(reduced.end(), resolved.begin() + static_cast<long>(i), resolved.end());
            break;
        }
        const Token& left = resolved[i];
        const Token& op = resolved[i + 1];
        const Token& right = resolved[i + 2];
        // A window of three tokens slides over the list. With din1 on and x at 7, "din1 and x > 5"
        // arrives as TRUE AND 7 > 5; TRUE and AND are copied one by one, then 7 > 5 is replaced by
        // TRUE and the window jumps three tokens. Truth values are not compared, so "true = true"
        // stays unfolded.
        if (left.type == TokenTypes::NUMBER && IsComparaterToken(op.type) && right.type == TokenTypes::NUMBER) {
            reduced.emplace_back(Compare(op.type, left.value, right.value) ? TokenTypes::TRUE : TokenTypes::FALSE);
            i += 3;
        } else {
            reduced.push_back(left);
            ++i;
        }
    }
}

bool Parser::Parse()
{
    if (AtEnd())
        throw std::invalid_argument("BooleanLogicParser: empty expression!");
    NestingGuard guard(nesting, maxNesting);
    int negations = 0;
    // Only the parity matters: two signs cancel out. They bind to the next operand alone, so at
    // the start of a condition "!a or b" means (!a) or b.
    while (!AtEnd() && reduced[reducedNext].type == TokenTypes::NEGATION) {
        ++negations;
        ++reducedNext;
    }
    if (negations > 0 && AtEnd())
        throw std::invalid_argument("BooleanParser: Missing expression after negation!");
    bool value = ParseBoolean();
    if (negations % 2 == 1)
        value = !value;
    // AND and OR have equal rank and are applied strictly from left to right: "true or false and
    // false" is (true or false) and false, hence false. Conditions that need another grouping must
    // use parentheses. The loop ends at a closing parenthesis, which the calling ParseBoolean
    // consumes.
    while (!AtEnd() && IsOperatorToken(reduced[reducedNext].type)) {
        const TokenTypes op = reduced[reducedNext].type;
        ++reducedNext;
        if (AtEnd())
            throw std::invalid_argument("BooleanParser: Missing expression after operand!");
        // The call also moves reducedNext past the operand. Skipping it when the left side already
        // decides the result would leave those tokens unread.
        const bool right = ParseBoolean();  // both sides are always evaluated
        value = op == TokenTypes::AND ? (value && right) : (value || right);
    }
    return value;
}

bool Parser::ParseBoolean()
{
    if (AtEnd())
        throw std::invalid_argument("BooleanParser: Missing operand!");
    switch (reduced[reducedNext].type) {
    case TokenTypes::TRUE: ++reducedNext; return true;
    case TokenTypes::FALSE: ++reducedNext; return false;
    case TokenTypes::OpenParenthesis: {
        ++reducedNext;
        const bool value = Parse();
        if (AtEnd() || reduced[reducedNext].type != TokenTypes::ClosedParenthesis)
            throw std::invalid_argument("BooleanParser: Expecting closing parenthesis!");
        ++reducedNext;
        return value;
    }
    case TokenTypes::ClosedParenthesis:
        throw std::invalid_argument("BooleanParser: Unexpected closing parenthesis!");
    // In "a and !b or c" the nested Parse reads (!b) or c, so the whole is a and ((!b) or c). With
    // a false, b and c true the result is false, where plain left-to-right reading would give
    // true.
    case TokenTypes::NEGATION:
        // The negated operand takes every AND and OR chained after it along.
        return Parse();
    default: throw std::invalid_argument("BooleanParser: Unexpected token!");
    }
}

// ---- memory access ----

void Parser::GetVariableFromProgramMemory(const std::string& name, Programs::MemoryPosition* out)
{
    if (memory == nullptr) {
        LogSingleton::instance().add("BooleanParser: Memory not initialized!");
        throw std::runtime_error("BooleanParser: Memory not initialized");
    }
    if (!memory->HasVariable(name)) {
        char text[512];
        std::snprintf(text, sizeof text, "BooleanParser: Could not find variable \"%s\"!", name.c_str());
        LogSingleton::instance().add(text);
        throw std::invalid_argument(text);
    }
    *out = memory->GetVariable(name);
}

float Parser::GetVariableNumberValue(const std::string& name)
{
    Programs::MemoryPosition variable;
    GetVariableFromProgramMemory(name, &variable);
    if (variable.type != Programs::MemoryPosition::typeNumber) {
        LogSingleton::instance().addFormat("Memory: Variable %s is not a number variable!", name.c_str());
        // This is a plain text and not a std::exception, so callers need a separate catch clause
        // for const char*.
        throw "GetFromMemory: wrong var type";
    }
    return Programs::ToSingle(variable.value);
}

float Parser::GetVariablePositionElement(const std::string& name, const std::string& element)
{
    Programs::MemoryPosition variable;
    GetVariableFromProgramMemory(name, &variable);
    if (variable.type != Programs::MemoryPosition::typePosition) {
        LogSingleton::instance().addFormat("Memory: Variable %s is not a position variable!", name.c_str());
        throw "GetFromMemory: wrong var type";
    }
    const std::string e = ToLowerCase(element);
    const DataTypes::RobotState& s = variable.state;
    // The translation is the fourth column of the pose matrix.
    if (e == "x")
        return s.pose(0, 3);
    if (e == "y")
        return s.pose(1, 3);
    if (e == "z")
        return s.pose(2, 3);
    if (e == "a")
        return s.angleA;
    if (e == "b")
        return s.angleB;
    if (e == "c")
        return s.angleC;
    // The length separates the angle "a" from the joints "a1" to "a6", which are entries 0 to 5.
    if (e.size() == 2 && e[0] == 'a' && e[1] >= '1' && e[1] <= '6')
        return s.jointSetpoints[e[1] - '1'];
    // The external axes follow the six joints: "e2" is entry 7.
    if (e.size() == 2 && e[0] == 'e' && e[1] >= '1' && e[1] <= '3')
        return s.jointSetpoints[6 + (e[1] - '1')];
    LogSingleton::instance().addFormat("Memory: wrong element access: %s", e.c_str());
    throw "GetFromMemory: wrong element access";
}

// ---- diagnostics ----

void Parser::PrintTokenVector() const
{
    std::cout << "TokenVector:" << '\n';
    for (const Token& token : tokens)
        std::cout << token.toString() << '\n';
    std::cout.flush();
}

void Parser::PrintTokenList(const std::vector<Token>& list)
{
    std::cout << "TokenList Size " << list.size() << '\n';
    for (const Token& token : list)
        std::cout << token.toString() << '\n';
    std::cout.flush();
}

} // namespace BooleanLogicParser
