// Statement base: attribute readers and their exceptions, variable access, joint masking, base behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <tinyxml2.h>

#include "programs/Command.h"
#include "programs/ProgramMemory.h"
#include "support/LogCapture.h"
#include "support/TestLog.h"

namespace {

// Command is exercised through this smallest concrete subclass. It overrides nothing but ReadXML,
// and that with an empty body, so whatever the tests observe on it (defaults, Init, ToString,
// Interpolate, variable access) is the behaviour of the base class.
class PlainCommand : public Command {
public:
    // The name is set in the constructor body, after the base part exists. ToString prints it,
    // which is why the expected text further down starts with "VCmd CommandPlain".
    PlainCommand() { className = "CommandPlain"; }
    void ReadXML(tinyxml2::XMLElement*, bool) override {}
};

class ElementTest : public ::testing::Test {
protected:
    // The returned element belongs to doc, so it stays valid only until the next Parse or the end
    // of the test. EXPECT_EQ is used because the ASSERT macros need a function returning void;
    // after a failed parse the test therefore goes on with whatever root is there, possibly null.
    tinyxml2::XMLElement* Element(const char* xml)
    {
        EXPECT_EQ(doc.Parse(xml), tinyxml2::XML_SUCCESS);
        return doc.FirstChildElement();
    }

    tinyxml2::XMLDocument doc;
    TestSupport::LogCapture log;
};

// Turns the outcome of a call into text, so that one string comparison checks both the exception
// type and its message. Exception has to be named at the call, while Call is deduced. The two
// fallback texts make a wrong type or a missing throw readable in the failure output.
template <class Exception, class Call>
std::string MessageOf(Call call)
{
    try {
        call();
    } catch (const Exception& e) {
        // This handler has to stand before the one for std::exception. Handlers are tried in
        // order, and the general one would otherwise catch the expected type too and report it as
        // wrong.
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception: ") + e.what();
    }
    return "no exception";
}

TEST_F(ElementTest, RequiredReadersGiveTheirValues)
{
    // "TRUE" in capitals and the number 2 both have to read as true, so a boolean attribute is not
    // limited to "true" and "1".
    auto* e = Element(R"(<Linear Nr="12" vel="25.5" on="TRUE" off="0" two="2" name="Pick Up"/>)");
    EXPECT_EQ(Command::ReadInt(e, "Nr"), 12);
    EXPECT_FLOAT_EQ(Command::ReadFloat(e, "vel"), 25.5f);
    EXPECT_TRUE(Command::ReadBool(e, "on"));
    EXPECT_FALSE(Command::ReadBool(e, "off"));
    EXPECT_TRUE(Command::ReadBool(e, "two"));
    EXPECT_EQ(Command::ReadString(e, "name"), "Pick Up");
}

TEST_F(ElementTest, RequiredReadersThrowTheirTexts)
{
    // The attributes fail for different reasons: "abc" and "maybe" are not of the type asked for,
    // "nan" and "inf" are not finite, and 1.5e99 is finite as a double but beyond the float limit
    // of about 3.4e38. Names such as a2 or File are absent on purpose.
    auto* e = Element(R"(<Joint a1="abc" b="maybe" x="nan" big="inf" i="1.5e99"/>)");
    struct Case {
        const char* name;
        // A plain function pointer works because the outer lambdas capture nothing. Each row can
        // thus fix its own reader and exception type, which are template arguments or return types
        // that a table could not hold directly.
        std::string (*read)(tinyxml2::XMLElement*, const char*);
        const char* expected;
    };
    const Case cases[] = {
        {"a1", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribParseException>([&] { Command::ReadFloat(el, n); }); }, "Could not parse attribute 'a1'"},
        {"a2", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribNotFoundException>([&] { Command::ReadFloat(el, n); }); }, "Could not find attribute 'a2'"},
        {"a1", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribParseException>([&] { Command::ReadInt(el, n); }); }, "Could not parse attribute 'a1'"},
        {"Nr", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribNotFoundException>([&] { Command::ReadInt(el, n); }); }, "Could not find attribute 'Nr'"},
        {"b", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribParseException>([&] { Command::ReadBool(el, n); }); }, "Could not parse attribute 'b'"},
        {"c", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribNotFoundException>([&] { Command::ReadBool(el, n); }); }, "Could not find attribute 'c'"},
        {"File", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribNotFoundException>([&] { Command::ReadString(el, n); }); }, "Could not find attribute 'File'"},
        // Non-finite numbers from a file never reach a statement.
        {"x", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribParseException>([&] { Command::ReadFloat(el, n); }); }, "Could not parse attribute 'x'"},
        {"big", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribParseException>([&] { Command::ReadFloat(el, n); }); }, "Could not parse attribute 'big'"},
        {"i", [](tinyxml2::XMLElement* el, const char* n) { return MessageOf<XMLAttribParseException>([&] { Command::ReadFloat(el, n); }); }, "Could not parse attribute 'i'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.read(e, c.name), c.expected) << c.name;
    }
    // Both kinds are XMLExceptions and standard runtime errors.
    EXPECT_THROW(Command::ReadFloat(e, "missing"), XMLException);
    EXPECT_THROW(Command::ReadFloat(e, "a1"), std::runtime_error);
}

TEST_F(ElementTest, OptionalReadersFallBackToTheirDefaults)
{
    // "bad" is present but unparsable and "none" is absent; the integer reader answers both with
    // the default. The defaults differ from the stored values, so a result shows which of the two
    // was used.
    auto* e = Element(R"(<Wait time="250" bad="x1" f="2.5" nan="nan" flag="False" word="yes" text=""/>)");
    EXPECT_EQ(Command::QueryInt(e, "time", 7), 250);
    EXPECT_EQ(Command::QueryInt(e, "bad", 7), 7);
    EXPECT_EQ(Command::QueryInt(e, "none", -1), -1);
    EXPECT_FLOAT_EQ(Command::QueryFloat(e, "f", 1.0f), 2.5f);
    EXPECT_FLOAT_EQ(Command::QueryFloat(e, "none", 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(Command::QueryFloat(e, "nan", 1.0f), 1.0f);
    // A non-finite value falls back to the default and leaves a log line as well.
    EXPECT_TRUE(log.ContainsPart("'nan'"));
    // The default is true here, so false can only come from the attribute.
    EXPECT_FALSE(Command::QueryBool(e, "flag", true));
    EXPECT_TRUE(Command::QueryBool(e, "word", true));  // not a boolean: default stays
    EXPECT_FALSE(Command::QueryBool(e, "none", false));
    // An empty attribute is still a value. The default is for an absent attribute only, as the
    // next check shows.
    EXPECT_EQ(Command::QueryString(e, "text", "dflt"), "");
    EXPECT_EQ(Command::QueryString(e, "none", "dflt"), "dflt");
}

// Gives each test a fresh memory with one variable of each kind: a number, a Cartesian position
// and a joint position. The kinds matter because the accessors refuse a variable of the wrong
// kind.
class VariableTest : public ::testing::Test {
protected:
    VariableTest()
    {
        // The command keeps only a pointer to the memory. The member order below makes this hold:
        // memory is declared before cmd, so it is destroyed after it.
        cmd.programMemory = &memory;
        memory.SetVariableSingle("count", 4.5, true);
        // The order is x, y, z, then the angles a, b, c, then the external axes e1 to e3. So "b"
        // of p1 reads 50 and "e2" reads 8.
        memory.SetVariablePosCart("p1", 10, 20, 30, 40, 50, 60, 7, 8, 9, true);
        memory.SetVariablePosJoint("j1", 1, 2, 3, 4, 5, 6, 7, 8, 9, true);
    }

    TestSupport::LogCapture log;
    Programs::ProgramMemory memory;
    PlainCommand cmd;
};

TEST_F(VariableTest, NumberVariablesReadAndWrite)
{
    EXPECT_FLOAT_EQ(cmd.GetVariableNumberValue("count"), 4.5f);
    EXPECT_FLOAT_EQ(cmd.GetVariableNumberValue("COUNT"), 4.5f);  // names are lower-cased by the memory
    cmd.SetVariableNumberValue("count", -2.0f);
    // The command writes a float while the memory holds a double. -2.0 is exact in both, so the
    // strict comparison is allowed.
    EXPECT_DOUBLE_EQ(memory.GetVariable("count").value, -2.0);

    // A wrong kind is reported in two places: the exception carries a general text, and only the
    // log names the variable. Code that catches the exception cannot learn the name from it.
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { cmd.GetVariableNumberValue("p1"); }),
              "GetFromMemory: wrong var type");
    EXPECT_TRUE(log.Contains("Memory: Variable p1 is not a number variable!"));
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { cmd.SetVariableNumberValue("p1", 1.0f); }),
              "GetFromMemory: wrong var type");
    EXPECT_TRUE(log.Contains("Memory SetVarNumberValue: Variable p1 is not a number variable!"));
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { cmd.GetVariableNumberValue("nothere"); }),
              "Command: Could not find variable \"nothere\"!");
    // Setting never creates a variable.
    EXPECT_THROW(cmd.SetVariableNumberValue("fresh", 1.0f), std::invalid_argument);
    // The failed write must leave no entry behind, so a mistyped name in a program cannot become a
    // new variable.
    EXPECT_FALSE(memory.HasVariable("fresh"));
}

TEST_F(VariableTest, NotFoundTextIsBounded)
{
    // Uncut, the message would have 34 characters before the name, 2000 for the name and 2 after
    // it, 2036 in all. It is cut to 511, which keeps 477 letters of the name and drops the closing
    // quote.
    const std::string name(2000, 'v');
    const std::string text = MessageOf<std::invalid_argument>([&] { cmd.GetVariableNumberValue(name); });
    EXPECT_EQ(text.size(), 511u);
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(text.rfind("Command: Could not find variable \"vvv", 0), 0u);
}

TEST_F(VariableTest, MissingMemoryIsAnErrorNotACrash)
{
    // This command gets no memory. The result is a runtime_error, while bad names and kinds give
    // invalid_argument; neither type derives from the other, so callers can tell the two
    // situations apart.
    PlainCommand loose;
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { loose.GetVariableNumberValue("count"); }),
              "Command: memory not initialized");
    EXPECT_TRUE(log.Contains("ERROR in CMD: memory not initialized!"));
    EXPECT_THROW(loose.SetVariablePositionElement("p1", "x", 1.0f), std::runtime_error);
}

TEST_F(VariableTest, PositionElementsByName)
{
    const struct {
        const char* element;
        float expected;
    } cases[] = {
        {"x", 10}, {"X", 10}, {"y", 20}, {"z", 30}, {"a", 40}, {"B", 50}, {"c", 60},
        {"e1", 7}, {"E2", 8}, {"e3", 9},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(cmd.GetVariablePositionElement("p1", c.element), c.expected, 1e-3) << c.element;
    }
    // A bare "a" is the angle A, but "a1" to "a6" are robot joints. j1 was filled with 1 to 6, so
    // each joint value equals its number.
    for (int i = 1; i <= 6; ++i) {
        EXPECT_FLOAT_EQ(cmd.GetVariablePositionElement("j1", "a" + std::to_string(i)), static_cast<float>(i));
    }
    // "a0", "a7" and "e4" lie just outside the joint ranges, and "x1" shows that the whole name
    // has to match, not only its first letter.
    for (const char* wrong : {"e4", "a7", "a0", "q", "", "x1"}) {
        EXPECT_EQ(MessageOf<std::invalid_argument>([&] { cmd.GetVariablePositionElement("p1", wrong); }),
                  "GetFromMemory: wrong element access")
            << wrong;
    }
    EXPECT_TRUE(log.Contains("Memory: wrong element access: e4"));
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { cmd.GetVariablePositionElement("count", "x"); }),
              "GetFromMemory: wrong var type");
    EXPECT_TRUE(log.Contains("Memory: Variable count is not a position variable!"));
}

TEST_F(VariableTest, SettingAnElementLeavesTheOtherRepresentation)
{
    // The value is remembered instead of written as a constant, because the test is about the
    // joints staying as they were, whatever they hold for a variable defined by its pose.
    const float jointsBefore = memory.GetVariable("p1").state.jointSetpoints[0];
    cmd.SetVariablePositionElement("p1", "X", 99.0f);
    // p is a copy, so it has to be fetched again after every write to see the change.
    Programs::MemoryPosition p = memory.GetVariable("p1");
    // Row 0, column 3 of the pose matrix holds the x translation.
    EXPECT_FLOAT_EQ(p.state.pose(0, 3), 99.0f);
    EXPECT_FLOAT_EQ(p.state.jointSetpoints[0], jointsBefore);

    const float poseBefore = memory.GetVariable("j1").state.pose(0, 3);
    cmd.SetVariablePositionElement("j1", "a1", -5.0f);
    p = memory.GetVariable("j1");
    EXPECT_FLOAT_EQ(p.state.jointSetpoints[0], -5.0f);
    EXPECT_FLOAT_EQ(p.state.pose(0, 3), poseBefore);

    // The angle changes, the rotation block does not.
    const float r00 = memory.GetVariable("p1").state.pose(0, 0);
    // The angle A goes from 40 to 1 while the matrix still holds the rotation for 40. After such a
    // write the two disagree, so a reader has to know which of them it relies on.
    cmd.SetVariablePositionElement("p1", "a", 1.0f);
    p = memory.GetVariable("p1");
    EXPECT_FLOAT_EQ(p.state.angleA, 1.0f);
    EXPECT_FLOAT_EQ(p.state.pose(0, 0), r00);

    EXPECT_THROW(cmd.SetVariablePositionElement("p1", "e4", 1.0f), std::invalid_argument);
    EXPECT_TRUE(log.Contains("Memory SetElement: wrong element access: e4"));
    EXPECT_THROW(cmd.SetVariablePositionElement("count", "x", 1.0f), std::invalid_argument);
    EXPECT_TRUE(log.Contains("Memory SetElement: Variable count is not a position variable!"));
}

TEST(CommandBase, DefaultsAndBaseBehaviour)
{
    TestSupport::LogCapture log;
    PlainCommand cmd;
    EXPECT_EQ(cmd.commandType, CommandTypeOther);
    // These link defaults are visible outside the class: statements that print their links show
    // "Pre: -42 - Succ: -2 -2 -2" as long as nothing has set them.
    EXPECT_EQ(cmd.predecessor, -42);
    EXPECT_EQ(cmd.successor, -2);
    EXPECT_EQ(cmd.successor2, -2);
    EXPECT_EQ(cmd.successor3, -2);
    EXPECT_EQ(cmd.nrRobotJoints, 6);
    EXPECT_EQ(cmd.nrExternalJoints, 3);
    // Index 8 is the last of nine slots, six robot joints followed by three external ones.
    EXPECT_FLOAT_EQ(cmd.jointMaxVelocities[8], 45.0f);
    EXPECT_FLOAT_EQ(cmd.velPercent, 30.0f);
    EXPECT_FLOAT_EQ(cmd.vel, 10.0f);
    EXPECT_FLOAT_EQ(cmd.velRot, 90.0f);
    EXPECT_FLOAT_EQ(cmd.acc, 30.0f);
    EXPECT_FLOAT_EQ(cmd.smooth, 30.0f);
    EXPECT_TRUE(cmd.readOk);

    // The flag is tested first and then set back to true, so that the last refusal can only come
    // from the motion type.
    EXPECT_TRUE(cmd.IsCombinable());
    cmd.combinable = false;
    EXPECT_FALSE(cmd.IsCombinable());
    cmd.combinable = true;
    cmd.commandType = CommandTypeJoint;
    EXPECT_FALSE(cmd.IsCombinable());  // motion statements never combine

    // The flag is cleared first, otherwise the default would hide an Init that does nothing.
    cmd.firstEntry = false;
    cmd.Init();
    EXPECT_TRUE(cmd.firstEntry);

    // successor2 keeps its -2, which makes the printed order visible: successor, successor2,
    // successor3.
    cmd.successor = 3;
    cmd.successor3 = 7;
    EXPECT_EQ(cmd.ToString(), "VCmd CommandPlain: 3 -2 7");
    EXPECT_TRUE(log.Contains("VCmd CommandPlain: 3 -2 7"));

    DataTypes::RobotState a;
    DataTypes::RobotState b;
    // The base version logs an error and leaves the caller's values untouched, so a caller that
    // ignores the log goes on with whatever it passed in.
    float vel = 1, velPercent = 2, acc = 3, smooth = 4;
    cmd.GetTargetPosition(&a, &b, vel, velPercent, acc, smooth);
    EXPECT_EQ(log.ErrorTexts().back(), "Command::GetTargetPosition called but not implemented!");
    EXPECT_EQ(vel, 1);
    EXPECT_EQ(smooth, 4);

    ::testing::internal::CaptureStderr();
    // Both base versions write their notice to stderr and not to the log, so the capture has to be
    // running before these calls and is ended by fetching the text.
    EXPECT_EQ(cmd.Interpolate(4, 100, &a), -1);
    EXPECT_EQ(cmd.InterpolateLogic(4, 100, &a), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("IpoMotionStd\n"), std::string::npos);
    EXPECT_NE(err.find("IpoLogicStd\n"), std::string::npos);

    // Copies carry every field.
    PlainCommand copy(cmd);
    EXPECT_EQ(copy.successor3, 7);
    // Copying does not run the body of the default constructor, so this name can only have come
    // from the copied object.
    EXPECT_EQ(copy.className, "CommandPlain");
}

TEST(CommandBase, JointMaximaAndNonexistentJoints)
{
    PlainCommand cmd;
    const double maxima[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9.5};
    cmd.InitJointMaxVelocities(maxima);
    EXPECT_FLOAT_EQ(cmd.jointMaxVelocities[0], 1.0f);
    EXPECT_FLOAT_EQ(cmd.jointMaxVelocities[8], 9.5f);

    // The array layout is fixed: robot joints fill indices 0 to 5 and external ones start at 6,
    // however many exist. With 4 and 1 joints, indices 0 to 3 and 6 keep their values, while 4, 5,
    // 7 and 8 become 0.
    cmd.nrRobotJoints = 4;
    cmd.nrExternalJoints = 1;
    float joints[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    cmd.EliminateNonexistentJoints(joints);
    const float expected[9] = {1, 2, 3, 4, 0, 0, 7, 0, 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(joints[i], expected[i]) << i;
    }
    EXPECT_EQ(Command::ToLowerCase("AbC1-Z"), "abc1-z");
}

TEST(CommandBase, ElementTableKnowsOnlyStatementElements)
{
    for (const Command::StatementClass& row : Command::StatementTable()) {
        // Stops the test before a null factory would be called in the next step.
        ASSERT_NE(row.create, nullptr) << row.element;
        std::shared_ptr<Command> made = row.create();
        ASSERT_TRUE(made) << row.element;
        EXPECT_EQ(made->className, row.className) << row.element;
        // Addresses are compared, so the lookup has to point into the table itself. Two rows with
        // the same element name would fail here, as one lookup cannot return both.
        EXPECT_EQ(Command::FindStatementClass(row.element), &row);
    }
    EXPECT_EQ(Command::FindStatementClass("Header"), nullptr);
    EXPECT_EQ(Command::FindStatementClass("Bogus"), nullptr);
    EXPECT_EQ(Command::FindStatementClass("linear"), nullptr);  // element names are case sensitive
    // "Else" counts as an end too, because it closes the branch before it.
    for (const char* end : {"EndLoop", "MatrixEnd", "Else", "EndIf"}) {
        EXPECT_TRUE(Command::IsStructureEnd(end));
    }
    EXPECT_FALSE(Command::IsStructureEnd("Loop"));
}

} // namespace
