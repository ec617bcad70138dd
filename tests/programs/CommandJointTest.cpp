// Joint motion statement: reading, target for the path generator, logic-program cycles, abort test.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include <tinyxml2.h>

#include "programs/Command.h"
#include "programs/CommandJoint.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "support/LogCapture.h"

namespace {

// Reads one element text into a fresh statement.
CommandJoint Read(const std::string& xml, bool quiet = false)
{
    // The document lives only in this function, so the returned statement has to own copies of its
    // values. Program memory is not connected here; tests that use variables or conditions set it
    // themselves.
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    CommandJoint joint;
    joint.ReadXML(document.RootElement(), quiet);
    return joint;
}

// Calls Interpolate until it leaves the statement; the number of calls, or -1 past the limit.
int CallsToArrive(Command& command, DataTypes::RobotState& state, float overridePercent, int limit)
{
    // Counting starts at 1, so a statement that is left in its first cycle gives 1. Any result
    // other than -1 counts as leaving, whichever successor it names.
    for (int call = 1; call <= limit; ++call) {
        if (command.Interpolate(10, overridePercent, &state) != -1) {
            return call;
        }
    }
    // Unlike the -1 of Interpolate, which means "still moving", this one means that the limit was
    // used up.
    return -1;
}

// Supplies fresh program memory and log capture, and also serves as the base of the parameterized
// fixtures below.
class CommandJointTest : public ::testing::Test {
protected:
    // Storing again under the same name replaces the earlier position, which the test of repeated
    // reading relies on.
    void StorePosition(const std::string& name, const DataTypes::RobotState& state)
    {
        memory.SetVariable(Programs::MemoryPosition(name, state, false), Programs::StoreContentType::Unchanged);
    }

    Programs::ProgramMemory memory;
    TestSupport::LogCapture log;
};

TEST_F(CommandJointTest, ReadsNumericalJointsAndLogsTheirLine)
{
    // The attributes a3, a4, a5 and e2 are left out on purpose; missing joints read as 0 and do
    // not make the element incomplete.
    CommandJoint joint = Read("<Joint Nr=\"3\" a1=\"10\" a2=\"-20.5\" a6=\"60\" e1=\"7\" e3=\"9\" velPercent=\"40\" "
                              "acc=\"25\" smooth=\"0\" AbortCondition=\"din1\" />");
    ASSERT_TRUE(joint.readOk);
    EXPECT_EQ(joint.className, "CommandJoint");
    EXPECT_EQ(joint.commandType, CommandTypeJoint);
    // Indices 0 to 5 are the robot joints a1 to a6, and 6 to 8 the external joints e1 to e3.
    const float expected[9] = {10, -20.5f, 0, 0, 0, 60, 7, 0, 9};
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(joint.targetState.jointSetpoints[i], expected[i]) << i;
    }
    EXPECT_FLOAT_EQ(joint.velPercent, 40);
    EXPECT_FLOAT_EQ(joint.acc, 25);
    EXPECT_FLOAT_EQ(joint.smooth, 0);
    EXPECT_EQ(joint.abortCondition, "din1");
    EXPECT_TRUE(log.Contains("   Nr. 3: Joint 10.0 -20.5 0.0 0.0 0.0 60.0  ExtJoints 7.0 0.0 9.0  with vel 40.0%, "
                             "acc 25.0%, smooth 0.0%, abortcond din1"));
}

TEST_F(CommandJointTest, DefaultsAndUnparseableNumbersKeepDefaults)
{
    // Unlike the circular statement, this one tolerates unreadable numbers: "abc" leaves the joint
    // at 0 and "fast" leaves acc at 50. The missing velPercent becomes 0, so such a statement
    // reads well but does not move.
    CommandJoint joint = Read("<Joint a1=\"abc\" acc=\"fast\" AbortCondition=\"false\" />", true);
    ASSERT_TRUE(joint.readOk);
    EXPECT_FLOAT_EQ(joint.targetState.jointSetpoints[0], 0);
    EXPECT_FLOAT_EQ(joint.velPercent, 0);
    EXPECT_FLOAT_EQ(joint.acc, 50);
    EXPECT_FLOAT_EQ(joint.smooth, 20);
    // The quiet flag suppresses the description line, and the unreadable numbers are not reported
    // either.
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(CommandJointTest, VariableSourceInAnyCaseIsAcceptedWithLowerCasedName)
{
    // Both the source and the variable name are folded to lower case. The circular statement
    // differs here, as it keeps its names as written.
    CommandJoint joint = Read("<Joint Source=\"VaRiAbLe\" Nr=\"2\" VariableName=\"Pick1\" velPercent=\"10\" "
                              "AbortCondition=\"false\" a1=\"99\" />");
    ASSERT_TRUE(joint.readOk);
    EXPECT_EQ(joint.source, "variable");
    EXPECT_EQ(joint.variableName, "pick1");
    EXPECT_TRUE(log.Contains("   Nr. 2: JointbyVar pick1 with vel 10.0%, acc 50.0%, smooth 20.0%, abortcond false"));
}

TEST_F(CommandJointTest, LongConditionIsLoggedWhole)
{
    std::string condition = "din1";
    // Builds a condition of at least 1500 characters, long enough to expose a description line
    // that is cut off by a fixed-size buffer.
    while (condition.size() < 1500) {
        condition += " or din1";
    }
    CommandJoint joint = Read("<Joint Source=\"variable\" VariableName=\"p\" AbortCondition=\"" + condition + "\" />");
    ASSERT_TRUE(joint.readOk);
    // The element has no Nr, velPercent, acc or smooth, so the line also shows their defaults 0,
    // 0, 50 and 20.
    EXPECT_TRUE(log.Contains("   Nr. 0: JointbyVar p with vel 0.0%, acc 50.0%, smooth 20.0%, abortcond " + condition));
}

TEST_F(CommandJointTest, IncompleteElementsAreRefused)
{
    struct Case {
        const char* xml;
        const char* logText;  // empty: the statement logs nothing of its own
        bool isError;
    };
    // The three rows fail in different ways: a missing AbortCondition is logged as an error, a
    // missing VariableName is refused silently, and an unknown source gives an ordinary log line.
    const Case cases[] = {
        {"<Joint a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" a5=\"5\" a6=\"6\" velPercent=\"10\" />",
         "Could not read CommandJoint, incomplete arguments", true},
        {"<Joint Source=\"variable\" AbortCondition=\"false\" />", "", false},
        {"<Joint Source=\"teach\" AbortCondition=\"false\" />", "ERROR: could not read Joint cmd, wrong source type!",
         false},
    };
    for (const Case& c : cases) {
        log.Clear();
        CommandJoint joint = Read(c.xml);
        EXPECT_FALSE(joint.readOk) << c.xml;
        // An empty expected text means silence, so it needs its own branch; searching the log for
        // an empty text would prove nothing.
        if (*c.logText == '\0') {
            EXPECT_TRUE(log.Texts().empty()) << c.xml;
        } else if (c.isError) {
            ASSERT_EQ(log.ErrorTexts().size(), 1u) << c.xml;
            EXPECT_EQ(log.ErrorTexts()[0], c.logText);
        } else {
            EXPECT_TRUE(log.Contains(c.logText)) << c.xml;
            // The text begins with "ERROR:" but is logged at the ordinary level, so the error list
            // must stay empty.
            EXPECT_TRUE(log.ErrorTexts().empty()) << c.xml;
        }
    }
}

TEST_F(CommandJointTest, TargetDropsMissingJointsAndCarriesNoOffsets)
{
    CommandJoint joint = Read("<Joint a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" a5=\"5\" a6=\"6\" e1=\"7\" e2=\"8\" e3=\"9\" "
                              "velPercent=\"35\" acc=\"45\" smooth=\"15\" AbortCondition=\"false\" />",
                              true);
    // With four robot joints and one external joint, a5, a6, e2 and e3 have to become 0. The
    // external joint stays at index 6 and does not move up behind the fourth robot joint.
    joint.nrRobotJoints = 4;
    joint.nrExternalJoints = 1;
    // The offsets are large, so that one added by mistake to any joint would be obvious in the
    // target.
    float offsets[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    joint.jointOffsets = offsets;
    DataTypes::RobotState start, target;
    // The values of -1 differ from all expected results, so an output that is not written shows
    // up.
    float vel = -1, velPercent = -1, acc = -1, smooth = -1;
    joint.GetTargetPosition(&start, &target, vel, velPercent, acc, smooth);
    const float expected[9] = {1, 2, 3, 4, 0, 0, 7, 0, 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(target.jointSetpoints[i], expected[i]) << i;
    }
    EXPECT_FLOAT_EQ(vel, 10);  // the base's vel, passed on unchanged
    EXPECT_FLOAT_EQ(velPercent, 35);
    EXPECT_FLOAT_EQ(acc, 45);
    EXPECT_FLOAT_EQ(smooth, 15);
}

TEST_F(CommandJointTest, VariableTargetIsReadAnewAtEachCall)
{
    // The name is written "P1" but looked up as "p1", because reading folds it to lower case.
    CommandJoint joint = Read("<Joint Source=\"variable\" VariableName=\"P1\" AbortCondition=\"false\" />", true);
    joint.programMemory = &memory;
    DataTypes::RobotState stored;
    stored.jointSetpoints[0] = 11;
    StorePosition("p1", stored);
    DataTypes::RobotState start, target;
    float v, vp, a, s;
    joint.GetTargetPosition(&start, &target, v, vp, a, s);
    EXPECT_FLOAT_EQ(target.jointSetpoints[0], 11);
    // Changes the stored position between two calls on the same statement. A target cached at the
    // first call would still give 11.
    stored.jointSetpoints[0] = 22;
    StorePosition("p1", stored);
    joint.GetTargetPosition(&start, &target, v, vp, a, s);
    EXPECT_FLOAT_EQ(target.jointSetpoints[0], 22);
}

TEST_F(CommandJointTest, MissingOrNumberVariableIsRefusedNotMovedTo)
{
    // Reading succeeds although no such variable exists, because the name is resolved only when
    // the motion needs its target.
    CommandJoint joint = Read("<Joint Source=\"variable\" VariableName=\"p1\" AbortCondition=\"false\" />", true);
    joint.programMemory = &memory;
    DataTypes::RobotState start, target, state;
    float v, vp, a, s;
    try {
        joint.GetTargetPosition(&start, &target, v, vp, a, s);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Command: Could not find variable \"p1\"!");
    }
    // Now the name exists but holds a number. It is refused with the same exception type, and the
    // log tells this case apart from a missing variable.
    memory.SetVariableSingle("p1", 5.0, true);
    EXPECT_THROW(joint.GetTargetPosition(&start, &target, v, vp, a, s), std::invalid_argument);
    // The logic-program path has to refuse as well. Otherwise a target that was never filled in
    // would be approached as if it were a real position.
    EXPECT_THROW(joint.Interpolate(10, 100, &state), std::invalid_argument);
    EXPECT_TRUE(log.Contains("Memory: Variable p1 is not a position variable!"));
}

// One joint 90 degrees away at velPercent 50, maximum 45 deg/s, 10 ms cycles.
struct CycleCase {
    float overridePercent;
    // Degrees moved in one cycle: 45 deg/s times 0.5 times the override times 0.01 s, which is
    // 0.225 at full override and 0.1125 at half.
    float perCycle;
    // The range leaves room for float rounding and the arrival tolerance around the ideal count.
    int minCalls;
    int maxCalls;
};

class JointCycles : public CommandJointTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(JointCycles, LeadingJointRunsAtItsShareOfMaximumAndArrives)
{
    const CycleCase& c = GetParam();
    CommandJoint joint = Read("<Joint a2=\"90\" velPercent=\"50\" AbortCondition=\"false\" />", true);
    joint.successor = 7;
    DataTypes::RobotState state;
    // The first call already moves the joint by one full step, so no cycle is lost on preparing
    // the motion.
    ASSERT_EQ(joint.Interpolate(10, c.overridePercent, &state), -1);
    EXPECT_NEAR(state.jointSetpoints[1], c.perCycle, 1e-4);
    EXPECT_FLOAT_EQ(state.jointSetpoints[0], 0);
    // Starts at 1 because the call above belongs to the motion.
    int calls = 1;
    int result = -1;
    while (result == -1 && calls < 5000) {
        result = joint.Interpolate(10, c.overridePercent, &state);
        ++calls;
    }
    EXPECT_EQ(result, 7);
    EXPECT_GE(calls, c.minCalls);
    EXPECT_LE(calls, c.maxCalls);
    // Arrival has to give the target value itself, without the rounding error of some hundred
    // added steps and without overshoot.
    EXPECT_FLOAT_EQ(state.jointSetpoints[1], 90);
    EXPECT_TRUE(joint.firstEntry);
}

// The ideal counts are 90 / 0.225 = 400 and 90 / 0.1125 = 800 cycles.
INSTANTIATE_TEST_SUITE_P(TwoOverrides, JointCycles,
                         ::testing::Values(CycleCase{100, 0.225f, 399, 402}, CycleCase{50, 0.1125f, 799, 802}));

// Maximum 45 deg/s, 10 ms cycles: 0.45 per cycle at most, however fast the program asks.
struct SpeedCase {
    const char* name;
    // Kept as text because it is pasted into the element, so the value also passes through the
    // number parser.
    const char* velPercent;
    float overridePercent;
};

class JointSpeedCap : public CommandJointTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(JointSpeedCap, NoJointGoesBeyondItsMaximumVelocity)
{
    CommandJoint joint = Read(std::string("<Joint a2=\"90\" velPercent=\"") + GetParam().velPercent +
                                  "\" AbortCondition=\"false\" />",
                              true);
    DataTypes::RobotState state;
    float last = 0.0f;
    // Ten cycles of 0.45 reach only 4.5 of the 90 degrees, so arrival cannot shorten any of the
    // measured steps.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(joint.Interpolate(10, GetParam().overridePercent, &state), -1);
        // Compares the change since the previous cycle, so that a single fast step is found even
        // if the average speed were right.
        EXPECT_NEAR(state.jointSetpoints[1] - last, 0.45f, 1e-4) << "cycle " << i;
        last = state.jointSetpoints[1];
    }
}

// The last argument names each case after its first field. Such names have to be unique and may
// contain only letters, digits and underscores, hence "Program1e30" and not the bare parameters.
INSTANTIATE_TEST_SUITE_P(Fast, JointSpeedCap,
                         ::testing::Values(SpeedCase{"Full", "100", 100}, SpeedCase{"Program400", "400", 100},
                                           SpeedCase{"Program1e30", "1e30", 100}, SpeedCase{"Override400", "100", 400}),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

TEST_F(CommandJointTest, AllJointsArriveTogether)
{
    // At full speed joint 1 needs 30 / 45 = 0.67 s, joint 2 needs 90 / 45 = 2 s and the external
    // axis 45 / 90 = 0.5 s. The slowest one leads, whatever its direction.
    CommandJoint joint = Read("<Joint a1=\"30\" a2=\"-90\" e1=\"45\" velPercent=\"100\" AbortCondition=\"false\" />",
                              true);
    joint.jointMaxVelocities[6] = 90;  // an external axis twice as fast
    DataTypes::RobotState state;
    ASSERT_EQ(joint.Interpolate(10, 100, &state), -1);
    // The lead (joint 2, 2 s at full speed) moves 0.45; the others the same fraction of their way.
    EXPECT_NEAR(state.jointSetpoints[1], -0.45f, 1e-5);
    // The lead covers 0.45 / 90 = 0.005 of its way per cycle, so joint 1 moves 30 * 0.005 = 0.15
    // and the external axis 45 * 0.005 = 0.225. Running each at its own maximum would let them
    // arrive apart.
    EXPECT_NEAR(state.jointSetpoints[0], 0.15f, 1e-5);
    EXPECT_NEAR(state.jointSetpoints[6], 0.225f, 1e-5);
}

TEST_F(CommandJointTest, OffsetsShiftTheEndInTheLogicProgramOnly)
{
    CommandJoint joint = Read("<Joint a1=\"10\" velPercent=\"100\" AbortCondition=\"false\" />", true);
    float offsets[9] = {5, 0, 0, 0, 0, 0, 0, 0, 0};
    joint.jointOffsets = offsets;
    DataTypes::RobotState state;
    // The end is 10 + 5 = 15 degrees away, about 34 cycles at 0.45 each, so the limit is generous.
    // The fatal check keeps the position from being judged after a motion that did not arrive.
    ASSERT_NE(CallsToArrive(joint, state, 100, 1000), -1);
    EXPECT_FLOAT_EQ(state.jointSetpoints[0], 15);
    DataTypes::RobotState target;
    float v, vp, a, s;
    // The target for the path generator is the programmed 10 even with offsets set, so whoever
    // uses it has to know that they are not included.
    joint.GetTargetPosition(&state, &target, v, vp, a, s);
    EXPECT_FLOAT_EQ(target.jointSetpoints[0], 10);
}

TEST_F(CommandJointTest, ZeroVelocityStaysWithoutNaNUnlessAlreadyThere)
{
    // No velPercent is given, so it is 0 and the joint may neither move nor report arrival.
    CommandJoint away = Read("<Joint a1=\"10\" AbortCondition=\"false\" />", true);
    DataTypes::RobotState state;
    EXPECT_EQ(CallsToArrive(away, state, 100, 500), -1);
    EXPECT_FLOAT_EQ(state.jointSetpoints[0], 0);

    // A negative velocity stays too instead of running away from the end.
    CommandJoint negative = Read("<Joint a1=\"10\" velPercent=\"-50\" AbortCondition=\"false\" />", true);
    EXPECT_EQ(CallsToArrive(negative, state, 100, 500), -1);
    EXPECT_FLOAT_EQ(state.jointSetpoints[0], 0);

    // All joints are programmed to 0 and the state is there already. Arrival therefore has to be
    // recognized before the zero velocity can hold the statement.
    CommandJoint there = Read("<Joint AbortCondition=\"false\" />", true);
    there.successor = 3;
    EXPECT_EQ(there.Interpolate(10, 100, &state), 3);

    // No joint with a maximum: nothing leads, the end is taken at once.
    CommandJoint noMaxima = Read("<Joint a1=\"10\" velPercent=\"50\" AbortCondition=\"false\" />", true);
    // A maximum of 0 would divide by zero when the travel time is calculated, so such joints
    // cannot lead. With none left to lead, the statement ends in its first cycle.
    for (float& m : noMaxima.jointMaxVelocities) {
        m = 0;
    }
    noMaxima.successor = 4;
    EXPECT_EQ(noMaxima.Interpolate(10, 100, &state), 4);
    EXPECT_FLOAT_EQ(state.jointSetpoints[0], 10);
    // A division by zero for a single joint would leave infinity or NaN in its setpoint, so all of
    // them are checked.
    for (float v : state.jointSetpoints) {
        EXPECT_TRUE(std::isfinite(v));
    }
}

TEST_F(CommandJointTest, AbortConditionIsEvaluatedAgainstTheState)
{
    CommandJoint joint = Read("<Joint AbortCondition=\"din1\" />", true);
    // The condition is evaluated through the program memory, so it has to be connected first.
    joint.programMemory = &memory;
    joint.successor = 5;
    DataTypes::RobotState state;
    EXPECT_EQ(joint.InterpolateLogic(10, 100, &state), -1);
    // The name din1 counts from 1 and the array from 0. The same statement then gives its
    // successor, so the condition is evaluated again at each call.
    state.digitalInputs[0] = true;
    EXPECT_EQ(joint.InterpolateLogic(10, 100, &state), 5);
}

TEST_F(CommandJointTest, DescribesItselfWithoutLogging)
{
    CommandJoint joint;
    joint.successor = 4;
    // Only the first successor was set; the other numbers are what a fresh statement carries.
    EXPECT_EQ(joint.ToString(), "Command Joint  - Pre: -42 - Succ: 4 -2 -2");
    EXPECT_TRUE(log.Texts().empty());
}

TEST(MotionStatementTable, ElementsCreateTheirClasses)
{
    // Each pair holds an element name as written in a program and the class that has to be created
    // for it.
    const char* const pairs[4][2] = {{"Joint", "CommandJoint"},
                                     {"Linear", "CommandLinear"},
                                     {"Circular", "CommandCircular"},
                                     {"Relative", "CommandRelative"}};
    for (const auto& pair : pairs) {
        const Command::StatementClass* row = Command::FindStatementClass(pair[0]);
        // An unknown element has no row, so this has to stop the test before the pointer is used.
        ASSERT_NE(row, nullptr) << pair[0];
        std::shared_ptr<Command> made = row->create();
        EXPECT_EQ(made->className, pair[1]);
        // The table and the created object each carry the class name, and the two have to agree.
        EXPECT_EQ(row->className, made->className);
        // A class that forgets to set its own type would show up here as the general one.
        EXPECT_NE(made->commandType, CommandTypeOther);
        EXPECT_FALSE(made->IsCombinable());
    }
}

} // namespace
