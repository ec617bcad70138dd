// Store and MathOperator statements, and the string splitter they use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "motion/IPO.h"
#include "programs/CommandMathFunction.h"
#include "programs/CommandStoreData.h"
#include "programs/ProgramMemory.h"
#include "programs/SplitString.h"
#include "programs/StatementDriver.h"
#include "support/LogCapture.h"
#include "support/StateAt.h"

using Programs::MemoryPosition;
using Programs::ProgramMemory;
using Programs::StoreContentType;
using TestSupport::ReadStatement;
using Kind = CommandMathFunction::OperandKind;

namespace {

// Builds a state whose joints simply count up from jointBase and have no kinematic relation to the
// pose. A test can therefore see which of the two a statement changed. With jointBase 70, joint 3
// is 73.
DataTypes::RobotState Position(float x, float y, float z, float a, float b, float c, float jointBase)
{
    DataTypes::RobotState s = TestSupport::StateAt(x, y, z, a, b, c);
    for (int i = 0; i < 9; ++i) {
        s.jointSetpoints[i] = jointBase + static_cast<float>(i);
    }
    return s;
}

// The variables every case starts from.
struct Bench {
    // Fills the memory before each test and, where a table changes variables, before each row.
    // Expected results in the tables are worked out from these numbers.
    Bench()
    {
        memory.SetVariableSingle("n", 1.0, true);
        memory.SetVariableSingle("m", 4.0, true);
        memory.SetVariableSingle("zero", 0.0, true);
        memory.SetVariableSingle("5", 100.0, true);    // a name that reads like a number
        memory.SetVariableSingle("inf", 7.0, true);    // a name that strtof would take for infinity
        // Unchanged stores pose and joints as given, without deriving one from the other: p has
        // joints 1 to 9 and q has 0 to 8.
        memory.SetVariable(MemoryPosition("p", Position(10, 20, 30, 1, 2, 3, 1), false), StoreContentType::Unchanged);
        memory.SetVariable(MemoryPosition("q", Position(1, 2, 3, 0.5f, 0.5f, 0.5f, 0), false),
                           StoreContentType::Unchanged);
    }

    // Reads a MathOperator element bound to this memory. The texts are put into the XML unescaped,
    // so operands must not contain quotes, ampersands or angle brackets.
    std::shared_ptr<CommandMathFunction> Math(const std::string& function, const std::string& first,
                                              const std::string& second)
    {
        auto math = ReadStatement<CommandMathFunction>("<MathOperator Nr=\"2\" Function=\"" + function +
                                                           "\" FirstOperand=\"" + first + "\" SecondOperand=\"" +
                                                           second + "\"/>",
                                                       &memory);
        EXPECT_TRUE(math->readOk);
        // A statement that succeeds returns its successor, so a 7 from Interpolate shows that it
        // ran through.
        math->successor = 7;
        return math;
    }

    // Returns a copy, so a value fetched before a statement runs can be compared with the memory
    // afterwards.
    MemoryPosition Var(const std::string& name) { return memory.GetVariable(name); }

    // Statements made by Math hold a plain pointer to this member and must not be run after the
    // Bench is gone.
    ProgramMemory memory;
    DataTypes::RobotState state;
};

class VariableStatementsTest : public ::testing::Test, public Bench {
protected:
    // Constructed after the Bench base, so storing the starting variables happens before the
    // capture exists.
    TestSupport::LogCapture log;
};

// ---- string splitter ----

struct SplitCase {
    // delimiters is a set of single characters, not one separator string: " ,;" splits at a blank,
    // a comma or a semicolon.
    const char* text;
    const char* delimiters;
    std::vector<std::string> parts;
};

TEST(SplitStringTest, RunsBetweenDelimitersWithoutEmptyParts)
{
    // Neighbouring, leading and trailing delimiters produce no empty parts, so "a..b." gives two
    // parts and "..." none. Without delimiters the whole text is one part.
    const SplitCase cases[] = {
        {"a..b.", ".", {"a", "b"}},
        {"p.x", ".", {"p", "x"}},
        {".x", ".", {"x"}},
        {"...", ".", {}},
        {"", ".", {}},
        {"plain", ".", {"plain"}},
        {" a ,b;c ", " ,;", {"a", "b", "c"}},
        {"abc", "", {"abc"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(SplitString(c.text, c.delimiters), c.parts) << "text '" << c.text << "'";
    }
}

// ---- Store ----

TEST_F(VariableStatementsTest, StoreNumberLowerCasesTheNameAndLogsItsLine)
{
    auto store = ReadStatement<CommandStoreData>(R"(<Store Nr="3" Type="number" Name="Speed" Value="12.5"/>)", &memory);
    ASSERT_TRUE(store->readOk);
    // The value is logged with six decimals and the name already in lower case, so folding happens
    // while reading.
    EXPECT_TRUE(log.Contains("   Nr. 3: Store number Variable: speed Value: 12.500000"));
    store->successor = 4;
    EXPECT_EQ(store->Interpolate(10, 100, &state), 4);
    EXPECT_EQ(memory.GetVariableType("speed"), MemoryPosition::typeNumber);
    EXPECT_DOUBLE_EQ(Var("speed").value, 12.5);

    // Text that is no number does not stop the statement: it runs and stores 0.
    auto bad = ReadStatement<CommandStoreData>(R"(<Store Type="number" Name="other" Value="fast"/>)", &memory);
    bad->Interpolate(10, 100, &state);
    EXPECT_DOUBLE_EQ(Var("other").value, 0.0);
}

TEST_F(VariableStatementsTest, StorePositionSetsPoseAnglesAndJointsWithoutRecomputing)
{
    state = Position(1, 2, 3, 0, 90, 0, 50);  // its rotation block must stay
    // A copy taken before the statement runs, to compare the rotation block with afterwards.
    const DataTypes::RobotState before = state;
    // Six numbers are enough for a position; the word behind them is ignored.
    auto store = ReadStatement<CommandStoreData>(
        R"(<Store Nr="1" Type="position" Name="P1" Value="100 0 200 0 90 0 trailing"/>)", &memory);
    ASSERT_TRUE(store->readOk);
    // No ValueJoints attribute was given, so all nine joints are logged, and later stored, as 0.
    EXPECT_TRUE(log.Contains("   Nr. 1: Store position Variable: p1 Value: X=100.0 Y=0.0 Z=200.0 A=0.0 B=90.0 "
                             "C=0.0 A1=0.0 A2=0.0 A3=0.0 A4=0.0 A5=0.0 A6=0.0 E1=0.0 E2=0.0 E3=0.0"));
    store->Interpolate(10, 100, &state);
    const MemoryPosition p1 = Var("p1");
    EXPECT_FLOAT_EQ(p1.state.pose(0, 3), 100.0f);
    EXPECT_FLOAT_EQ(p1.state.pose(1, 3), 0.0f);
    EXPECT_FLOAT_EQ(p1.state.pose(2, 3), 200.0f);
    EXPECT_FLOAT_EQ(p1.state.angleB, 90.0f);
    for (int i = 0; i < 9; ++i) {
        // The robot's own joints, 50 to 58, must not leak into the stored position.
        EXPECT_FLOAT_EQ(p1.state.jointSetpoints[i], 0.0f) << i;
    }
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Only the 3 by 3 block is compared, since column 3 holds the new translation.
            EXPECT_FLOAT_EQ(p1.state.pose(r, c), before.pose(r, c)) << r << "," << c;
        }
    }

    // The nine joint values are taken in order, so index 0 gets 9 and index 8 gets 1.
    auto withJoints = ReadStatement<CommandStoreData>(
        R"(<Store Type="position" Name="p2" Value="1 2 3 4 5 6" ValueJoints="9 8 7 6 5 4 3 2 1"/>)", &memory);
    withJoints->Interpolate(10, 100, &state);
    EXPECT_FLOAT_EQ(Var("p2").state.jointSetpoints[0], 9.0f);
    EXPECT_FLOAT_EQ(Var("p2").state.jointSetpoints[8], 1.0f);
}

TEST_F(VariableStatementsTest, StorePositionWithFewerThanSixNumbersTakesTheCurrentState)
{
    state = Position(11, 22, 33, 4, 5, 6, 70);
    // Three numbers do not make a position. Reading still succeeds, and the statement switches to
    // storing the robot state handed to Interpolate.
    auto store = ReadStatement<CommandStoreData>(R"(<Store Nr="2" Type="position" Name="here" Value="1 2 3"/>)",
                                                 &memory);
    ASSERT_TRUE(store->readOk);
    EXPECT_TRUE(store->useCurrentPosition);
    EXPECT_TRUE(log.Contains("   Nr. 2: Store position Variable: here Value: current position"));
    store->Interpolate(10, 100, &state);
    EXPECT_FLOAT_EQ(Var("here").state.pose(1, 3), 22.0f);
    // 70 + 3, the joint of the robot state, so the joints are taken along with the pose.
    EXPECT_FLOAT_EQ(Var("here").state.jointSetpoints[3], 73.0f);
}

TEST_F(VariableStatementsTest, StoreRefusesWrongTypesMissingAttributesAndNonFiniteValues)
{
    struct Case {
        const char* xml;
        const char* text;
        bool error;  // addError rather than add
    };
    // The type name is case-sensitive, so "Position" is refused. 1e99 is written as an ordinary
    // number but lies beyond the range of float, and so is refused like inf.
    const Case cases[] = {
        {R"(<Store Type="Position" Name="p" Value="1 2 3 4 5 6"/>)", "ERROR: could not read StoreData cmd, wrong type!",
         false},
        {R"(<Store Type="number"/>)", "Could not read CommandStoreData, incomplete arguments", true},
        {R"(<Store Name="x"/>)", "Could not read CommandStoreData, incomplete arguments", true},
        {R"(<Store Type="position" Name="p" Value="1 2 3 inf 5 6"/>)",
         "Error: could not read StoreData command: variable p has a value that is not a finite number", true},
        {R"(<Store Type="position" Name="p" Value="1 2 3 4 5 6" ValueJoints="0 0 0 1e99 0 0 0 0 0"/>)",
         "Error: could not read StoreData command: variable p has a value that is not a finite number", true},
    };
    for (const Case& c : cases) {
        // Emptied for each row, so that a message left by an earlier row cannot satisfy this one.
        log.Clear();
        auto store = ReadStatement<CommandStoreData>(c.xml, &memory);
        EXPECT_FALSE(store->readOk) << c.xml;
        const auto texts = c.error ? log.ErrorTexts() : log.Texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.text), texts.end()) << c.xml;
    }
}

// The statement never went through ReadXML and so has no valid type. Interpolate then logs an
// error, stores nothing and returns -2, the code that ends a program.
TEST_F(VariableStatementsTest, StoreOfAnUnreadTypeEndsTheProgram)
{
    CommandStoreData store;
    store.programMemory = &memory;
    store.variableName = "v";
    EXPECT_EQ(store.Interpolate(10, 100, &state), -2);
    EXPECT_TRUE(log.Contains("ERROR - StoreData: var type not correct!"));
    EXPECT_FALSE(memory.HasVariable("v"));
}

TEST_F(VariableStatementsTest, StoreWithoutMemoryIsAnErrorNotACrash)
{
    // Without the second argument ReadStatement leaves the memory pointer null. Reading does not
    // need it; running throws.
    auto store = ReadStatement<CommandStoreData>(R"(<Store Type="number" Name="v" Value="1"/>)");
    EXPECT_THROW(store->Interpolate(10, 100, &state), std::runtime_error);
    EXPECT_TRUE(log.Contains("ERROR in CMD: memory not initialized!"));
}

// ---- MathOperator: which operand is taken how ----

struct ClassifyCase {
    const char* operand;
    // Whether the text stands as second operand, the only place where a literal is allowed.
    bool second;
    Kind kind;
};

TEST_F(VariableStatementsTest, OperandClassification)
{
    // A second operand that begins with a number is a literal, even if a variable has that name.
    // "x1.5" begins with a letter, so its dot makes it an element reference. What is neither
    // literal, number variable nor element falls through to Position, whether or not it exists.
    // "nanny" matters because strtof would accept its first three letters as not-a-number.
    const ClassifyCase cases[] = {
        {"2.5", true, Kind::Literal},
        {"  -2abc", true, Kind::Literal},  // blanks before, anything after the number ignored
        {".5", true, Kind::Literal},
        {"+3", true, Kind::Literal},
        {"5", true, Kind::Literal},        // literal before the variable named 5
        {"5", false, Kind::Number},        // a first operand is never a literal
        {"n", true, Kind::Number},
        {"n", false, Kind::Number},
        {"inf", true, Kind::Number},       // a name, not infinity
        {"p.x", true, Kind::Element},
        {"p.x", false, Kind::Element},
        {"x1.5", true, Kind::Element},
        {"p", true, Kind::Position},
        {"p", false, Kind::Position},
        {"undefined", false, Kind::Position},  // fails later in GetVariable
        {"nanny", true, Kind::Position},
    };
    CommandMathFunction math;
    math.programMemory = &memory;
    for (const ClassifyCase& c : cases) {
        EXPECT_EQ(math.Classify(c.operand, c.second), c.kind) << c.operand << (c.second ? " second" : " first");
    }
}

// One calculation and the place to read its result from. Numbers and position elements are read
// back in different ways, so variable and element are kept apart.
struct ScalarCase {
    const char* function;
    const char* first;
    const char* second;
    const char* variable;  // what is read back
    const char* element;   // "" for a number variable
    float expected;        // NaN: expect not-a-number
};

TEST_F(VariableStatementsTest, ScalarResultsGoToTheFirstOperand)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Worked from the starting values: n - m is 1 - 4 = -3, m / 8 is 0.5, and 4 modulus -3 is 1.
    // p.e3 is joint index 8, so 1 + 8 = 9, times n = 1. Division by zero follows floating-point
    // rules: 1 / 0 is infinity, 0 / 0 is not a number.
    const ScalarCase cases[] = {
        {"ADD", "n", "2.5", "n", "", 3.5f},
        {"add", "n", "m", "n", "", 5.0f},
        {"subtract", "n", "m", "n", "", -3.0f},
        {"multiply", "n", "5", "n", "", 5.0f},     // the literal 5, not the variable 5 (100)
        {"set", "n", "inf", "n", "", 7.0f},        // the variable named inf
        {"set", "n", "P.X", "n", "", 10.0f},
        {"divide", "m", "8", "m", "", 0.5f},
        {"modulus", "m", "3", "m", "", 1.0f},
        {"modulus", "m", "-3", "m", "", 1.0f},     // sign of x
        {"divide", "n", "0", "n", "", inf},
        {"divide", "zero", "0", "zero", "", nan},
        {"modulus", "n", "0", "n", "", nan},
        {"add", "p.x", "10", "p", "x", 20.0f},
        {"set", "p.A1", "-4", "p", "a1", -4.0f},
        {"multiply", "p.e3", "n", "p", "e3", 9.0f},
        {"set", "p.c", "q.a", "p", "c", 0.5f},
    };
    for (const ScalarCase& c : cases) {
        Bench fresh;  // every row starts from the same variables
        auto math = fresh.Math(c.function, c.first, c.second);
        // The successor is returned for infinite and not-a-number results as well; they are stored
        // like any other.
        EXPECT_EQ(math->Interpolate(10, 100, &fresh.state), 7) << c.function << " " << c.first << " " << c.second;
        const float value = c.element[0] == '\0'
                                ? static_cast<float>(fresh.Var(c.variable).value)
                                : math->GetVariablePositionElement(c.variable, c.element);
        // Not-a-number never compares equal, not even to itself, so it needs a check of its own.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(value)) << c.function << " " << c.first << " " << c.second;
        } else {
            EXPECT_FLOAT_EQ(value, c.expected) << c.function << " " << c.first << " " << c.second;
        }
    }
}

TEST_F(VariableStatementsTest, ElementResultLeavesTheOtherRepresentation)
{
    // x goes from 10 to 20 while joint 0 keeps its 1. Pose and joints of p are not brought back
    // into line afterwards.
    Math("add", "p.x", "10")->Interpolate(10, 100, &state);
    const MemoryPosition p = Var("p");
    EXPECT_FLOAT_EQ(p.state.pose(0, 3), 20.0f);
    EXPECT_FLOAT_EQ(p.state.jointSetpoints[0], 1.0f);
    EXPECT_FLOAT_EQ(p.state.angleA, 1.0f);
}

TEST_F(VariableStatementsTest, PositionWithPositionAndWithScalar)
{
    const DataTypes::RobotState p0 = Var("p").state;
    // Works element by element on translation, angles and joints: 10 - 1 = 9, 30 - 3 = 27 and 1 -
    // 0.5 = 0.5.
    Math("subtract", "p", "q")->Interpolate(10, 100, &state);
    DataTypes::RobotState p = Var("p").state;
    EXPECT_FLOAT_EQ(p.pose(0, 3), 9.0f);
    EXPECT_FLOAT_EQ(p.pose(2, 3), 27.0f);
    EXPECT_FLOAT_EQ(p.angleA, 0.5f);
    EXPECT_FLOAT_EQ(p.jointSetpoints[4], 1.0f);  // (1 + 4) - (0 + 4)
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_FLOAT_EQ(p.pose(r, c), p0.pose(r, c));  // rotation block stays p's
        }
    }

    // The calculations from here on build on each other, so their order matters. Doubling q gives
    // y = 4, angle C = 1 and joint 8 = 16.
    Math("multiply", "q", "2")->Interpolate(10, 100, &state);
    const DataTypes::RobotState q = Var("q").state;
    EXPECT_FLOAT_EQ(q.pose(1, 3), 4.0f);
    EXPECT_FLOAT_EQ(q.angleC, 1.0f);
    EXPECT_FLOAT_EQ(q.jointSetpoints[8], 16.0f);

    // m is 4: joint 8 goes from 16 to 0, and z from 6 to 2.
    Math("modulus", "q", "m")->Interpolate(10, 100, &state);
    EXPECT_FLOAT_EQ(Var("q").state.jointSetpoints[8], 0.0f);
    EXPECT_FLOAT_EQ(Var("q").state.pose(2, 3), 2.0f);

    // p's x has been 9 since the subtraction, and q takes it over.
    Math("set", "q", "p")->Interpolate(10, 100, &state);
    EXPECT_FLOAT_EQ(Var("q").state.pose(0, 3), 9.0f);
}

struct ErrorCase {
    const char* function;
    const char* first;
    const char* second;
    const char* text;
};

TEST_F(VariableStatementsTest, OperandErrorsWriteNothing)
{
    // Unknown functions and functions not allowed for the operands have different messages, and
    // the one for numbers ends in an exclamation mark. "newvar" as a target fails because set does
    // not create variables.
    const ErrorCase cases[] = {
        {"add", "p", "2", "Invalid operation in MathOperator"},
        {"divide", "p", "q", "Invalid operation in MathOperator"},
        {"power", "p", "q", "Unknown operation in MathOperator"},
        {"power", "p", "2", "Unknown operation in MathOperator"},
        {"power", "n", "2", "Unknown operation in MathOperator!"},
        {"add", "n", "p", "Invalid second operand, must be scalar"},
        {"set", "n", "nanny", "Invalid second operand, must be scalar"},
        {"set", "n", "1e999", "Invalid second operand, not a finite number"},
        {"set", "p.", "1", "Invalid element reference in MathOperator: p."},
        {"set", "n", ".x", "Invalid element reference in MathOperator: .x"},
        {"set", "p.x", "p.e4", "GetFromMemory: wrong element access"},
        {"set", "n.x", "1", "GetFromMemory: wrong var type"},
        {"set", "newvar", "1", "Variable newvar is not defined"},
        {"set", "p", "newvar", "Variable newvar is not defined"},
        // Of two faulty operands the first is read first; a position's scalar before the position.
        {"set", "nope.x", "p", "Command: Could not find variable \"nope\"!"},
        {"set", "newvar", "q.e4", "GetFromMemory: wrong element access"},
    };
    for (const ErrorCase& c : cases) {
        Bench fresh;
        // Copies from before the run, so that the checks after the exception can prove that
        // nothing was written.
        const MemoryPosition p = fresh.Var("p");
        const double n = fresh.Var("n").value;
        auto math = fresh.Math(c.function, c.first, c.second);
        try {
            math->Interpolate(10, 100, &fresh.state);
            ADD_FAILURE() << "no exception for " << c.function << " " << c.first << " " << c.second;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.text) << c.function << " " << c.first << " " << c.second;
        }
        EXPECT_EQ(fresh.Var("p"), p);
        EXPECT_DOUBLE_EQ(fresh.Var("n").value, n);
        // A failed set must not leave a new variable behind either.
        EXPECT_FALSE(fresh.memory.HasVariable("newvar"));
    }
}

TEST_F(VariableStatementsTest, MathReadingNeedsAllThreeAttributes)
{
    // The second operand is missing, so readOk stays false.
    auto math = ReadStatement<CommandMathFunction>(R"(<MathOperator Nr="4" Function="add" FirstOperand="N"/>)");
    EXPECT_FALSE(math->readOk);
    EXPECT_TRUE(log.Contains("Could not read CommandMathFunction, incomplete arguments"));

    auto ok = ReadStatement<CommandMathFunction>(
        R"(<MathOperator Nr="4" Function="Add" FirstOperand="N" SecondOperand="P.X"/>)", nullptr, true);
    EXPECT_TRUE(ok->readOk);
    EXPECT_TRUE(log.Contains("   Nr. 4: Math add FirstOp: n SecondOp: p.x"));  // logged even when quiet
    // Function and operand names come out folded to lower case, including the element part of
    // "P.X".
    EXPECT_EQ(ok->ToString(), "Command Math add FirstOp: n SecondOp: p.x - Pre: -42 - Succ: -2 -2 -2");
}

TEST_F(VariableStatementsTest, CalculateScalarNarrowsToFloat)
{
    CommandMathFunction math;
    math.function = "add";
    // The sum is formed in float and only then widened. Adding 0.1 and 0.2 as doubles gives a
    // slightly different number, which this exact comparison would reject.
    EXPECT_EQ(math.CalculateScalar(0.1, 0.2), static_cast<double>(0.1f + 0.2f));
}

} // namespace
