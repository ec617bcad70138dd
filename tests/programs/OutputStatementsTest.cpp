// Output (DIO), Gripper, SetVel and System: effects on the robot state, refusals, written lines, registration.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "programs/Command.h"
#include "programs/CommandDIO.h"
#include "programs/CommandGripper.h"
#include "programs/CommandSetVelocity.h"
#include "programs/CommandSystem.h"
#include "programs/StatementDriver.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"

using TestSupport::ReadStatement;

namespace {

// Counting the set entries lets a test prove that one entry changed and all others stayed as they
// were.
int CountSet(const bool* values, int n)
{
    int set = 0;
    for (int i = 0; i < n; ++i) {
        set += values[i] ? 1 : 0;
    }
    return set;
}

struct DioCase {
    const char* channel;
    const char* state;
    bool output;  // digital output rather than global signal
    // Zero-based, while the number in the channel text starts at 1: DOut1 is entry 0.
    int index;    // -1: refused
    const char* logText;
};

TEST(OutputStatementsTest, OutputChannelsAndStates)
{
    const char* refusedName = "Error: could not read Digital-Out command: invalid channel name in DIO command";
    // The number starts after the first four characters, whatever they are, so XXXX7 gives 7 - 1 =
    // 6. std::stoi skips leading blanks and stops at the first other character, so " 12abc" gives
    // 12 and entry 11. Valid numbers are 1 to 64 for outputs and 1 to 100 for signals. True and
    // true switch on; TRUE switches off. The last two rows end in the text of the std::stoi
    // exception, whose wording depends on the standard library.
    const DioCase cases[] = {
        {"DOut1", "True", true, 0, "   Nr. 1: DOut channel 0 state 1"},
        {"DOut64", "true", true, 63, "   Nr. 1: DOut channel 63 state 1"},
        {"GSig100", "true", false, 99, "   Nr. 1: GSig channel 99 state 1"},
        {"gsig5", "True", false, 4, "   Nr. 1: GSig channel 4 state 1"},
        {"GSIG5", "True", true, 4, "   Nr. 1: DOut channel 4 state 1"},  // only the two prefixes count
        {"XXXX7", "True", true, 6, "   Nr. 1: DOut channel 6 state 1"},
        {"DOut 12abc", "True", true, 11, "   Nr. 1: DOut channel 11 state 1"},
        {"DOut3", "TRUE", true, 2, "   Nr. 1: DOut channel 2 state 0"},
        {"DOut65", "True", true, -1, refusedName},
        {"GSig101", "True", false, -1, refusedName},
        {"DOut0", "True", true, -1, refusedName},
        {"DOut-3", "True", true, -1, refusedName},
        {"Out1", "True", true, -1, refusedName},
        {"DOutx", "True", true, -1, "Error: could not read Digital-Out command: stoi"},
        {"DOut99999999999", "True", true, -1, "Error: could not read Digital-Out command: stoi"},
    };
    for (const DioCase& c : cases) {
        // A new capture per case, so a message from an earlier row can't satisfy the check.
        TestSupport::LogCapture log;
        auto dio = ReadStatement<CommandDIO>(std::string("<Output Nr=\"1\" Channel=\"") + c.channel + "\" State=\"" +
                                             c.state + "\"/>");
        EXPECT_TRUE(log.Contains(c.logText)) << c.channel;
        if (c.index < 0) {
            EXPECT_FALSE(dio->readOk) << c.channel;
            continue;
        }
        ASSERT_TRUE(dio->readOk) << c.channel;
        DataTypes::RobotState state;
        // Switching on shows which entry was targeted; switching off is seen from a state that is all on.
        const bool on = dio->channelState;
        if (!on) {
            for (bool& b : state.digitalOutputs) b = true;
            for (bool& b : state.globalSignals) b = true;
        }
        dio->successor = 3;
        EXPECT_EQ(dio->Interpolate(10, 100, &state), 3);
        // The array that must change and the one that must not; GSig channels swap the two.
        const bool* target = c.output ? state.digitalOutputs : state.globalSignals;
        const bool* other = c.output ? state.globalSignals : state.digitalOutputs;
        const int targetCount = c.output ? DataTypes::RobotState::maxIOs : DataTypes::RobotState::maxSignals;
        const int otherCount = c.output ? DataTypes::RobotState::maxSignals : DataTypes::RobotState::maxIOs;
        EXPECT_EQ(target[c.index], on) << c.channel;
        // Switching on starts from all off and leaves one entry set. Switching off starts from all
        // on: DOut3 with TRUE leaves 64 - 1 = 63 outputs and all 100 signals set.
        EXPECT_EQ(CountSet(target, targetCount), on ? 1 : targetCount - 1) << c.channel;
        EXPECT_EQ(CountSet(other, otherCount), on ? 0 : otherCount) << c.channel;
    }
}

TEST(OutputStatementsTest, OutputNeedsChannelAndState)
{
    TestSupport::LogCapture log;
    EXPECT_FALSE(ReadStatement<CommandDIO>(R"(<Output Channel="DOut1"/>)")->readOk);
    EXPECT_FALSE(ReadStatement<CommandDIO>(R"(<Output State="True"/>)")->readOk);
    // One message per refused element, whichever of the two attributes is absent.
    EXPECT_EQ(log.Count("Could not read CommandDIO, incomplete arguments"), 2);
}

TEST(OutputStatementsTest, AnOutputBuiltOutOfRangeWritesNothing)
{
    TestSupport::LogCapture log;
    CommandDIO dio;  // as a caller that builds one directly might
    // Entries run from 0 to maxIOs - 1 = 63, so this is the first one past the end. No reader has
    // checked it, which leaves the range check to Interpolate.
    dio.channel = DataTypes::RobotState::maxIOs;
    dio.channelState = true;
    dio.successor = 1;
    DataTypes::RobotState state;
    // The successor is still returned: a bad channel is logged and skipped, and the program goes
    // on.
    EXPECT_EQ(dio.Interpolate(10, 100, &state), 1);
    EXPECT_EQ(CountSet(state.digitalOutputs, DataTypes::RobotState::maxIOs), 0);
    EXPECT_EQ(CountSet(state.globalSignals, DataTypes::RobotState::maxSignals), 0);
    EXPECT_TRUE(log.Contains("Error: Digital-Out command: channel 64 is outside the digital outputs"));
}

TEST(OutputStatementsTest, GripperPositionIsClampedAndHandedToTheCycle)
{
    struct Case {
        const char* attribute;
        float position;
    };
    // Numbers are limited to 0 to 100. A missing, infinite or unreadable position becomes 0 and
    // the element is still accepted. Infinity is therefore not clamped like 150, which would have
    // given 100.
    const Case cases[] = {{R"(Position="37.5")", 37.5f}, {R"(Position="150")", 100.0f}, {R"(Position="-5")", 0.0f},
                          {"", 0.0f},                    {R"(Position="inf")", 0.0f},   {R"(Position="wide")", 0.0f}};
    for (const Case& c : cases) {
        TestSupport::LogCapture log;
        auto gripper = ReadStatement<CommandGripper>(std::string("<Gripper Nr=\"2\" ") + c.attribute + "/>", nullptr,
                                                     true);
        ASSERT_TRUE(gripper->readOk) << c.attribute;
        char line[64];
        std::snprintf(line, sizeof line, "   Nr. 2: Gripper Position %.1f", static_cast<double>(c.position));
        EXPECT_TRUE(log.Contains(line)) << c.attribute;  // logged even when quiet
        DataTypes::RobotState state;
        // Outside the permitted range, so an expected 0 can't be mistaken for a value that was
        // never written.
        state.gripperSetpoints[0] = -1.0f;
        gripper->successor = 5;
        EXPECT_EQ(gripper->Interpolate(10, 100, &state), 5);
        EXPECT_FLOAT_EQ(state.gripperSetpoints[0], c.position) << c.attribute;
    }
}

TEST(OutputStatementsTest, SetVelocityIsCappedAtTheAxisMaximum)
{
    struct Case {
        const char* vel;
        float expected;
    };
    const Case cases[] = {{"500", 100.0f}, {"-500", -100.0f}, {"42.5", 42.5f}, {"0", 0.0f}};
    for (const Case& c : cases) {
        TestSupport::LogCapture log;
        auto setVel = ReadStatement<CommandSetVelocity>(std::string("<SetVel Nr=\"7\" Joint=\"1\" Vel=\"") + c.vel +
                                                        "\" Acc=\"20\"/>");
        ASSERT_TRUE(setVel->readOk);
        // Joint 1 of the element is entry 7 here, six entries further on, and its limit is 100.
        // The neighbours have 300 and the first six 1, so reading the wrong limit would turn 500
        // into 300 or 1.
        const double maxima[9] = {1, 1, 1, 1, 1, 1, 300, 100, 300};
        // Has to be called before Interpolate, which uses these limits to cap the velocity in both
        // directions.
        setVel->InitJointMaxVelocities(maxima);
        DataTypes::RobotState state;
        setVel->successor = 2;
        EXPECT_EQ(setVel->Interpolate(10, 100, &state), 2);
        EXPECT_FLOAT_EQ(state.jointVelocities[7], c.expected) << c.vel;
        EXPECT_FLOAT_EQ(state.jointVelocities[6], 0.0f);
        EXPECT_FLOAT_EQ(state.jointVelocities[8], 0.0f);
        // A second, untouched state, so the result of Interpolate can't stand in for that of
        // InterpolateLogic.
        DataTypes::RobotState logicState;
        EXPECT_EQ(setVel->InterpolateLogic(10, 100, &logicState), 2);
        EXPECT_FLOAT_EQ(logicState.jointVelocities[7], c.expected) << c.vel;
    }
}

TEST(OutputStatementsTest, SetVelocityReading)
{
    TestSupport::LogCapture log;
    auto good = ReadStatement<CommandSetVelocity>(R"(<SetVel Nr="7" Joint="2" Vel="50" Acc="20"/>)");
    EXPECT_TRUE(good->readOk);
    EXPECT_TRUE(log.Contains("   Nr. 7: SetVelocity joint 2 vel 50.0 acc 20.0"));

    // Joint 2 was accepted above; 3 is the next number up, and -1 covers the negative side.
    for (const char* joint : {"3", "-1"}) {
        log.Clear();
        auto bad = ReadStatement<CommandSetVelocity>(std::string("<SetVel Nr=\"7\" Joint=\"") + joint +
                                                     "\" Vel=\"50\" Acc=\"20\"/>");
        EXPECT_FALSE(bad->readOk) << joint;
        EXPECT_TRUE(log.Contains("Error: Could not read SetVelocity command: invalid joint number")) << joint;
    }

    log.Clear();
    // Nr is the attribute left out; the other three are readable.
    EXPECT_FALSE(ReadStatement<CommandSetVelocity>(R"(<SetVel Joint="0" Vel="50" Acc="20"/>)", nullptr, true)->readOk);
    EXPECT_TRUE(log.ErrorTexts().empty()) << "a missing attribute is refused without a message";

    log.Clear();
    // An infinite velocity is refused while reading, whereas a finite one that is too high, such
    // as 500, is accepted and capped when it runs.
    EXPECT_FALSE(ReadStatement<CommandSetVelocity>(R"(<SetVel Nr="1" Joint="0" Vel="inf" Acc="20"/>)")->readOk);
    EXPECT_TRUE(log.Contains("Error: Could not read SetVelocity command: Could not parse attribute 'Vel'"));
}

TEST(OutputStatementsTest, GripperAndSetVelocityWriteTheirLines)
{
    TestSupport::ScratchDataRoot root;
    const std::string file = root.Root() + "written.xml";
    {
        // The inner block closes the stream and so flushes it; reading the file back before that
        // could miss text.
        std::ofstream out(file);
        auto gripper = ReadStatement<CommandGripper>(R"(<Gripper Nr="1" Position="37.5"/>)");
        // The number passed here is the one written: the element was read with Nr 1 and appears in
        // the file as 4.
        gripper->WriteXML(&out, 4);
        auto setVel = ReadStatement<CommandSetVelocity>(R"(<SetVel Nr="2" Joint="1" Vel="-12.25" Acc="20"/>)");
        setVel->WriteXML(&out, 5);
        // Output and System statements add nothing to the file, so the expected text ends after
        // the two lines before them.
        CommandDIO dio;
        dio.WriteXML(&out, 6);
        CommandSystem system;
        system.WriteXML(&out, 7);
    }
    // Values are written with one decimal, so reading a file back can lose precision: -12.25 lies
    // exactly between two results and is rounded to the even digit, -12.2.
    EXPECT_EQ(root.Read("written.xml"), "<Gripper Nr=\"4\" Position=\"37.5\" Descr=\"\" />\n"
                                        "<SetVel Nr=\"5\" Joint=\"1\" Vel=\"-12.2\" Acc=\"20.0\" Descr=\"\" />\n");
}

TEST(OutputStatementsTest, SystemOnlyLogs)
{
    TestSupport::LogCapture log;
    auto system = ReadStatement<CommandSystem>("<System/>");
    EXPECT_TRUE(system->readOk);
    system->successor = 1;
    DataTypes::RobotState state;
    EXPECT_EQ(system->Interpolate(10, 100, &state), 1);
    EXPECT_TRUE(log.Contains("System"));
    // Only the first successor was set; the others and the predecessor show their initial values.
    EXPECT_EQ(system->ToString(), "CommandSystem - Pre: -42 - Succ: 1 -2 -2");
}

TEST(OutputStatementsTest, DescriptionTexts)
{
    auto dio = ReadStatement<CommandDIO>(R"(<Output Channel="DOut5" State="true"/>)", nullptr, true);
    dio->predecessor = 3;
    dio->successor = 5;
    // The text shows the zero-based entry, so DOut5 appears as 4, and the state as 1 or 0.
    EXPECT_EQ(dio->ToString(), "Command DIO 4 to 1 - Pre: 3 - Succ: 5 -2 -2");
    // The word off is not looked for as such: a state other than True or true, like TRUE in the
    // table above, also gives 0.
    auto signal = ReadStatement<CommandDIO>(R"(<Output Channel="GSig2" State="off"/>)", nullptr, true);
    EXPECT_EQ(signal->ToString(), "Command GSig 1 to 0 - Pre: -42 - Succ: -2 -2 -2");
}

// Every element of these statements creates its class, and the class has the kind the interpreter runs in a cycle.
TEST(OutputStatementsTest, ElementToClassRows)
{
    // Element name in the program file, then class name. A statement added to the registry is
    // covered here only once it gets a row of its own.
    const char* rows[][2] = {
        {"Comment", "CommandComment"},
        {"Pause", "CommandPause"},
        {"Stop", "CommandStop"},
        {"Wait", "CommandWait"},
        {"Store", "CommandStoreData"},
        {"MathOperator", "CommandMathFunction"},
        {"System", "CommandSystem"},
        {"Output", "CommandDIO"},
        {"Gripper", "CommandGripper"},
        {"SetVel", "CommandSetVelocity"},
        {"Sub", "CommandSub"},
        {"MatrixDefinition", "CommandMatrixDefinition"},
        {"MatrixQuery", "CommandMatrixQuery"},
        {"Loop", "CommandLoop"},
        {"Matrix", "CommandMatrix"},
        {"If", "CommandIf"},
    };
    for (const auto& row : rows) {
        const Command::StatementClass* entry = Command::FindStatementClass(row[0]);
        // Stops the test on an unknown element, because the entry is dereferenced right after
        // this.
        ASSERT_NE(entry, nullptr) << row[0];
        EXPECT_STREQ(entry->className, row[1]);
        const std::shared_ptr<Command> statement = entry->create();
        // The class name exists twice, in the registry entry and in the object it creates, and
        // both must agree with the row.
        EXPECT_EQ(statement->className, row[1]);
        EXPECT_EQ(statement->commandType, CommandTypeOther) << row[0];
        // Pause, Stop and Wait are the three that must not be combined with further statements in
        // one cycle. The conversion to std::string makes == compare the text; on two character
        // pointers it would compare addresses.
        const bool endsCycle = std::string(row[0]) == "Pause" || std::string(row[0]) == "Stop" ||
                               std::string(row[0]) == "Wait";
        EXPECT_EQ(statement->IsCombinable(), !endsCycle) << row[0];
    }
}

} // namespace
