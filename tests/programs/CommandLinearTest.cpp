// Linear motion statement: reading, write-back read back, target, logic-program cycles, abort test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <tinyxml2.h>

#include "programs/CommandLinear.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "support/LogCapture.h"
#include "support/StateAt.h"
#include "support/ScratchDataRoot.h"

namespace {

using TestSupport::StateAt;

// Parsing sits in its own void function because ASSERT_EQ can only be used where nothing is
// returned. A parse failure leaves this function alone, so Read would then hand back a
// default-constructed statement. The XML document is local and its elements die with it on return,
// so tests may look at nothing but what ReadXML stored in the statement.
void ReadInto(CommandLinear& linear, const std::string& xml, bool quiet = false)
{
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    linear.ReadXML(document.RootElement(), quiet);
}

// Returns the statement by value so that a test can set its successor, memory or offsets before
// running it. With quiet left at false ReadXML logs its line, which the tests that look into the
// log depend on.
CommandLinear Read(const std::string& xml, bool quiet = false)
{
    CommandLinear linear;
    ReadInto(linear, xml, quiet);
    return linear;
}

// Number of Interpolate calls until the statement leaves, or -1 past the limit.
int CallsToArrive(CommandLinear& linear, DataTypes::RobotState& state, float overridePercent, int limit)
{
    // Counting starts at 1, so the result includes the call that arrives. The limit keeps a move
    // that makes no progress from hanging the test.
    for (int call = 1; call <= limit; ++call) {
        // -1 means "stay in this statement"; anything else is the successor. A statement whose
        // successor were itself -1 could not be seen to arrive, so tests that leave the successor
        // unset rely on its default being a different number.
        if (linear.Interpolate(10, overridePercent, &state) != -1) {
            return call;
        }
    }
    return -1;
}

// GoogleTest builds a new fixture object for each test, so log texts, variables and scratch files
// do not carry over from one test to the next.
class CommandLinearTest : public ::testing::Test {
protected:
    // Statements hold a plain pointer to this memory. It belongs to the fixture and therefore
    // outlives the statements that are local to a test body.
    Programs::ProgramMemory memory;
    TestSupport::LogCapture log;
    TestSupport::ScratchDataRoot scratch;
};

// Position goes into the last column of the pose, while the rotation part has to be computed from
// a, b and c. Both the angles and the matrix are checked, because a target carries the orientation
// in both forms.
TEST_F(CommandLinearTest, ReadsNumericalTargetWithMatrixFromAngles)
{
    // e2 is left out on purpose: a missing external axis counts as 0 and shows up as the middle
    // value of "Ext 5.0 0.0 -2.0" in the log line.
    CommandLinear linear = Read("<Linear Nr=\"4\" x=\"100\" y=\"-50\" z=\"300\" a=\"90\" b=\"0\" c=\"180\" e1=\"5\" "
                                "e3=\"-2\" vel=\"250\" acc=\"60\" smooth=\"10\" AbortCondition=\"false\" />");
    ASSERT_TRUE(linear.readOk);
    EXPECT_EQ(linear.commandType, CommandTypeCartesian);
    const DataTypes::RobotState& t = linear.targetState;
    EXPECT_FLOAT_EQ(t.pose(0, 3), 100);
    EXPECT_FLOAT_EQ(t.pose(1, 3), -50);
    EXPECT_FLOAT_EQ(t.pose(2, 3), 300);
    EXPECT_FLOAT_EQ(t.pose(3, 3), 1);
    EXPECT_FLOAT_EQ(t.angleA, 90);
    EXPECT_FLOAT_EQ(t.angleC, 180);
    // Rz(90)·Rx(180): x axis to base y, z axis to base -z.
    EXPECT_NEAR(t.pose(1, 0), 1, 1e-5);
    EXPECT_NEAR(t.pose(2, 2), -1, 1e-5);
    // External axes follow the six robot joints in the setpoint array, so e1 is index 6 and e3 is
    // index 8.
    EXPECT_FLOAT_EQ(t.jointSetpoints[6], 5);
    EXPECT_FLOAT_EQ(t.jointSetpoints[8], -2);
    EXPECT_FLOAT_EQ(linear.vel, 250);
    EXPECT_FLOAT_EQ(linear.acc, 60);
    EXPECT_FLOAT_EQ(linear.smooth, 10);
    EXPECT_TRUE(log.Contains("   Nr. 4: Linear 100.0 -50.0 300.0 -- 90.0 0.0 180.0  Ext 5.0 0.0 -2.0   with 250.0 "
                             "mm/s acc 60.0%, smooth 10.0%, abortcond false"));
}

// Source and variable name are lower-cased on reading, so "VARIABLE" selects the same form as
// "variable" and "Place" is looked up as "place". The x of 100 must not reach the pose, since the
// target comes from the variable. acc and smooth are optional and appear as 0.0% in the log.
TEST_F(CommandLinearTest, VariableFormIgnoresPoseAttributes)
{
    CommandLinear linear = Read("<Linear Source=\"VARIABLE\" Nr=\"1\" VariableName=\"Place\" x=\"100\" vel=\"20\" "
                                "AbortCondition=\"din3\" />");
    ASSERT_TRUE(linear.readOk);
    EXPECT_EQ(linear.source, "variable");
    EXPECT_EQ(linear.variableName, "place");
    EXPECT_FLOAT_EQ(linear.targetState.pose(0, 3), 0);
    EXPECT_TRUE(log.Contains("   Nr. 1: Linear by Variable place  with 20.0 mm/s acc 0.0%, smooth 0.0%, abortcond din3"));
}

// Each row leaves out or spoils one thing that reading insists on, and names the text that must be
// logged for it.
TEST_F(CommandLinearTest, IncompleteElementsAreRefused)
{
    struct Case {
        const char* xml;
        const char* text;
        // The unknown source type is reported as an ordinary log line, not as an error entry,
        // although its text begins with "ERROR". That row therefore expects an empty error list.
        bool isError;
    };
    // In the overflow rows each coordinate fits a float, but its square does not: 1e20 squared is
    // 1e40 and 3e19 squared is 9e38, both above the float limit of about 3.4e38. The computed
    // distance becomes infinite, and a step derived from it would be 0.
    const Case cases[] = {
        {"<Linear x=\"1\" vel=\"10\" />", "Could not read CommandLinear, incomplete arguments", true},
        {"<Linear Source=\"variable\" VariableName=\"p\" />", "Could not read CommandLinear, incomplete arguments",
         true},
        {"<Linear Source=\"variable\" AbortCondition=\"false\" />", "Error: could not read Linear command...", true},
        {"<Linear Source=\"numeric\" AbortCondition=\"false\" />",
         "ERROR: could not read CommandLinear, wrong source type!", false},
        // What the fixed write-back form used to write: no AbortCondition.
        {"<Linear Nr=\"0\" x=\"1.0\" y=\"2.0\" z=\"3.0\" a=\"0.000\" b=\"0.000\" c=\"0.000\" e1=\"0.000\" "
         "e2=\"0.000\" e3=\"0.000\" vel=\"10.0\" acc=\"40\" smooth=\"true\" Descr=\"\" />",
         "Could not read CommandLinear, incomplete arguments", true},
        // Finite coordinates whose distance overflows: the move would run in steps of 0 for ever.
        {"<Linear x=\"1e20\" vel=\"100\" AbortCondition=\"false\" />", "Error: could not read Linear command...",
         true},
        {"<Linear x=\"3e19\" y=\"-3e19\" vel=\"100\" AbortCondition=\"false\" />",
         "Error: could not read Linear command...", true},
    };
    for (const Case& c : cases) {
        // Without clearing, the error count below would include the entries of earlier rows.
        log.Clear();
        CommandLinear linear = Read(c.xml);
        EXPECT_FALSE(linear.readOk) << c.xml;
        EXPECT_TRUE(log.Contains(c.text)) << c.xml;
        // Comparing the count as well as the text shows that a refusal is reported once, not a
        // second time by a later check.
        EXPECT_EQ(log.ErrorTexts().size(), c.isError ? 1u : 0u) << c.xml;
    }
}

// Writes the statement into a file of the scratch root and returns the line.
std::string WriteLine(CommandLinear& linear, const std::string& path, int number)
{
    {
        // The inner block closes the stream, which flushes it, before the same file is opened for
        // reading. Without it the line could still sit in the buffer and the read would come back
        // short.
        std::ofstream out(path);
        linear.WriteXML(&out, number);
    }
    std::ifstream in(path);
    std::stringstream text;
    // Copies the whole file including the final newline, so a comparison with the result also
    // covers the line end.
    text << in.rdbuf();
    return text.str();
}

// Positions are written with one decimal, angles and external axes with three. The inputs are
// chosen to survive that rounding: 12.5 and -20.125 lose no digit, so the statement read back can
// be compared exactly.
TEST_F(CommandLinearTest, WrittenLineReadsBackIntoTheSameStatement)
{
    CommandLinear original = Read("<Linear x=\"12.5\" y=\"-3.5\" z=\"400\" a=\"10\" b=\"-20.125\" c=\"30\" e1=\"1.5\" "
                                  "e2=\"-2\" e3=\"3\" vel=\"80\" acc=\"10\" smooth=\"0\" AbortCondition=\"false\" />",
                                  true);
    const std::string path = scratch.Root() + "linear.xml";
    // The element read above has no Nr; the 7 in the written line comes from the number passed to
    // WriteXML.
    const std::string line = WriteLine(original, path, 7);
    EXPECT_EQ(line, "<Linear Nr=\"7\" x=\"12.5\" y=\"-3.5\" z=\"400.0\" a=\"10.000\" b=\"-20.125\" c=\"30.000\" "
                    "e1=\"1.500\" e2=\"-2.000\" e3=\"3.000\" vel=\"80.0\" acc=\"10.0\" smooth=\"0.0\" "
                    "AbortCondition=\"false\" Descr=\"\" />\n");

    CommandLinear back = Read(line, true);
    ASSERT_TRUE(back.readOk);
    EXPECT_EQ(back.abortCondition, "false");
    EXPECT_FLOAT_EQ(back.acc, 10);
    EXPECT_FLOAT_EQ(back.smooth, 0);
    EXPECT_FLOAT_EQ(back.vel, 80);
    // Exact matrix comparison is possible because both poses are computed from identical angles
    // and positions. An input such as x="12.55" would be shortened on writing and break it.
    EXPECT_TRUE(back.targetState.pose == original.targetState.pose);
    EXPECT_FLOAT_EQ(back.targetState.angleB, -20.125f);
    for (int k = 6; k < 9; ++k) {
        EXPECT_FLOAT_EQ(back.targetState.jointSetpoints[k], original.targetState.jointSetpoints[k]);
    }
}

// The condition contains an ampersand, a less-than sign and both kinds of quote. Written raw, the
// double quote would end the attribute early and the other two could make the line unreadable as
// XML, so WriteXML has to escape them.
TEST_F(CommandLinearTest, WrittenLineKeepsItsOwnAbortCondition)
{
    CommandLinear original = Read("<Linear x=\"5\" vel=\"50\" AbortCondition=\"din3 &amp;&amp; (r1 &lt; 2) || s1 == &quot;a'b&quot;\" />",
                                  true);
    ASSERT_TRUE(original.readOk);
    const std::string line = WriteLine(original, scratch.Root() + "abort.xml", 1);
    // The apostrophe was read unescaped but is written as an entity. Text and input therefore
    // differ here, while the condition after reading back is the same.
    EXPECT_NE(line.find("AbortCondition=\"din3 &amp;&amp; (r1 &lt; 2) || s1 == &quot;a&apos;b&quot;\""), std::string::npos)
        << line;
    CommandLinear back = Read(line, true);
    ASSERT_TRUE(back.readOk) << line;
    EXPECT_EQ(back.abortCondition, "din3 && (r1 < 2) || s1 == \"a'b\"");
}

// ReadXML refuses such a target, so the pose is changed after reading to get past that check.
// Interpolate has to make its own test when the move starts.
TEST_F(CommandLinearTest, TargetBeyondAnyFiniteDistanceIsRefusedWhenTheMoveStarts)
{
    // A variable target can lie that far away too; the move must fail, not step by 0 for ever.
    CommandLinear linear = Read("<Linear x=\"0\" vel=\"100\" AbortCondition=\"false\" />", true);
    ASSERT_TRUE(linear.readOk);
    // 3e38 is still a finite float, but squaring it for the distance overflows to infinity.
    linear.targetState.pose.SetTranslation(3e38f, 3e38f, 0.0f);
    DataTypes::RobotState state = StateAt(0, 0, 0);
    EXPECT_THROW(linear.Interpolate(10, 100.0f, &state), std::runtime_error);
}

// The ampersand in the name needs escaping on the way out. The name is already in lower case, so
// the lower-casing done on reading does not change it and the comparison shows the round trip
// alone.
TEST_F(CommandLinearTest, VariableStatementWritesItsVariableBack)
{
    CommandLinear original = Read("<Linear Source=\"variable\" VariableName=\"drop&amp;go\" vel=\"50\" acc=\"20\" "
                                  "smooth=\"5\" AbortCondition=\"false\" />",
                                  true);
    const std::string line = WriteLine(original, scratch.Root() + "variable.xml", 2);
    CommandLinear back = Read(line, true);
    ASSERT_TRUE(back.readOk) << line;
    EXPECT_EQ(back.source, "variable");
    EXPECT_EQ(back.variableName, "drop&go");
    EXPECT_FLOAT_EQ(back.acc, 20);
    EXPECT_FLOAT_EQ(back.smooth, 5);
}

// GetTargetPosition fetches the variable through programMemory, rebuilds the matrix from the
// stored angles and keeps external values just for axes that exist.
TEST_F(CommandLinearTest, VariableTargetFollowsItsAnglesAndDropsMissingJoints)
{
    CommandLinear linear = Read("<Linear Source=\"variable\" VariableName=\"p\" vel=\"30\" AbortCondition=\"false\" />",
                                true);
    linear.programMemory = &memory;
    // With one external axis, index 6 is kept and the 5 stored at index 7 must come out as 0.
    linear.nrExternalJoints = 1;
    DataTypes::RobotState stored = StateAt(1, 2, 3);
    stored.angleA = 90;  // matrix left at A = 0: the target must follow the angles
    stored.jointSetpoints[6] = 4;
    stored.jointSetpoints[7] = 5;
    memory.SetVariable(Programs::MemoryPosition("p", stored, false), Programs::StoreContentType::Unchanged);
    DataTypes::RobotState start, target;
    float vel = 0, velPercent = 0, acc = 0, smooth = 0;
    linear.GetTargetPosition(&start, &target, vel, velPercent, acc, smooth);
    // Element (1,0) is the sine of A when B is 0: 1 for the stored 90 degrees, but 0 if the stale
    // matrix had been taken over.
    EXPECT_NEAR(target.pose(1, 0), 1, 1e-5);
    EXPECT_FLOAT_EQ(target.pose(0, 3), 1);
    EXPECT_FLOAT_EQ(target.jointSetpoints[6], 4);
    EXPECT_FLOAT_EQ(target.jointSetpoints[7], 0);
    EXPECT_FLOAT_EQ(vel, 30);
    EXPECT_FLOAT_EQ(velPercent, 30);  // passed on from the base, never read from the element
}

// One override with the number of calls that a 50 mm move takes at it.
struct LineCase {
    float overridePercent;
    int movingCalls;  // calls that move; the next one returns the successor
};

// Joins the common fixture with the parameter interface, so the parameterised tests keep the same
// log capture and memory.
class LinearCycles : public CommandLinearTest, public ::testing::WithParamInterface<LineCase> {};

// A cycle of 10 ms at 100 mm/s gives 1 mm per call at full override and 0.5 mm at 50 percent,
// which is the override divided by 100 in both cases.
TEST_P(LinearCycles, TranslationOfFiftyMillimetres)
{
    CommandLinear linear = Read("<Linear x=\"50\" vel=\"100\" AbortCondition=\"false\" />", true);
    linear.successor = 9;
    DataTypes::RobotState state = StateAt(0, 0, 0);
    ASSERT_EQ(linear.Interpolate(10, GetParam().overridePercent, &state), -1);
    EXPECT_NEAR(state.pose(0, 3), GetParam().overridePercent / 100.0f, 1e-5);
    // Starts at 2 because the first call was made above to check the size of a single step.
    for (int call = 2; call <= GetParam().movingCalls; ++call) {
        ASSERT_EQ(linear.Interpolate(10, GetParam().overridePercent, &state), -1) << call;
    }
    // The last moving call already stands on the target within rounding and still returns -1.
    // Arrival is noticed by the following call, which also sets the exact target value.
    EXPECT_NEAR(state.pose(0, 3), 50, 1e-3);
    EXPECT_EQ(linear.Interpolate(10, GetParam().overridePercent, &state), 9);
    EXPECT_FLOAT_EQ(state.pose(0, 3), 50);
}

// 50 mm at 1 mm per call takes 50 calls, at 0.5 mm per call 100.
INSTANTIATE_TEST_SUITE_P(TwoOverrides, LinearCycles, ::testing::Values(LineCase{100, 50}, LineCase{50, 100}));

// There is no path length here, so vel cannot set the duration. The rotation runs at 90 degrees
// per second, which is 0.9 degrees per 10 ms cycle and 100 cycles for 90 degrees.
TEST_F(CommandLinearTest, PureRotationIsLedByTheRotationSpeed)
{
    CommandLinear linear = Read("<Linear a=\"90\" vel=\"100\" AbortCondition=\"false\" />", true);
    DataTypes::RobotState state = StateAt(0, 0, 0);
    ASSERT_EQ(linear.Interpolate(10, 100, &state), -1);
    EXPECT_NEAR(linear.rotationStep, 0.9f, 1e-4);
    // Adds the call already made above. If the move did not arrive, -1 + 1 gives 0 and the lower
    // bound fails.
    int calls = CallsToArrive(linear, state, 100, 1000) + 1;
    EXPECT_GE(calls, 100);
    EXPECT_LE(calls, 102);
    EXPECT_FLOAT_EQ(state.angleA, 90);
    EXPECT_NEAR(state.pose(1, 0), 1, 1e-5);
}

// The part that needs longest sets the common duration, here the rotation with 0.5 s or 50 cycles.
// The externals are timed by the larger one: 18 at 45 per second.
TEST_F(CommandLinearTest, TranslationRotationAndExternalsArriveTogether)
{
    // 10 mm at 100 mm/s (0.1 s), 45 degrees at 90 deg/s (0.5 s), two externals of 9 and 18 at 45/s (0.4 s).
    CommandLinear linear = Read("<Linear x=\"10\" c=\"45\" e1=\"9\" e2=\"18\" vel=\"100\" AbortCondition=\"false\" />",
                                true);
    DataTypes::RobotState state = StateAt(0, 0, 0);
    int calls = CallsToArrive(linear, state, 100, 1000);
    EXPECT_GE(calls, 50);
    EXPECT_LE(calls, 52);
    EXPECT_FLOAT_EQ(state.jointSetpoints[6], 9);
    EXPECT_FLOAT_EQ(state.jointSetpoints[7], 18);

    // Half way through, every part has covered half its way (within one step).
    CommandLinear again = Read("<Linear x=\"10\" c=\"45\" e1=\"9\" e2=\"18\" vel=\"100\" AbortCondition=\"false\" />",
                               true);
    state = StateAt(0, 0, 0);
    // 25 of 50 cycles. The tolerances match one step of each part: 10/50 = 0.2 mm, 18/50 = 0.36
    // for the second external axis and 45/50 = 0.9 degrees.
    for (int call = 0; call < 25; ++call) {
        again.Interpolate(10, 100, &state);
    }
    EXPECT_NEAR(state.pose(0, 3), 5, 0.2);
    EXPECT_NEAR(state.jointSetpoints[6], 4.5, 0.2);
    EXPECT_NEAR(state.jointSetpoints[7], 9, 0.4);
    // The angle still to go is counted down, so half way through 22.5 of the 45 degrees remain.
    EXPECT_NEAR(again.remainingAngle, 22.5, 1);
}

// Ten calls of 1 mm lead to x = 10. The call with the new override must already use the halved
// step and continue from there to 10.5, without starting the move again.
TEST_F(CommandLinearTest, OverrideChangeRecomputesStepsFromHere)
{
    CommandLinear linear = Read("<Linear x=\"50\" vel=\"100\" AbortCondition=\"false\" />", true);
    DataTypes::RobotState state = StateAt(0, 0, 0);
    for (int call = 0; call < 10; ++call) {
        linear.Interpolate(10, 100, &state);
    }
    EXPECT_NEAR(linear.translationStep, 1, 1e-5);
    linear.Interpolate(10, 50, &state);
    EXPECT_NEAR(linear.translationStep, 0.5, 1e-5);
    EXPECT_NEAR(state.pose(0, 3), 10.5, 1e-4);
}

// Cartesian offsets are ordered x, y, z, a, b, c, so the array adds 10 mm in x and 5 degrees in A.
// Interpolate ends at 20 + 10 = 30, while GetTargetPosition still reports the programmed 20 and
// angle 0.
TEST_F(CommandLinearTest, OffsetsShiftTheEndInTheLogicProgramOnly)
{
    CommandLinear linear = Read("<Linear x=\"20\" vel=\"100\" AbortCondition=\"false\" />", true);
    float jointOffsets[9] = {};
    float cartesianOffsets[6] = {10, 0, 0, 5, 0, 0};
    // The statement keeps pointers, so both arrays have to live as long as it is being
    // interpolated.
    linear.jointOffsets = jointOffsets;
    linear.cartesianOffsets = cartesianOffsets;
    DataTypes::RobotState state = StateAt(0, 0, 0);
    ASSERT_NE(CallsToArrive(linear, state, 100, 1000), -1);
    EXPECT_FLOAT_EQ(state.pose(0, 3), 30);
    EXPECT_FLOAT_EQ(state.angleA, 5);
    DataTypes::RobotState target;
    float v, vp, a, s;
    linear.GetTargetPosition(&state, &target, v, vp, a, s);
    EXPECT_FLOAT_EQ(target.pose(0, 3), 20);
    EXPECT_FLOAT_EQ(target.angleA, 0);
}

// Covers the two divisions at risk: a distance with no speed, and no distance at all.
TEST_F(CommandLinearTest, ZeroVelocityNeverDividesByZero)
{
    // Without vel a translation never completes and never turns into NaN.
    CommandLinear away = Read("<Linear x=\"5\" AbortCondition=\"false\" />", true);
    DataTypes::RobotState state = StateAt(0, 0, 0);
    // Here -1 is the expected outcome: after 300 calls the statement is still waiting and the
    // position has not changed.
    EXPECT_EQ(CallsToArrive(away, state, 100, 300), -1);
    EXPECT_FLOAT_EQ(state.pose(0, 3), 0);
    EXPECT_EQ(away.translationStep, 0.0f);
    EXPECT_EQ(away.rotationStep, 0.0f);
    EXPECT_EQ(away.externalStep, 0.0f);

    // Standing on the target with vel 0: zero steps and arrival.
    CommandLinear there = Read("<Linear x=\"5\" AbortCondition=\"false\" />", true);
    there.successor = 2;
    state = StateAt(5, 0, 0);
    // With the start on the target, arrival is reported by the first call even though the speed is
    // 0.
    EXPECT_EQ(there.Interpolate(10, 100, &state), 2);
    for (int i = 0; i < 16; ++i) {
        // isfinite rejects infinity as well as NaN, and the loop covers all 16 matrix elements.
        EXPECT_TRUE(std::isfinite(state.pose.Data()[i])) << i;
    }
    EXPECT_FALSE(std::isnan(there.translationStep));
    EXPECT_FALSE(std::isnan(there.externalStep));
}

// InterpolateLogic returns the successor once the condition holds and -1 as long as it does not.
// Here the condition is set directly, without reading an element.
TEST_F(CommandLinearTest, AbortConditionIsEvaluatedAgainstTheState)
{
    struct Case {
        const char* condition;
        bool input;
        int result;
    };
    // The first row sets the input although its condition does not mention it, so an unrelated
    // input must not end the statement. The last two differ in the input alone.
    const Case cases[] = {{"false", true, -1}, {"true", false, 6}, {"din2", false, -1}, {"din2", true, 6}};
    for (const Case& c : cases) {
        CommandLinear linear;
        linear.abortCondition = c.condition;
        linear.programMemory = &memory;
        linear.successor = 6;
        DataTypes::RobotState state;
        // Input names count from 1 and the array from 0, so din2 is index 1.
        state.digitalInputs[1] = c.input;
        EXPECT_EQ(linear.InterpolateLogic(10, 100, &state), c.result) << c.condition;
    }
}

} // namespace
