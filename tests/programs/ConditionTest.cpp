// Condition language: tokens, syntax check, resolution against state and variables, parse, errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "programs/BooleanLogicParserFrontend.h"
#include "programs/ProgramMemory.h"
#include "support/LogCapture.h"

using BooleanLogicParser::Parser;
using BooleanLogicParser::Token;
using BooleanLogicParser::TokenTypes;

namespace {

// Records the stage as well as the type. Both SetExpression and GetCurrentResult throw
// std::invalid_argument, so the type alone would not tell a syntax error from a failed evaluation.
enum class Failure {
    None,
    Syntax,         // std::invalid_argument from SetExpression
    InvalidArg,     // std::invalid_argument from GetCurrentResult
    Runtime,        // std::runtime_error from GetCurrentResult
    Text,           // a character-string text from GetCurrentResult
};

// value has a meaning only when failure is None; after any failure it keeps its initial false.
struct Outcome {
    Failure failure = Failure::None;
    std::string message;
    bool value = false;
};

// Conditions run here against a fixed robot state and memory. The tables below rely on the exact
// values set in the constructor, so changing one of them changes expected results.
class ConditionTest : public ::testing::Test {
protected:
    ConditionTest()
    {
        // Channel numbers start at 1 and array indices at 0: din1 is index 0, and din64 is index
        // 63, the last valid input. The global signals follow the same rule up to gsig100 at index
        // 99.
        state.digitalInputs[0] = true;    // din1
        state.digitalInputs[63] = true;   // din64
        state.globalSignals[2] = true;    // gsig3
        state.globalSignals[99] = true;   // gsig100

        memory.SetVariable(Programs::MemoryPosition("var1", 7.0, false), Programs::StoreContentType::Number);
        // 1e300 is far beyond the float range, yet the comparison with 1000000 must still come out
        // as larger.
        memory.SetVariable(Programs::MemoryPosition("big", 1e300, false), Programs::StoreContentType::Number);

        DataTypes::RobotState p;
        p.angleA = 45.0f;
        p.angleB = 5.0f;
        p.angleC = -90.0f;
        // The matrix is computed from the angles once all three are set, and the translation is
        // entered after that. The position then has matching angles and rotation.
        p.UpdateMatrixFromABC();
        p.pose.SetTranslation(10.0f, 20.0f, 30.0f);
        for (int i = 0; i < 9; ++i)
            p.jointSetpoints[i] = static_cast<float>(i + 1);
        // Stored under a capital letter but read as both "p1.x" and "P1.Y", so the table also
        // covers the case-insensitive names. The joint values are index plus one: a1 is 1, a6 is
        // 6, e1 is 7, e3 is 9.
        memory.SetVariable(Programs::MemoryPosition("P1", p, false), Programs::StoreContentType::Unchanged);

        // The leading "#" is part of the variable name here, whereas a "#" standing alone reads as
        // the number 0.
        DataTypes::RobotState commanded;
        commanded.pose.SetTranslation(0.0f, 0.0f, 150.0f);
        memory.SetVariable(Programs::MemoryPosition("#position", commanded, false),
                           Programs::StoreContentType::Unchanged);
    }

    // Runs one condition through both stages and reports which stage failed and how. mem may be
    // null, which one test uses. An exception of any type not listed here leaves the function and
    // fails the test.
    Outcome Run(const std::string& text, Programs::ProgramMemory* mem)
    {
        Outcome out;
        // A new frontend for each call keeps tokens of an earlier condition out of the result.
        BooleanLogicParserFrontend frontend;
        try {
            frontend.SetExpression(text);
        } catch (const std::invalid_argument& e) {
            out.failure = Failure::Syntax;
            out.message = e.what();
            // Returning here keeps a rejected text from being evaluated, so Syntax cannot be
            // overwritten by a later failure.
            return out;
        }
        try {
            out.value = frontend.GetCurrentResult(mem, &state);
        } catch (const std::invalid_argument& e) {
            out.failure = Failure::InvalidArg;
            out.message = e.what();
        } catch (const std::runtime_error& e) {
            out.failure = Failure::Runtime;
            out.message = e.what();
        } catch (const char* e) {
            // Variables of the wrong kind and unknown elements are reported by throwing a bare
            // text. Handlers for std::exception do not catch it, so code that evaluates conditions
            // needs a handler of its own for it.
            out.failure = Failure::Text;
            out.message = e;
        }
        return out;
    }
    Outcome Run(const std::string& text) { return Run(text, &memory); }

    TestSupport::LogCapture log;
    Programs::ProgramMemory memory;
    DataTypes::RobotState state;
};

struct ValueCase {
    const char* text;
    bool expected;
};

TEST_F(ConditionTest, EvaluatesInputsSignalsVariablesAndOperators)
{
    // "true or false and false" is worked out as (true or false) and false, giving false; with the
    // usual precedence it would be true. "false and !false or true" becomes false and (!false or
    // true), again false, where strict left to right would give true. The negation itself covers
    // just its operand: "!false and false" is (!false) and false, hence false.
    const ValueCase cases[] = {
        {"din1", true},
        {"din2", false},
        {"DIN1 And !din2", true},
        {"din001", true},
        {"din64", true},
        {"gsig3", true},
        {"gsig4", false},
        {"gsig100", true},
        // "&" and "|" are skipped: the first operand stands alone, the rest is left over.
        {"din1 && din2", true},
        {"din2 && din1", false},
        {"5>3", true},
        {"1 = 1.0", true},
        {"-1 < 0", true},
        {"-2.5 < -2", true},
        {"1.2.3 = 1.2", true},
        {"# = 0", true},
        {"var1 > 5", true},
        {"VAR1 >= 7", true},
        {"var1 = 7", true},
        {"var1 < 7", false},
        {"var1 <= 6.9", false},
        {"big > 1000000", true},
        {"#position.z > 100", true},
        {"p1.x = 10", true},
        {"P1.Y = 20", true},
        {"p1.z = 30", true},
        {"p1.a = 45", true},
        {"p1.b = 5", true},
        {"p1.c = -90", true},
        {"p1.a1 = 1", true},
        {"p1.a6 = 6", true},
        {"p1.e1 = 7", true},
        {"p1.e3 = 9", true},
        {"din1 and (var1 > 5 or gsig4)", true},
        {"din2 or (var1 < 5 or gsig4)", false},
        // AND and OR have equal precedence, left to right.
        {"true or false and false", false},
        // A negated operand takes the chain after it along.
        {"false and !false or true", false},
        {"!false and false", false},
        {"!!true", true},
        {"!(false or false)", true},
        {"true false", true},
        {"false true", false},
    };
    for (const ValueCase& c : cases) {
        const Outcome out = Run(c.text);
        // The failure is checked besides the value, because a failed run also leaves false and
        // would pass unnoticed where false is expected.
        EXPECT_EQ(out.failure, Failure::None) << c.text << ": " << out.message;
        EXPECT_EQ(out.value, c.expected) << c.text;
    }
}

// The texts are std::string and not plain pointers because one condition is assembled at run time
// from 40 zeros.
struct ErrorCase {
    std::string text;
    Failure failure;
    std::string message;
};

TEST_F(ConditionTest, ReportsEachKindOfErrorWithItsText)
{
    const std::string syntax = "BooleanParser: Syntax Error!";
    const std::string unsolved = "BooleanParser: Invalid Condition, Comparison not solved!";
    const std::string wrongType = "GetFromMemory: wrong var type";
    const std::string wrongElement = "GetFromMemory: wrong element access";
    // The failure kind shows when an error surfaces. "true or or false" is refused by
    // SetExpression, but "true and" gets through it and fails only on evaluation. 1 followed by 40
    // zeros is 1e40, above the float limit. 4294967297 is 2 to the power 32 plus 1, so a 32-bit
    // number would wrap to 1 and read din1; the run of twenty nines does not even fit 64 bits and
    // is still printed in full.
    const ErrorCase cases[] = {
        {"x == 5", Failure::Syntax, syntax},
        {"x != 5", Failure::Syntax, syntax},
        {"x<>5", Failure::Syntax, syntax},
        {"and true", Failure::Syntax, syntax},
        {"true or or false", Failure::Syntax, syntax},
        {"din1 (true)", Failure::Syntax, syntax},
        {"5 > (3)", Failure::Syntax, syntax},
        {"(true", Failure::Syntax, "BooleanParser: Missing )!"},
        {"true)", Failure::Syntax, "BooleanParser: Missing (!"},
        {"1" + std::string(40, '0') + " > 1", Failure::Syntax, "BooleanParser: Number out of range!"},
        {"()", Failure::InvalidArg, "BooleanParser: Unexpected closing parenthesis!"},
        {"", Failure::InvalidArg, "BooleanLogicParser: empty expression!"},
        {"   ", Failure::InvalidArg, "BooleanLogicParser: empty expression!"},
        {"true and", Failure::InvalidArg, "BooleanParser: Missing expression after operand!"},
        {"true and !", Failure::InvalidArg, "BooleanParser: Missing expression after negation!"},
        {"(true false)", Failure::InvalidArg, "BooleanParser: Expecting closing parenthesis!"},
        {"var1", Failure::InvalidArg, unsolved},
        {"5", Failure::InvalidArg, unsolved},
        {"din1 = 1", Failure::InvalidArg, unsolved},
        {"5 > 3 > 1", Failure::InvalidArg, unsolved},
        {"notdefined > 1", Failure::InvalidArg, "BooleanParser: Could not find variable \"notdefined\"!"},
        {"din > 1", Failure::InvalidArg, "BooleanParser: Could not find variable \"din\"!"},
        {"gsig > 1", Failure::InvalidArg, "BooleanParser: Could not find variable \"gsig\"!"},
        {"din1a > 1", Failure::InvalidArg, "BooleanParser: Could not find variable \"din1a\"!"},
        {"dinner > 1", Failure::InvalidArg, "BooleanParser: Could not find variable \"dinner\"!"},
        {"din1.x > 1", Failure::InvalidArg, "BooleanParser: Could not find variable \"din1\"!"},
        // every variable is resolved before parsing, even where "or" would not need it
        {"true or missing > 1", Failure::InvalidArg, "BooleanParser: Could not find variable \"missing\"!"},
        {"din65", Failure::Runtime, "invalid DIn number in condition (65 > 64)"},
        {"gsig101", Failure::Runtime, "invalid GSig number in condition (101 > 100)"},
        {"din0", Failure::Runtime, "invalid DIn number in condition (0 < 1)"},
        {"din000", Failure::Runtime, "invalid DIn number in condition (0 < 1)"},
        {"gsig0", Failure::Runtime, "invalid GSig number in condition (0 < 1)"},
        // runs that would wrap a 32-bit number onto a valid channel
        {"din4294967297", Failure::Runtime, "invalid DIn number in condition (4294967297 > 64)"},
        {"gsig99999999999999999999", Failure::Runtime,
         "invalid GSig number in condition (99999999999999999999 > 100)"},
        {"p1 > 1", Failure::Text, wrongType},
        {"var1.x > 1", Failure::Text, wrongType},
        {"p1.q > 1", Failure::Text, wrongElement},
        {"p1.a7 > 1", Failure::Text, wrongElement},
        {"p1.e4 > 1", Failure::Text, wrongElement},
        {"p1.x.y > 1", Failure::Text, wrongElement},
    };
    for (const ErrorCase& c : cases) {
        const Outcome out = Run(c.text);
        EXPECT_EQ(out.failure, c.failure) << c.text << ": " << out.message;
        EXPECT_EQ(out.message, c.message) << c.text;
    }
}

TEST_F(ConditionTest, LogsErrorsAsTheirKindWants)
{
    // The order of these runs matters, since the error texts are compared as an ordered list.
    Run("din65");
    Run("gsig0");
    Run("p1 > 1");
    Run("var1.x > 1");
    Run("p1.q > 1");
    Run("var1");
    const auto errors = log.ErrorTexts();
    // Six runs fail, but only the two channel errors are logged at error level. The rest are in
    // the log at another level, even the one whose text begins with "ERROR:".
    EXPECT_EQ(errors, (std::vector<std::string>{"invalid DIn number in condition (65 > 64)",
                                                "invalid GSig number in condition (0 < 1)"}));
    EXPECT_TRUE(log.Contains("Memory: Variable p1 is not a number variable!"));
    EXPECT_TRUE(log.Contains("Memory: Variable var1 is not a position variable!"));
    EXPECT_TRUE(log.Contains("Memory: wrong element access: q"));
    EXPECT_TRUE(log.Contains("ERROR: BooleanParser - Invalid Condition, Comparison not solved!"));
}

TEST_F(ConditionTest, WithoutMemoryVariablesFailButInputsWork)
{
    // Inputs and signals come from the robot state, so a condition without variables needs no
    // memory. Only looking up a variable makes the null pointer matter.
    EXPECT_TRUE(Run("din1 and gsig3", nullptr).value);
    const Outcome out = Run("var1 > 1", nullptr);
    // As with commands, missing memory is a runtime_error, distinct from the invalid_argument for
    // an unknown variable.
    EXPECT_EQ(out.failure, Failure::Runtime);
    EXPECT_EQ(out.message, "BooleanParser: Memory not initialized");
    EXPECT_TRUE(log.Contains("BooleanParser: Memory not initialized!"));
}

TEST_F(ConditionTest, DeepNestingIsRefusedNotOverflowingTheStack)
{
    // Half the limit has to work, so the check cannot be so strict that it refuses reasonable
    // conditions.
    const int ok = Parser::maxNesting / 2;
    EXPECT_TRUE(Run(std::string(ok, '(') + "true" + std::string(ok, ')')).value);

    const int deep = 100000;
    const Outcome parens = Run(std::string(deep, '(') + "true" + std::string(deep, ')'));
    // The kind is InvalidArg and not Syntax: balanced parentheses pass the syntax check at any
    // depth tried here, and the limit takes effect when the tokens are parsed.
    EXPECT_EQ(parens.failure, Failure::InvalidArg);
    EXPECT_EQ(parens.message, "BooleanParser: Condition nested too deeply!");

    // No parentheses are needed to nest deeply. A negated operand takes the chain after it along,
    // so every " and !false" opens one more level inside the one before.
    std::string chain = "true";
    for (int i = 0; i < deep; ++i)
        chain += " and !false";
    const Outcome negations = Run(chain);
    EXPECT_EQ(negations.failure, Failure::InvalidArg);
    EXPECT_EQ(negations.message, "BooleanParser: Condition nested too deeply!");
}

TEST_F(ConditionTest, ParsedTokensServeRepeatedEvaluations)
{
    BooleanLogicParserFrontend frontend;
    // The text is set once and evaluated three times. At first din2 is false and 7 > 8 fails; then
    // din2 is switched on; then it is off again, but var1 is 9. Evaluation must therefore neither
    // use up the tokens nor keep values from an earlier call.
    frontend.SetExpression("din2 or var1 > 8");
    EXPECT_FALSE(frontend.GetCurrentResult(&memory, &state));
    state.digitalInputs[1] = true;
    EXPECT_TRUE(frontend.GetCurrentResult(&memory, &state));
    state.digitalInputs[1] = false;
    memory.SetVariableSingle("var1", 9.0, false);
    EXPECT_TRUE(frontend.GetCurrentResult(&memory, &state));
    EXPECT_EQ(frontend.expression, "din2 or var1 > 8");
    EXPECT_EQ(frontend.parser.expression, "din2 or var1 > 8");
}

// Writes tokens as one line of text so that a whole sequence can be compared at once. Numbers and
// variables are the only kinds shown with their content, as in "NUMBER=5 AND VARIABLE=p1.x".
std::string Describe(const std::vector<Token>& tokens)
{
    std::string text;
    for (const Token& t : tokens) {
        if (!text.empty())
            text += " ";
        text += BooleanLogicParser::TokenTypeName(t.type);
        if (t.type == TokenTypes::NUMBER) {
            char value[32];
            // %g drops trailing zeros, which is why the tables can say "=5" and "=-2.5". snprintf
            // keeps within the buffer whatever the number.
            std::snprintf(value, sizeof value, "=%g", static_cast<double>(t.value));
            text += value;
        } else if (t.type == TokenTypes::VARIABLE) {
            text += "=" + t.name;
        }
    }
    return text;
}

TEST(ConditionTokens, WordsNumbersAndOperators)
{
    struct Case {
        const char* text;
        const char* tokens;
    };
    // "==" yields two Equal tokens, which is why "x == 5" is a syntax error, and "=>" yields Equal
    // and Bigger. "--5" reads as 0 and "5-3" as 5, since there is no arithmetic. "1E5" is a
    // variable name, not a number in exponent form. The literal before "c" is split because the
    // hex escape would otherwise take the c as another digit.
    const Case cases[] = {
        {"-2.5", "NUMBER=-2.5"},
        {"1.2.3", "NUMBER=1.2"},
        {"# _ - --5 5-3", "NUMBER=0 NUMBER=0 NUMBER=0 NUMBER=0 NUMBER=5"},
        {".5", "NUMBER=5"},
        {"not 1E5 a-b P1.X", "VARIABLE=not VARIABLE=1e5 VARIABLE=a-b VARIABLE=p1.x"},
        {"a\tb\n&+*|\xc3\xa4" "c", "VARIABLE=a VARIABLE=b VARIABLE=c"},
        {"TRUE False AND or", "TRUE FALSE AND OR"},
        {"! ( ) = == >= <= > < =>",
         "NEGATION OpenParenthesis ClosedParenthesis Equal Equal Equal BiggerEqual SmallerEqual Bigger Smaller "
         "Equal Bigger"},
    };
    for (const Case& c : cases) {
        Parser parser;
        // The parser is used directly here, without the frontend, so the test lower-cases the text
        // itself before splitting it.
        parser.expression = Parser::ToLowerCase(c.text);
        const int count = parser.Tokenize();
        EXPECT_EQ(count, static_cast<int>(parser.tokens.size()));
        EXPECT_EQ(Describe(parser.tokens), c.tokens) << c.text;
    }

    // A decimal too small for a double is 0, as the standard conversion gives it, not an error.
    Parser tiny;
    // This is 1e-401, well below the smallest double of about 4.9e-324. Too small gives 0, while
    // too large is refused with "Number out of range!".
    tiny.expression = "0." + std::string(400, '0') + "1";
    tiny.Tokenize();
    EXPECT_EQ(Describe(tiny.tokens), "NUMBER=0");
}

TEST(ConditionTokens, ParseKeywordReadsOneWord)
{
    // The rules differ from Tokenize: words are separated by blanks only, and "-5" and "#" come
    // out as variables, where Tokenize reads "-2.5" and "#" as numbers.
    std::istringstream in("  true or 42 -5 # p1.x");
    std::string words;
    for (int i = 0; i < 6; ++i)
        words += (words.empty() ? "" : " ") + Describe({Parser::ParseKeyword(in)});
    EXPECT_EQ(words, "TRUE OR NUMBER=42 VARIABLE=-5 VARIABLE=# VARIABLE=p1.x");
}

TEST(ConditionTokens, DiagnosticText)
{
    EXPECT_EQ(Token().toString(), "Token UNDEFINED   ");
    EXPECT_EQ(Token().name, "na");
    // The value is shown with one decimal, so -2.54 appears as -2.5; the text is for diagnosis and
    // not for reading the number back.
    EXPECT_EQ(Token(TokenTypes::NUMBER, -2.54f).toString(), "Token NUMBER   Value: -2.5");
    EXPECT_EQ(Token(TokenTypes::VARIABLE, std::string("p1.x")).toString(), "Token VARIABLE   Name: p1.x");
    // The text before the name has 23 characters, which with 400 letters would make 423. It is cut
    // to 255, leaving 232 letters of the name.
    EXPECT_EQ(Token(TokenTypes::VARIABLE, std::string(400, 'v')).toString().size(), 255u);
}

TEST(ConditionTokens, KindTests)
{
    EXPECT_TRUE(BooleanLogicParser::IsOperatorToken(TokenTypes::AND));
    EXPECT_TRUE(BooleanLogicParser::IsOperatorToken(TokenTypes::OR));
    EXPECT_FALSE(BooleanLogicParser::IsOperatorToken(TokenTypes::NEGATION));
    // The five comparison kinds have the numeric values 10 to 14. A new kind placed before them in
    // the enum would shift these values and break this check.
    for (int t = 0; t <= 14; ++t)
        EXPECT_EQ(BooleanLogicParser::IsComparaterToken(static_cast<TokenTypes>(t)), t >= 10) << t;
    // A closing parenthesis counts as the start of a boolean value. It fits that "()" gets through
    // the syntax check and is refused only on evaluation.
    EXPECT_TRUE(BooleanLogicParser::IsBooleanValueToken(TokenTypes::ClosedParenthesis));
    EXPECT_FALSE(BooleanLogicParser::IsBooleanValueToken(TokenTypes::NUMBER));
    // An empty text passes because it holds no character that is not a digit. Whoever tests the
    // digits after "din" has to treat an empty run separately: "din" alone is looked up as a
    // variable.
    EXPECT_TRUE(Parser::IsNumber(""));
    EXPECT_FALSE(Parser::IsNumber("1a"));
}

} // namespace
