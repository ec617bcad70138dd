// Relative motion statement: motion types, targets in the three frames, direct interpolation, abort test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <tinyxml2.h>

#include "programs/CommandRelative.h"
#include "programs/ProgramMemory.h"
#include "support/LogCapture.h"
#include "support/StateAt.h"

namespace {

using TestSupport::StateAt;

// Uses EXPECT_EQ because ASSERT_EQ cannot stand in a function that returns a value. quiet is true
// by default, so a test that checks the logged line has to pass false.
CommandRelative Read(const std::string& xml, bool quiet = true)
{
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    CommandRelative relative;
    relative.ReadXML(document.RootElement(), quiet);
    return relative;
}

// Takes the start by value because GetTargetPosition wants a non-const pointer; the caller's state
// stays untouched and can be used for several targets. The speed values are required as outputs
// but dropped here.
DataTypes::RobotState Target(CommandRelative& relative, DataTypes::RobotState start)
{
    DataTypes::RobotState target;
    float vel = 0, velPercent = 0, acc = 0, smooth = 0;
    relative.GetTargetPosition(&start, &target, vel, velPercent, acc, smooth);
    return target;
}

// The log capture starts before the test body and collects over the whole test, so entries of
// several reads add up unless they are cleared.
class CommandRelativeTest : public ::testing::Test {
protected:
    TestSupport::LogCapture log;
};

// moType is 0 for joint, 1 for the base frame and 2 for the tool frame. The whole word is compared
// regardless of case, so "base" does not match "CartBase" and falls back to the tool frame without
// being refused.
TEST_F(CommandRelativeTest, MotionTypeInAnyCaseSelectsKindAndFrame)
{
    struct Case {
        const char* moType;
        int expected;
        CommandType kind;
    };
    const Case cases[] = {{"CartBase", 1, CommandTypeCartesian}, {"JOINT", 0, CommandTypeJoint},
                          {"joint", 0, CommandTypeJoint},        {"CartTool", 2, CommandTypeCartesian},
                          {"", 2, CommandTypeCartesian},         {"base", 2, CommandTypeCartesian}};
    for (const Case& c : cases) {
        CommandRelative relative = Read(std::string("<Relative AbortCondition=\"false\" MoType=\"") + c.moType + "\" />");
        EXPECT_TRUE(relative.readOk) << c.moType;
        EXPECT_EQ(relative.moType, c.expected) << c.moType;
        EXPECT_EQ(relative.commandType, c.kind) << c.moType;
    }
}

// A joint motion takes a1 to a6 and velPercent, a Cartesian one x, y, z and vel; external axes,
// acc and smooth belong to both. Attributes of the other kind are present here on purpose and must
// be ignored.
TEST_F(CommandRelativeTest, ReadsTheAttributesOfItsTypeOnlyAndLogsItsLine)
{
    CommandRelative joint = Read("<Relative Nr=\"2\" AbortCondition=\"false\" MoType=\"Joint\" a1=\"5\" a6=\"-6\" "
                                 "e2=\"2\" x=\"100\" velPercent=\"40\" vel=\"300\" acc=\"35\" />",
                                 false);
    EXPECT_FLOAT_EQ(joint.offset.jointSetpoints[0], 5);
    EXPECT_FLOAT_EQ(joint.offset.jointSetpoints[5], -6);
    EXPECT_FLOAT_EQ(joint.offset.jointSetpoints[7], 2);
    // The element gives x="100", but a joint motion must not take it over.
    EXPECT_FLOAT_EQ(joint.offset.pose(0, 3), 0);
    EXPECT_FLOAT_EQ(joint.velPercent, 40);
    EXPECT_FLOAT_EQ(joint.vel, 10);  // the base's value
    EXPECT_FLOAT_EQ(joint.acc, 35);
    // smooth is missing from the element, and a complete element without it gets 20. This differs
    // from the 30 that remains when reading stops early.
    EXPECT_FLOAT_EQ(joint.smooth, 20);
    EXPECT_TRUE(log.Contains("   Nr. 2: Relative Joint 5.0 0.0 0.0 0.0 0.0 -6.0  ExtJoints 0.0 2.0 0.0  with vel "
                             "40.0%, acc 35.0%, smooth 20.0%, abortcond false"));

    // "tool" is no exact type name and ends in the fallback, which is why the log line says
    // CartTool. The missing acc becomes 50.
    CommandRelative tool = Read("<Relative Nr=\"3\" AbortCondition=\"din1\" MoType=\"tool\" a1=\"5\" x=\"1\" y=\"2\" "
                                "z=\"3\" e1=\"4\" velPercent=\"40\" vel=\"300\" smooth=\"0\" />",
                                false);
    EXPECT_FLOAT_EQ(tool.offset.jointSetpoints[0], 0);
    EXPECT_FLOAT_EQ(tool.offset.jointSetpoints[6], 4);
    EXPECT_FLOAT_EQ(tool.offset.pose(2, 3), 3);
    EXPECT_FLOAT_EQ(tool.vel, 300);
    EXPECT_FLOAT_EQ(tool.velPercent, 30);  // the base's value
    EXPECT_TRUE(log.Contains("   Nr. 3: Relative CartTool 1.0 2.0 3.0 with 300.0 mm/s, acc 50.0%, smooth 0.0%, "
                             "abortcond din1"));
    CommandRelative base = Read("<Relative AbortCondition=\"false\" MoType=\"cartbase\" x=\"1\" />", false);
    // A missing vel is read as 0, not left at the 10 that a joint motion keeps.
    EXPECT_TRUE(log.ContainsPart("Relative CartBase 1.0 0.0 0.0 with 0.0 mm/s"));
}

// AbortCondition is checked before anything else is taken over, so the given acc of 90 must not
// replace the initial 30. A missing MoType is refused too, unlike an unknown one.
TEST_F(CommandRelativeTest, IncompleteElementsAreRefused)
{
    CommandRelative noCondition = Read("<Relative MoType=\"joint\" acc=\"90\" smooth=\"0\" />");
    EXPECT_FALSE(noCondition.readOk);
    EXPECT_FLOAT_EQ(noCondition.acc, 30);  // nothing further is read
    EXPECT_FLOAT_EQ(noCondition.smooth, 30);
    EXPECT_TRUE(log.Contains("Could not read CommandRelative, incomplete arguments"));
    CommandRelative noType = Read("<Relative AbortCondition=\"false\" x=\"5\" />");
    EXPECT_FALSE(noType.readOk);
    EXPECT_TRUE(log.Contains("Command Relative: Attribute \"MoType\" not found! Cannot read command!"));
    // One entry per refusal; the log is not cleared between the two reads.
    EXPECT_EQ(log.ErrorTexts().size(), 2u);
}

// The start is turned by A = 90, so the x axis of the tool points along y of the base. The same
// offset of 10 leads to (100, 10, 0) in the tool frame and to (110, 0, 0) in the base frame.
TEST_F(CommandRelativeTest, TargetsInTheThreeFrames)
{
    const DataTypes::RobotState start = StateAt(100, 0, 0, 90, 0, 0);
    CommandRelative tool = Read("<Relative AbortCondition=\"false\" MoType=\"CartTool\" x=\"10\" e1=\"3\" />");
    DataTypes::RobotState t = Target(tool, start);
    EXPECT_NEAR(t.pose(0, 3), 100, 1e-4);
    EXPECT_NEAR(t.pose(1, 3), 10, 1e-4);
    EXPECT_NEAR(t.pose(2, 3), 0, 1e-4);
    EXPECT_FLOAT_EQ(t.angleA, 90);
    EXPECT_NEAR(t.pose(1, 0), 1, 1e-5);  // orientation of the start
    EXPECT_FLOAT_EQ(t.jointSetpoints[6], 3);

    CommandRelative base = Read("<Relative AbortCondition=\"false\" MoType=\"CartBase\" x=\"10\" />");
    t = Target(base, start);
    EXPECT_NEAR(t.pose(0, 3), 110, 1e-4);
    EXPECT_NEAR(t.pose(1, 3), 0, 1e-4);
    // A shift in the base frame must leave the rotation part exactly as it was, so the whole
    // matrix is compared.
    EXPECT_TRUE(t.pose == StateAt(110, 0, 0, 90, 0, 0).pose);

    DataTypes::RobotState jointStart = start;
    // A start value other than 0 shows that the offset is added: 10 + 5 = 15.
    jointStart.jointSetpoints[0] = 10;
    CommandRelative joint = Read("<Relative AbortCondition=\"false\" MoType=\"joint\" a1=\"5\" e3=\"1\" />");
    t = Target(joint, jointStart);
    EXPECT_FLOAT_EQ(t.jointSetpoints[0], 15);
    EXPECT_FLOAT_EQ(t.jointSetpoints[8], 1);
    // For a joint motion the pose is handed on from the start and not recomputed from the new
    // joint values, so callers must not take it for the pose at the target.
    EXPECT_TRUE(t.pose == start.pose);
}

// With four robot joints and one external axis, the offsets of a5, a6, e2 and e3 are dropped.
TEST_F(CommandRelativeTest, MissingJointsIgnoreTheirOffsets)
{
    CommandRelative joint = Read("<Relative AbortCondition=\"false\" MoType=\"joint\" a1=\"1\" a4=\"4\" a5=\"5\" "
                                 "a6=\"6\" e1=\"7\" e2=\"8\" e3=\"9\" />");
    joint.nrRobotJoints = 4;
    joint.nrExternalJoints = 1;
    DataTypes::RobotState t = Target(joint, DataTypes::RobotState());
    // External axes start at index 6 even when the robot has fewer than six joints, so the 7 of e1
    // stays there and does not move up behind a4.
    const float expected[9] = {1, 0, 0, 4, 0, 0, 7, 0, 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(t.jointSetpoints[i], expected[i]) << i;
    }
}

// 50 percent of 45 per second over 10 ms gives 0.225 per call. After 44 calls 9.9 is reached, and
// the remaining tenth is covered by setting the target directly.
TEST_F(CommandRelativeTest, JointInterpolationRunsAtItsShareAndSnapsWithinATenth)
{
    CommandRelative joint = Read("<Relative AbortCondition=\"false\" MoType=\"joint\" a3=\"10\" velPercent=\"50\" />");
    joint.successor = 4;
    DataTypes::RobotState state;
    ASSERT_EQ(joint.Interpolate(10, 100, &state), -1);
    EXPECT_NEAR(state.jointSetpoints[2], 0.225f, 1e-5);
    // Starts at 1 to include the call made above.
    int calls = 1, result = -1;
    while (result == -1 && calls < 1000) {
        result = joint.Interpolate(10, 100, &state);
        ++calls;
    }
    EXPECT_EQ(result, 4);
    // 9.9 covered at 0.225 per cycle, then the snap: 44 moving calls and the arrival.
    EXPECT_EQ(calls, 45);
    EXPECT_FLOAT_EQ(state.jointSetpoints[2], 10);
    // The flag is set again on arrival, so the same statement can be run once more, for instance
    // in a loop, and will compute a new target.
    EXPECT_TRUE(joint.firstEntry);
}

// The offset of 0.05 mm is smaller than one step of 1 mm. The first call returns the successor,
// yet the offset must still be applied: x ends at 10.05 and not at 10.
TEST_F(CommandRelativeTest, CartesianInterpolationOfASmallOffsetArrivesAtOnce)
{
    CommandRelative tiny = Read("<Relative AbortCondition=\"false\" MoType=\"CartBase\" x=\"0.05\" vel=\"100\" />");
    tiny.successor = 2;
    DataTypes::RobotState state = StateAt(10, 0, 0);
    EXPECT_EQ(tiny.Interpolate(10, 100, &state), 2);
    EXPECT_NEAR(state.pose(0, 3), 10.05, 1e-5);
}

// At A = 90 a tool movement in x shows up in y of the base. One call at full override gives 1 mm,
// the next at 50 percent adds 0.5 mm, so y is 1.5.
TEST_F(CommandRelativeTest, CartesianInterpolationInTheToolFrameAndOverrideChange)
{
    CommandRelative tool = Read("<Relative AbortCondition=\"false\" MoType=\"CartTool\" x=\"20\" vel=\"100\" />");
    tool.successor = 5;
    DataTypes::RobotState state = StateAt(100, 0, 0, 90, 0, 0);
    ASSERT_EQ(tool.Interpolate(10, 100, &state), -1);
    EXPECT_NEAR(tool.cartStep, 1, 1e-5);
    EXPECT_NEAR(state.pose(1, 3), 1, 1e-4);
    tool.Interpolate(10, 50, &state);
    EXPECT_NEAR(tool.cartStep, 0.5, 1e-5);
    EXPECT_NEAR(state.pose(1, 3), 1.5, 1e-4);
    int calls = 0, result = -1;
    while (result == -1 && calls < 1000) {
        result = tool.Interpolate(10, 50, &state);
        ++calls;
    }
    EXPECT_EQ(result, 5);
    EXPECT_NEAR(state.pose(0, 3), 100, 1e-4);
    // The changed step size must not shift the end point: y is 20 from the original start, while x
    // and the angle stay as they were.
    EXPECT_NEAR(state.pose(1, 3), 20, 1e-5);
    EXPECT_FLOAT_EQ(state.angleA, 90);
}

// The external axis sets the duration of 2 s or 200 cycles: 90/200 = 0.45 for the axis and 10/200
// = 0.05 mm for the path. Halving the override must halve both steps, otherwise the two parts
// would no longer arrive together.
TEST_F(CommandRelativeTest, ExternalAxisLeadsWhenItNeedsLonger)
{
    // 10 mm at 100 mm/s (0.1 s) against an external axis of 90 at 45/s (2 s).
    CommandRelative relative =
        Read("<Relative AbortCondition=\"false\" MoType=\"CartBase\" x=\"10\" e2=\"90\" vel=\"100\" />");
    DataTypes::RobotState state = StateAt(0, 0, 0);
    ASSERT_EQ(relative.Interpolate(10, 100, &state), -1);
    EXPECT_NEAR(relative.extStep, 0.45, 1e-5);
    EXPECT_NEAR(relative.cartStep, 0.05, 1e-5);
    relative.Interpolate(10, 50, &state);
    EXPECT_NEAR(relative.extStep, 0.225, 1e-5);
    EXPECT_NEAR(relative.cartStep, 0.025, 1e-5);
}

// Three cases share one state, which works because none of them moves it: a path without vel, a
// motion without any offset, and a joint motion without velPercent.
TEST_F(CommandRelativeTest, ZeroVelocityOrNoDistanceNeverGivesNaN)
{
    CommandRelative noVel = Read("<Relative AbortCondition=\"false\" MoType=\"CartBase\" x=\"5\" />");
    DataTypes::RobotState state = StateAt(0, 0, 0);
    for (int call = 0; call < 100; ++call) {
        // A missing vel counts as 0, so the statement keeps returning -1 and the step stays 0.
        ASSERT_EQ(noVel.Interpolate(10, 100, &state), -1);
    }
    EXPECT_EQ(noVel.cartStep, 0.0f);
    EXPECT_EQ(noVel.extStep, 0.0f);
    EXPECT_FLOAT_EQ(state.pose(0, 3), 0);

    // Neither a path nor a leading external axis: zero steps and arrival.
    CommandRelative nothing = Read("<Relative AbortCondition=\"false\" MoType=\"CartTool\" vel=\"100\" />");
    nothing.successor = 1;
    // With no distance to cover, the statement leaves at the first call in spite of its valid
    // speed.
    EXPECT_EQ(nothing.Interpolate(10, 100, &state), 1);
    EXPECT_FALSE(std::isnan(nothing.cartStep));
    EXPECT_FALSE(std::isnan(nothing.extStep));

    // A missing velPercent also counts as 0, so joint 1 stays at 0 and its 5 degrees are not
    // reached.
    CommandRelative noPercent = Read("<Relative AbortCondition=\"false\" MoType=\"joint\" a1=\"5\" />");
    for (int call = 0; call < 100; ++call) {
        ASSERT_EQ(noPercent.Interpolate(10, 100, &state), -1);
    }
    EXPECT_FLOAT_EQ(state.jointSetpoints[0], 0);
}

// The condition alone decides the result of InterpolateLogic here: "true" leads to the successor
// 6, "false" keeps the statement active with -1.
TEST_F(CommandRelativeTest, AbortCondition)
{
    Programs::ProgramMemory memory;
    for (const char* condition : {"false", "true"}) {
        CommandRelative relative = Read(std::string("<Relative AbortCondition=\"") + condition + "\" MoType=\"joint\" />");
        relative.programMemory = &memory;
        relative.successor = 6;
        DataTypes::RobotState state;
        EXPECT_EQ(relative.InterpolateLogic(10, 100, &state), std::string(condition) == "true" ? 6 : -1);
    }
}

} // namespace
