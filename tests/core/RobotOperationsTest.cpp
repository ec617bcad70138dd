// Robot operations on three simulated second-generation joint modules: the commands each sends, its
// pauses, the busy flag, start checks, pause and resume, motion types, external axes, zero torque, gripper.
#include "foundation/ControllerSettings.h"
#include "foundation/DisplayMessages.h"
#include "tests/core/RobotOperationsKit.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "support/CommandRunner.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"

namespace {

using namespace OpsTest;
using TestSupport::LogCapture;

// The ids RobotSetup::Text() gives to joints 0 to 2 (16 + 4 * i), so ids[j] is the module of joint
// j.
constexpr int ids[3] = {16, 20, 24};
constexpr unsigned char cmdReset = 0x06, cmdZero = 0x08, cmdEnable = 0x09, cmdDisable = 0x0A, cmdReference = 0x0B,
                        cmdAlign = 0x0C;

// One Joint statement for WritePrograms. A low velPercent together with a far target makes a
// program that is still running when the test looks at it.
std::string Joint(int nr, float a1, float a2, float a3, int velPercent = 100)
{
    return "<Joint Nr=\"" + std::to_string(nr) + "\" a1=\"" + std::to_string(a1) + "\" a2=\"" + std::to_string(a2) +
           "\" a3=\"" + std::to_string(a3) + "\" a4=\"0\" a5=\"0\" a6=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" velPercent=\"" +
           std::to_string(velPercent) + "\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" Descr=\"\"/>\n";
}

// Joins the pattern to itself: Repeat({10, 2000}, 3) gives 10, 2000, 10, 2000, 10, 2000. Zero
// times gives an empty list.
std::vector<double> Repeat(std::vector<double> pattern, int times)
{
    std::vector<double> out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), pattern.begin(), pattern.end());
    }
    return out;
}

// Joins the parts in order, so an expected pause list can be written in the phases of the
// operation: {20}, three times 2, {1} becomes 20, 2, 2, 2, 1.
std::vector<double> Concat(std::initializer_list<std::vector<double>> parts)
{
    std::vector<double> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The controller without its cycle, its pauses and the protocol's on a recording clock.
class OperationsTest : public ::testing::Test {
protected:
    // Init and Connect already pause on the clock, so tests call clock.Clear() before the
    // operation they measure. The hook is set only after the robot is built, as it reads the
    // controller through robot.rm.
    explicit OperationsTest(RobotSetup setup = RobotSetup()) : robot(setup, &clock)
    {
        modules = robot.rm->Protocol()->nrOfModules.load();
        clock.onSleep = [this](double) {
            busyAtSleeps.push_back(RobotMasterTestAccess::HardwareBusy(*robot.rm).load());
        };
    }
    // Waits until the hub has every command the modules were sent.
    void WaitForCommands(std::size_t n)
    {
        // Frames reach the hub's log on another thread, so a count taken straight after an
        // operation could be too low. The test is "at least n"; a test that forbids extra frames
        // must compare the exact size afterwards.
        ASSERT_TRUE(WaitFor([&] { return robot.Commands().size() >= n; })) << robot.Commands().size();
    }

    // Declared before robot on purpose: it is built first, so its address can be handed to the
    // robot, and destroyed last, so the controller never holds a pointer to a dead clock.
    RecordingClock clock;
    SimRobot robot;
    // The controller's own module count, used for the expected pauses. It isn't robot.modules,
    // which are the simulated modules.
    int modules = 0;
    // One busy flag per pause since the fixture was built; clock.Clear() doesn't empty it. The
    // hook appends without a lock, so pauses should come from one thread at a time.
    std::vector<bool> busyAtSleeps;
};

// The three outputs cover the three reset targets, each starting from the opposite of what would
// pass by chance: 5 is off and must go on, 6 is on and must go off, 7 is on and must stay on.
TEST_F(OperationsTest, ResetPausesAroundTheModuleResetAndClearsBusy)
{
    LogCapture log;
    RobotMasterTestAccess::CommandedState(*robot.rm).jointPositions[0] = 12.5f;
    robot.rm->Outputs().SetOutputOnReset(5, DOutTargetState::True);
    RobotMasterTestAccess::CommandedState(*robot.rm).digitalOutputs[6] = true;
    robot.rm->Outputs().SetOutputOnReset(6, DOutTargetState::False);
    RobotMasterTestAccess::CommandedState(*robot.rm).digitalOutputs[7] = true;  // NoChange
    clock.Clear();
    robot.rm->Operations().Reset();
    // 20 ms, the reset command to every module (2 ms after each), 1 ms.
    EXPECT_EQ(clock.Sleeps(), Concat({{20}, Repeat({2}, modules), {1}}));
    // all_of is also true for an empty list. The pause comparison above rules that out, since the
    // hook runs once for every recorded sleep.
    EXPECT_TRUE(std::all_of(busyAtSleeps.begin(), busyAtSleeps.end(), [](bool b) { return b; }));
    EXPECT_FALSE(RobotMasterTestAccess::HardwareBusy(*robot.rm).load());
    // One reset per module. Waiting for the three frames first keeps the exact counts below from
    // running ahead of the bus.
    WaitForCommands(3);
    for (int id : ids) {
        EXPECT_EQ(robot.CommandsTo(id, cmdReset), 1u) << id;
    }
    const DataTypes::RobotState& s = RobotMasterTestAccess::CommandedState(*robot.rm);
    EXPECT_TRUE(s.digitalOutputs[5]);
    EXPECT_FALSE(s.digitalOutputs[6]);
    EXPECT_TRUE(s.digitalOutputs[7]);
    EXPECT_TRUE(log.Contains("RobotMaster:  Resetting Joints"));
    EXPECT_TRUE(log.Contains("RobotMaster: Resetting DOuts on reset"));
}

class BrakeOperationsTest : public OperationsTest {
protected:
    // Static, because it is called for the base class's constructor argument, before any part of
    // the fixture exists.
    static RobotSetup WithBrake()
    {
        RobotSetup setup;
        setup.brakeOutput = 3;
        return setup;
    }
    BrakeOperationsTest() : OperationsTest(WithBrake()) {}
};

TEST_F(BrakeOperationsTest, EnableSetsTheBrakeOutput500msAfterTheEnableCommands)
{
    LogCapture log;
    // Starts as true, the wrong answer: if the 500 ms pause never came, the EXPECT_FALSE on it
    // would fail and not pass unnoticed.
    bool brakeAtLongPause = true;
    // Replaces the fixture's hook, so it has to record the busy flag itself for the check further
    // down.
    clock.onSleep = [&](double ms) {
        busyAtSleeps.push_back(RobotMasterTestAccess::HardwareBusy(*robot.rm).load());
        if (ms == 500) {
            brakeAtLongPause = RobotMasterTestAccess::CommandedState(*robot.rm).digitalOutputs[3];
            // The enable commands have gone out before the brake wait.
            for (int id : ids) {
                // The hook holds the operation at the start of the 500 ms pause until each
                // module's enable frame is on the hub. That shows the frames were sent before the
                // wait, not merely before the operation returned.
                EXPECT_TRUE(WaitFor([&] { return robot.CommandsTo(id, cmdEnable) == 1; }, 5000ms)) << id;
            }
        }
    };
    clock.Clear();
    robot.rm->Operations().EnableMotors(true);
    // With three modules this is 20, 2, 2, 2, 500, 1: the long pause sits between the last enable
    // command and the switching of the brake output.
    EXPECT_EQ(clock.Sleeps(), Concat({{20}, Repeat({2}, modules), {500, 1}}));
    EXPECT_FALSE(brakeAtLongPause);
    EXPECT_TRUE(RobotMasterTestAccess::CommandedState(*robot.rm).digitalOutputs[3]);
    EXPECT_TRUE(std::all_of(busyAtSleeps.begin(), busyAtSleeps.end(), [](bool b) { return b; }));
    EXPECT_FALSE(RobotMasterTestAccess::HardwareBusy(*robot.rm).load());
    EXPECT_TRUE(log.Contains("RobotMaster:  Enabling Motors"));
    // The enable has returned, but the module takes the frame on the simulation's thread, so its
    // state has to be waited for.
    ASSERT_TRUE(WaitFor([&] { return robot.modules.joints[2]->Enabled(); }));
}

TEST_F(BrakeOperationsTest, EnableSwitchesTheBrakeChannelItCheckedBeforeItsPause)
{
    // A client moves the brake to a channel past the outputs during the 500 ms wait: the enable
    // switches the channel it checked, never indexes with the new one.
    clock.onSleep = [&](double ms) {
        // The change happens inside the operation, at the one moment between its check of the
        // channel and the write to it.
        if (ms == 500) {
            robot.rm->Outputs().SetBrakeOutput(70);
        }
    };
    clock.Clear();
    robot.rm->Operations().EnableMotors(true);
    // Output 3, the channel valid at the start, has been switched, while the client's new setting
    // of 70 is kept as it was given.
    EXPECT_TRUE(RobotMasterTestAccess::CommandedState(*robot.rm).digitalOutputs[3]);
    EXPECT_EQ(robot.rm->Outputs().BrakeOutput(), 70);
}

TEST_F(BrakeOperationsTest, DisableClearsTheBrakeBeforeTheDisableCommands)
{
    LogCapture log;
    RobotMasterTestAccess::CommandedState(*robot.rm).digitalOutputs[3] = true;
    // As with the enable, the start value is the failing one, so a pause that never comes can't
    // pass the test.
    bool brakeAtFirstCommand = true;
    bool seen = false;
    clock.onSleep = [&](double ms) {
        // The 2 ms pauses follow the module commands, so the first of them shows the brake output
        // right after the first disable. The seen flag keeps the later ones from overwriting that
        // sample.
        if (ms == 2 && !seen) {
            seen = true;
            brakeAtFirstCommand = RobotMasterTestAccess::CommandedState(*robot.rm).digitalOutputs[3];
        }
    };
    clock.Clear();
    robot.rm->Operations().EnableMotors(false);
    // No 500 ms entry here: disabling doesn't wait for the brake, unlike enabling.
    EXPECT_EQ(clock.Sleeps(), Concat({{20}, Repeat({2}, modules), {1}}));
    EXPECT_FALSE(brakeAtFirstCommand);
    EXPECT_TRUE(log.Contains("RobotMaster:  Disabling Motors"));
    WaitForCommands(3);
    for (int id : ids) {
        EXPECT_EQ(robot.CommandsTo(id, cmdDisable), 1u) << id;
    }
}

// Joint index 1 must reach CAN id 20 and not id 16. The pauses 10, 2, 2, 10 are the lead-in, one
// pause after each of the two commands, and the end.
TEST_F(OperationsTest, ReferenceJointSendsTwoCommandsBetween10msPauses)
{
    clock.Clear();
    robot.rm->Operations().ReferenceJoints(1);
    EXPECT_EQ(clock.Sleeps(), (std::vector<double>{10, 2, 2, 10}));
    WaitForCommands(2);
    EXPECT_EQ(robot.CommandsTo(ids[1], cmdReference), 2u);
    EXPECT_EQ(robot.CommandsTo(ids[0], cmdReference), 0u);
    EXPECT_FALSE(RobotMasterTestAccess::HardwareBusy(*robot.rm).load());
    // Sending the command isn't the result: the simulated module has to report itself referenced,
    // which happens on its own thread.
    ASSERT_TRUE(WaitFor([&] { return robot.modules.joints[1]->Referenced(); }));
}

// Joins the fixture with gtest's parameter interface, since OperationsTest derives from plain
// ::testing::Test and has no GetParam() of its own.
class ReferenceIndexTest : public OperationsTest, public ::testing::WithParamInterface<int> {};

// The index comes from clients: outside the modules it is refused before any pause or frame.
TEST_P(ReferenceIndexTest, AJointIndexOutsideTheModulesIsRefusedWithALogLine)
{
    LogCapture log;
    clock.Clear();
    // 99 is a mark for "first index past the end": the module count is known only at run time,
    // while the parameter list is fixed at compile time. With three modules the index becomes 3.
    const int joint = GetParam() == 99 ? modules : GetParam();
    robot.rm->Operations().ReferenceJoints(joint);
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_TRUE(log.Contains("RobotMaster: joint index out of range for referencing: " + std::to_string(joint)))
        << ::testing::PrintToString(log.Texts());
    robot.rm->Operations().ReferenceJoints(0);  // a frame after, to know the hub has everything before it
    WaitForCommands(2);
    // Exactly two frames, both from the valid call for joint 0. One more would mean that the
    // refused index had put something on the bus.
    EXPECT_EQ(robot.Commands().size(), 2u);
}

// The last value is the smallest int. It is written as a subtraction because 2147483648 doesn't
// fit an int, so negating it would not give an int constant.
INSTANTIATE_TEST_SUITE_P(Indices, ReferenceIndexTest, ::testing::Values(-1, 99, 1000000, -2147483647 - 1));

// The motors were never enabled in this fixture, so the operation has to stop after its message,
// with neither a pause nor a started sequence.
TEST_F(OperationsTest, ReferenceAllWithMotorsDisabledOnlyShowsItsMessage)
{
    clock.Clear();
    // Drops messages from the construction, so the list compared next holds this operation's
    // alone.
    SimRobot::DisplayMessages();
    robot.rm->Operations().ReferenceAllJoints();
    EXPECT_EQ(SimRobot::DisplayMessages(), std::vector<std::string>{"Ref All Joints"});
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_FALSE(robot.rm->Outputs().ReferenceSequenceRunning());
}

// Shows that a new "reference all" starts from step 0 even if an older sequence stands further on,
// and that the bus sees resets before enables. The cycle runs here, so results are waited for.
TEST(ReferenceAll, ResetsReferencesThenEnablesAndStartsTheSequence)
{
    SimRobot robot;
    // The project's reference sequence, read before the cycle starts; it waits, the test looks at its start.
    const PLCInterfaceConfig saved = ControllerSettings::instance().get_plcInterface();
    PLCInterfaceConfig changed = saved;
    PLCInterfaceConfig* config = &changed;
    config->JointToRef[0] = 2;
    // An hour's delay, so the new sequence can't leave its first step while the test checks that
    // the index is 0.
    config->RefDelay[0] = 3600;
    ControllerSettings::instance().set_plcInterface(changed);
    robot.rm->FinishInit();
    robot.rm->Operations().Reset();
    robot.rm->Operations().EnableMotors(true);
    // ReferenceAllJoints() does no more than show its message while the motors are off, so the
    // enable must have taken effect first.
    ASSERT_TRUE(WaitFor([&] { return robot.rm->Protocol()->GetMotorEnabled(); }));
    // An earlier sequence left waiting at its fifth step (the first four name no joint).
    PLCInterfaceConfig earlier = changed;
    // Steps 0 to 3 name no joint and have no delay, so the sequence runs through them and stops at
    // step 4, whose delay is far longer than the test. An index of 4 then proves that there is
    // something to restart.
    for (int k = 0; k < 4; ++k) {
        earlier.JointToRef[k] = -1;
        earlier.RefDelay[k] = 0;
    }
    earlier.JointToRef[4] = 2;
    earlier.RefDelay[4] = 1000000000;
    ControllerSettings::instance().set_plcInterface(earlier);
    robot.rm->Outputs().StartReferenceSequence();
    ASSERT_TRUE(WaitFor([&] { return robot.rm->Outputs().ReferenceSequenceIndex() == 4; }));
    // The project's sequence is put back before the call under test, so the restart uses joint 2
    // at step 0 and not the earlier list.
    ControllerSettings::instance().set_plcInterface(changed);
    // The preparing Reset and EnableMotors sent the same command codes. Clearing the log leaves
    // just the frames of ReferenceAllJoints() for the order checks.
    robot.hub.ClearLog();
    robot.rm->Operations().ReferenceAllJoints();
    EXPECT_TRUE(robot.rm->Outputs().ReferenceSequenceRunning());
    EXPECT_EQ(robot.rm->Outputs().ReferenceSequenceIndex(), 0);
    EXPECT_FALSE(RobotMasterTestAccess::HardwareBusy(*robot.rm).load());
    // Reference reset (reference commands, then module resets), then the enable commands.
    ASSERT_TRUE(WaitFor([&] { return robot.CommandsTo(ids[2], cmdEnable) == 1; }));
    const auto commands = robot.Commands();
    // Gives the end iterator when the code never occurs. That is why the reset is asserted to
    // exist before its position is compared.
    auto first = [&](int code) {
        return std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.second == code; });
    };
    ASSERT_NE(first(cmdReset), commands.end());
    EXPECT_LT(first(cmdReset), first(cmdEnable));
    // Reference commands may be absent from the log; if there are any, the first must come before
    // the first reset.
    if (first(cmdReference) != commands.end()) {
        EXPECT_LT(first(cmdReference), first(cmdReset));
    }
    // The controller is destroyed before the settings go back, so its cycle never sees the
    // restored project. The kit's destructor resets the same pointer again, which does nothing on
    // null.
    robot.rm.reset();
    ControllerSettings::instance().set_plcInterface(saved);
}

// The motors are enabled, so the refusal can come only from the empty sequence and not from the
// check for disabled motors.
TEST(ReferenceAll, WithoutASequenceInTheProjectReferencesNothingAndSaysSo)
{
    SimRobot robot;
    robot.rm->FinishInit();
    robot.rm->Operations().Reset();
    robot.rm->Operations().EnableMotors(true);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->Protocol()->GetMotorEnabled(); }));
    LogCapture log;
    robot.rm->Operations().ReferenceAllJoints();
    EXPECT_FALSE(robot.rm->Outputs().ReferenceSequenceRunning());
    EXPECT_EQ(log.Count("RobotMaster: reference all: the PLC reference sequence (PLCInterfaceRefSequence) names no "
                        "joint, nothing is referenced"),
              1);
    // Homing would be sent by the cycle, not by the call, so the test gives it 20 periods in which
    // a wrongly started reference would show.
    robot.WaitPeriods(20);
    EXPECT_EQ(robot.CommandsTo(ids[0], cmdReference), 0u) << "joint 0 is not homed in place of the missing sequence";
    EXPECT_FALSE(log.ContainsPart("Referencing joint"));
}

// Each of the three joints takes one 10 ms and one 2000 ms pause and two align commands, which
// gives six commands in all, framed by the operation's own 50 ms pauses.
TEST_F(OperationsTest, AlignPauses50msAroundTheProtocolsAlignRuns)
{
    clock.Clear();
    SimRobot::DisplayMessages();
    robot.rm->Operations().AlignMotors();
    EXPECT_EQ(clock.Sleeps(), Concat({{50}, Repeat({10, 2000}, 3), {50}}));
    EXPECT_EQ(SimRobot::DisplayMessages(), std::vector<std::string>{"Aligning Motors"});
    WaitForCommands(6);
    for (int id : ids) {
        EXPECT_EQ(robot.CommandsTo(id, cmdAlign), 2u) << id;
    }
    EXPECT_TRUE(std::all_of(busyAtSleeps.begin(), busyAtSleeps.end(), [](bool b) { return b; }));
}

TEST_F(OperationsTest, SetToZeroDisablesZeroesEveryJointAndResets)
{
    // A joint, the pose matrix, an angle and the platform each get a non-zero value, so the zeros
    // checked afterwards must have been written by the operation.
    RobotMasterTestAccess::CommandedState(*robot.rm).jointSetpoints[1] = 40.0f;
    RobotMasterTestAccess::CommandedState(*robot.rm).pose(0, 3) = 7.0f;
    RobotMasterTestAccess::CommandedState(*robot.rm).angleA = 30.0f;
    RobotMasterTestAccess::CommandedState(*robot.rm).platformSetpoints[2] = 1.0f;
    clock.Clear();
    EXPECT_EQ(robot.rm->Operations().ResetAllJointsToZero(), 0);
    // Disable on each module, 2 ms, two zero commands on each joint module, the module resets, 1 ms.
    EXPECT_EQ(clock.Sleeps(),
              Concat({{20}, Repeat({2}, modules), {2}, Repeat({0.5, 1}, 3), Repeat({2}, modules), {1}}));
    const DataTypes::RobotState& s = RobotMasterTestAccess::CommandedState(*robot.rm);
    EXPECT_EQ(s.jointSetpoints[1], 0.0f);
    EXPECT_EQ(s.pose(0, 3), 0.0f);
    EXPECT_EQ(s.angleA, 0.0f);
    EXPECT_EQ(s.platformSetpoints[2], 0.0f);
    WaitForCommands(3 + 6 + 3);
    const auto commands = robot.Commands();
    // Asserted, not expected: the loop below indexes up to 11 and would read past the end of a
    // shorter list.
    ASSERT_EQ(commands.size(), 12u);
    // Disables are at 0 to 2, zero commands in pairs at 3 to 8, resets at 9 to 11. For i = 1 that
    // means entry 1, entry 5 (the first of joint 1's pair, id 20) and entry 10.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(commands[i].second, cmdDisable);
        EXPECT_EQ(commands[3 + 2 * i], std::make_pair(ids[i], static_cast<int>(cmdZero)));
        EXPECT_EQ(commands[9 + i].second, cmdReset);
    }
}

// ---- start checks ----

struct StartCase {
    // Bus connected, referencing demanded by the robot file, joints referenced, debug mode, motors
    // enabled. Without a bus the referenced and enabled steps are skipped.
    bool connected, mandatory, referenced, debug, enabled;
};

class StartCheckTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartCheckTest, StartsOnlyWhenReferencedAndReady)
{
    const StartCase c = GetParam();
    RobotSetup setup;
    setup.debugMode = c.debug;
    setup.referencingMandatory = c.mandatory;
    SimRobot robot(setup, nullptr, c.connected);
    // At 5 percent velocity the move to 50 is still under way when the run state is read.
    robot.WritePrograms("slow.xml", Joint(1, 50, 0, 0, 5));
    robot.rm->FinishInit();
    if (c.connected && c.enabled) {
        robot.rm->Operations().Reset();
        robot.rm->Operations().EnableMotors(true);
        ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().hardwareState == "NoError"; }))
            << robot.rm->GetRobotState().hardwareState;
    }
    if (c.connected && c.referenced) {
        for (int j = 0; j < 3; ++j) {
            robot.rm->Operations().ReferenceJoints(j);
        }
        // Joint 2 is referenced last. The second condition waits for the protocol to finish as
        // well, since the module can be done before the controller has noticed.
        ASSERT_TRUE(
            WaitFor([&] { return robot.modules.joints[2]->Referenced() && !robot.rm->Protocol()->IsReferencing(); }));
    }
    // The protocol starts with every joint referenced and looks again every 10 periods.
    if (c.connected) {
        // A wait and not a plain check: for an unreferenced robot the flag starts out true and
        // falls only at the protocol's next look.
        ASSERT_TRUE(WaitFor([&] { return robot.rm->Protocol()->allReferenced.load() == c.referenced; }));
    }
    robot.WaitPeriods(3);
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("slow.xml", true), 0);
    SimRobot::DisplayMessages();
    LogCapture log;
    robot.rm->StartProgram();
    // The expected answer is worked out here apart from the controller. Connected, mandatory and
    // not referenced gives cartAllowed = false; connected with neither debug mode nor enabled
    // motors gives ready = false. A missing bus makes both true.
    const bool cartAllowed = !c.connected || !c.mandatory || c.referenced;
    const bool ready = !c.connected || c.debug || c.enabled;
    if (cartAllowed && ready) {
        const auto messages = SimRobot::DisplayMessages();
        ASSERT_FALSE(messages.empty());
        // Only the first message is compared, as a program that has started may add more.
        EXPECT_EQ(messages.front(), "Starting Program");
        EXPECT_EQ(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStateRunning);
        robot.rm->Operations().StopProgram(IPO::StopUser);
        return;
    }
    EXPECT_EQ(SimRobot::DisplayMessages(), std::vector<std::string>{"Cannot start, not referenced/enabled!"});
    EXPECT_NE(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStateRunning);
    char line[160];
    std::snprintf(line, sizeof line, "Cannot start program, not referenced/enabled: cartAllowed=%d, ready=%d",
                  cartAllowed ? 1 : 0, ready ? 1 : 0);
    EXPECT_TRUE(log.Contains(line)) << ::testing::PrintToString(log.Texts());
    std::snprintf(line, sizeof line, "cartAllowed: connected=%d, referencing mandatory=%d, referenced=%d",
                  c.connected ? 1 : 0, c.mandatory ? 1 : 0, c.referenced ? 1 : 0);
    EXPECT_TRUE(log.Contains(line));
    // Just the start of the line is matched, because the error state after it isn't fixed by the
    // test case.
    EXPECT_TRUE(log.ContainsPart(std::string("ready: debugMode=") + (c.debug ? "1" : "0") + ", errorState="));
}

// The cases change one condition at a time. In the last one referencing isn't demanded, so the
// start is refused for the missing enable alone.
INSTANTIATE_TEST_SUITE_P(Combinations, StartCheckTest,
                         ::testing::Values(StartCase{false, true, false, false, false},  // no bus: starts
                                           StartCase{true, false, false, false, true},   // not demanded
                                           StartCase{true, true, false, true, false},    // not referenced
                                           StartCase{true, true, true, false, false},    // not enabled
                                           StartCase{true, true, true, true, false},     // debug mode
                                           StartCase{true, true, true, false, true},     // all fine
                                           StartCase{true, false, false, false, false}));

// A fault that goes away must not make the robot startable again: the state reads NoError, yet the
// program stays stopped until an operator resets and enables.
TEST(StartProgram, AModuleDeadThatClearsByItselfWantsResetAndEnableFirst)
{
    RobotSetup setup;
    // With debug mode on the controller would count as ready whatever the hardware state, and the
    // fault would not be tested.
    setup.debugMode = false;
    SimRobot robot(setup);
    robot.WritePrograms("slow.xml", Joint(1, 50, 0, 0, 5));
    robot.rm->FinishInit();
    robot.rm->Operations().Reset();
    robot.rm->Operations().EnableMotors(true);
    // The enable has settled (its grant has ended): a fault from now on latches. Before that, one
    // that clears by itself is still the enable's to clear.
    ASSERT_TRUE(WaitFor([&] {
        return robot.rm->GetRobotState().hardwareState == "NoError" &&
               !RobotMasterTestAccess::FaultLatched(*robot.rm) &&
               RobotMasterTestAccess::EnableGrantUntilPeriod(*robot.rm).load() < 0;
    }));

    // The module stops answering until the controller reports it dead, then answers again. Both
    // states are waited for, so the fault has really come and gone before the start is tried.
    robot.modules.joints[1]->GoSilent(true);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().hardwareState == "_DEAD"; }));
    robot.modules.joints[1]->GoSilent(false);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().hardwareState == "NoError"; }));
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("slow.xml", true), 0);
    robot.rm->StartProgram();
    // Ten periods leave time for a late start to show; a check right after the call could miss it.
    robot.WaitPeriods(10);
    EXPECT_NE(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStateRunning)
        << "the fault holds until reset and enable";

    robot.rm->Operations().Reset();
    robot.rm->Operations().EnableMotors(true);
    // The latch is released by the cycle some time after the enable returns, so the second start
    // has to wait for it.
    ASSERT_TRUE(WaitFor([&] { return !RobotMasterTestAccess::FaultLatched(*robot.rm).load(); }));
    robot.rm->StartProgram();
    EXPECT_EQ(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStateRunning);
    robot.rm->Operations().StopProgram(IPO::StopUser);
}

// A start during referencing is dropped quietly for the operator: there is a log line but no
// display message, unlike the refusal for a robot that isn't ready.
TEST(StartProgram, WhileReferencingOnlyALogLine)
{
    SimRobot robot;
    robot.WritePrograms("slow.xml", Joint(1, 50, 0, 0, 5));
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("slow.xml", true), 0);
    // A reference sequence under way: the project names a joint, and no cycle runs to step it.
    const PLCInterfaceConfig saved = ControllerSettings::instance().get_plcInterface();
    PLCInterfaceConfig changed = saved;
    changed.JointToRef[0] = 0;
    ControllerSettings::instance().set_plcInterface(changed);
    robot.rm->Outputs().StartReferenceSequence();
    // The settings can go back at once: the assertion below shows that the started sequence stays
    // under way without them.
    ControllerSettings::instance().set_plcInterface(saved);
    ASSERT_TRUE(robot.rm->Outputs().ReferenceSequenceRunning());
    SimRobot::DisplayMessages();
    LogCapture log;
    robot.rm->StartProgram();
    EXPECT_TRUE(log.Contains("Can not start program while referencing"));
    EXPECT_TRUE(SimRobot::DisplayMessages().empty());
    EXPECT_NE(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStateRunning);
}

// An external axis runs at 12 in slot 0, which is entry 6 of the joint velocities, behind the six
// robot joints. Pause must move the 12 to the saved slot and zero the axis; the next start must
// move it back and clear the slot.
TEST(PauseProgram, SavesTheExternalAxisVelocitiesAndStartRestoresThem)
{
    SimRobot robot;
    robot.WritePrograms("slow.xml", Joint(1, 300, 0, 0, 2));
    ExternalAxis axis;
    axis.Number = 0;
    // A limit above both velocities used here, so neither 12 nor 30 is cut and the values can be
    // compared exactly.
    axis.VelMax = 50.0;
    robot.rm->Operations().SetExternalAxis(axis);
    robot.rm->FinishInit();
    // Joint jog would zero the velocities of axes not in velocity mode every period.
    robot.rm->SetMotionMode(MotionTypePlatform);
    robot.rm->Operations().Reset();
    robot.rm->Operations().EnableMotors(true);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->Protocol()->GetMotorEnabled(); }));
    robot.rm->Operations().SetVelocities(12.0f, 0.0f, 0.0f);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().jointVelocities[6] == 12.0f; }));
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("slow.xml", true), 0);
    robot.rm->StartProgram();
    ASSERT_TRUE(WaitFor([&] { return robot.rm->MotionInterpreter().GetRunState() == IPO::RunStateRunning; }));
    // If this call got through, the saved value would be 30 and the wait for 12 after the pause
    // would fail.
    robot.rm->Operations().SetVelocities(30.0f, 0.0f, 0.0f);  // ignored while the program runs
    robot.rm->Operations().PauseProgram(IPO::StopUser);
    ASSERT_TRUE(WaitFor([&] {
        // Both values are read from one copy of the state, so the test can't mix the velocity of
        // one period with the saved value of another.
        const DataTypes::RobotState s = robot.rm->GetRobotState();
        return s.jointVelocities[6] == 0.0f && s.savedExternalAxisVelocities[0] == 12.0f;
    }));
    EXPECT_EQ(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStatePaused);
    robot.rm->StartProgram();
    ASSERT_TRUE(WaitFor([&] {
        const DataTypes::RobotState s = robot.rm->GetRobotState();
        return s.jointVelocities[6] == 12.0f && s.savedExternalAxisVelocities[0] == 0.0f;
    }));
    EXPECT_EQ(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStateRunning);
    robot.rm->Operations().StopProgram(IPO::StopUser);
    // A stop, unlike a pause, isn't followed by a start here; the axis simply has to come to rest.
    ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().jointVelocities[6] == 0.0f; }));
}

// Goes through the guards in turn: motors off, value not finite, value above the limit.
TEST(SetVelocities, IgnoredWhileMotorsAreDisabledAndNonFiniteRefused)
{
    SimRobot robot;
    ExternalAxis axis;
    axis.Number = 0;
    axis.VelMax = 50.0;
    robot.rm->Operations().SetExternalAxis(axis);
    robot.rm->FinishInit();
    // Joint jog would zero the velocities of axes not in velocity mode every period.
    robot.rm->SetMotionMode(MotionTypePlatform);
    robot.rm->Operations().SetVelocities(10.0f, 0.0f, 0.0f);
    // The cycle applies velocities, so a few periods must pass before an unchanged 0 means that
    // the call was ignored.
    robot.WaitPeriods(3);
    EXPECT_EQ(robot.rm->GetRobotState().jointVelocities[6], 0.0f);
    robot.rm->Operations().Reset();
    robot.rm->Operations().EnableMotors(true);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->Protocol()->GetMotorEnabled(); }));
    LogCapture log;
    robot.rm->Operations().SetVelocities(std::nanf(""), 0.0f, 0.0f);
    EXPECT_TRUE(log.Contains("RobotMaster: external-axis velocities refused, not a finite number"));
    robot.rm->Operations().SetVelocities(80.0f, 0.0f, 0.0f);
    // 80 is above VelMax = 50 and is cut to 50, not refused; GetVelocities() then reports the cut
    // value.
    ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().jointVelocities[6] == 50.0f; }));
    float a = 0, b = 0, c = 0;
    robot.rm->Operations().GetVelocities(a, b, c);
    EXPECT_EQ(a, 50.0f);
}

// Both interpreters hold the same program, so a stop or delete sent to the wrong one would show in
// the other's state.
TEST(RunControl, StopAndDeleteActOnTheirOwnInterpreter)
{
    SimRobot robot;
    robot.WritePrograms("slow.xml", Joint(1, 300, 0, 0, 2));
    robot.rm->FinishInit();
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("slow.xml", true), 0);
    ASSERT_EQ(robot.rm->LogicInterpreter().LoadProgramSynchronous("slow.xml", true), 0);
    robot.rm->StartProgram();
    ASSERT_TRUE(WaitFor([&] { return robot.rm->MotionInterpreter().GetRunState() == IPO::RunStateRunning; }));
    robot.rm->Operations().StopLogicProgram(IPO::StopUser);
    EXPECT_EQ(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStateRunning);
    robot.rm->Operations().StopProgram(IPO::StopUser);
    // The stop is waited for before the delete, so the program is deleted from an interpreter at
    // rest.
    ASSERT_TRUE(WaitFor([&] { return robot.rm->MotionInterpreter().GetRunState() == IPO::RunStateStopped; }));
    robot.rm->Operations().DeleteProgram();
    EXPECT_FALSE(robot.rm->MotionInterpreter().IsProgramLoaded());
    // Loaded again so that the delete has a program to remove, whatever the steps before left in
    // the logic interpreter.
    ASSERT_EQ(robot.rm->LogicInterpreter().LoadProgramSynchronous("slow.xml", true), 0);
    robot.rm->Operations().DeleteLogicProgram();
    EXPECT_FALSE(robot.rm->LogicInterpreter().IsProgramLoaded());
}

// ---- motion types ----

struct ModeCase {
    // One motion type with its expected log text and the ramp resets that must be pending after
    // the switch.
    int type;
    const char* logged;  // null: no line
    bool jointReset, cartReset;
};

class MotionModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(MotionModeTest, StoresLogsAndResetsItsRamp)
{
    RobotMaster rm;
    LogCapture log;
    const ModeCase c = GetParam();
    rm.SetMotionMode(c.type);
    EXPECT_EQ(rm.CurrentMotionType(), c.type);
    if (c.logged != nullptr) {
        // The whole list is compared, so a second, unexpected line fails the test as well.
        EXPECT_EQ(log.Texts(), std::vector<std::string>{std::string("RobotMaster:  Changing motion mode to ") + c.logged});
    } else {
        EXPECT_TRUE(log.Texts().empty());
    }
    EXPECT_EQ(rm.Jog().JointRampResetPending(), c.jointReset);
    EXPECT_EQ(rm.Jog().CartRampResetPending(), c.cartReset);
}

// Modes 3 and 4 reset no ramp; an unknown type is stored without a line.
INSTANTIATE_TEST_SUITE_P(Types, MotionModeTest,
                         ::testing::Values(ModeCase{0, "ROBOT-JOINT", true, false},
                                           ModeCase{1, "ROBOT-CART-BASE", false, true},
                                           ModeCase{2, "ROBOT-CART-TOOL", false, true},
                                           ModeCase{3, "PLATFORM", false, false}, ModeCase{4, "FSM", false, false},
                                           ModeCase{7, nullptr, false, false}));

// Starts at the tool type, so four toggles cover the full circle, wrap-around included, and end
// where they began. The types are platform, joint, base, tool.
TEST(MotionMode, ToggleWalksJointBaseToolPlatformAndLeavesFSM)
{
    RobotMaster rm;
    // Set through the test access and not SetMotionMode(), which would leave a ramp reset pending
    // and spoil the checks below.
    RobotMasterTestAccess::SetMotionType(rm, MotionTypeCartTool);
    LogCapture log;
    for (int i = 0; i < 4; ++i) {
        rm.Operations().ToggleMotionMode();
    }
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"RobotMaster:  Changing motion mode to PLATFORM-CART",
                                                     "RobotMaster:  Changing motion mode to ROBOT-JOINT",
                                                     "RobotMaster:  Changing motion mode to ROBOT-CART-BASE",
                                                     "RobotMaster:  Changing motion mode to ROBOT-CART-TOOL"}));
    // Toggling through joint, base and tool leaves no ramp reset pending, although SetMotionMode()
    // requests one for each of these types.
    EXPECT_FALSE(rm.Jog().JointRampResetPending());
    EXPECT_FALSE(rm.Jog().CartRampResetPending());
    // From the state machine's type a toggle must do nothing: the type stays and no line is
    // logged.
    RobotMasterTestAccess::SetMotionType(rm, MotionTypeFSM);
    log.Clear();
    rm.Operations().ToggleMotionMode();
    EXPECT_EQ(rm.CurrentMotionType(), MotionTypeFSM);
    EXPECT_TRUE(log.Texts().empty());
}

// ---- moulding cell ----

TEST(EM67, RefusedWithoutAutoSignalAndWhenNotReferenced)
{
    RobotSetup setup;
    setup.referencingMandatory = true;
    SimRobot robot(setup);
    robot.rm->FinishInit();
    // The flag starts out true and falls only when the protocol looks at the modules; asked
    // earlier, the operation would get past the referencing check.
    ASSERT_TRUE(WaitFor([&] { return !robot.rm->Protocol()->allReferenced.load(); }));
    SimRobot::DisplayMessages();
    robot.rm->Operations().StartStopEM67FSM();
    EXPECT_EQ(SimRobot::DisplayMessages(), std::vector<std::string>{"Error EM67, robot not referenced!"});
    // Lifting the demand lets the second call through the referencing check, so it reaches the
    // next one, the Auto signal. This also fixes the order of the two checks.
    robot.rm->Protocol()->referencingMandatory.store(false);
    robot.rm->Operations().StartStopEM67FSM();
    EXPECT_EQ(SimRobot::DisplayMessages(), std::vector<std::string>{"Error EM67, no Auto signal!"});
    EXPECT_FALSE(robot.rm->IsStateMachineActive());
}

// ---- external axes ----

TEST(ExternalAxes, SlotsZeroToTwoOnly)
{
    RobotMaster rm;
    LogCapture log;
    ExternalAxis axis;
    axis.Number = 3;
    rm.Operations().SetExternalAxis(axis);
    EXPECT_TRUE(log.Contains("RobotMaster: External axis number out of range"));
    EXPECT_EQ(log.ErrorTexts().size(), 1u);
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(rm.Operations().HasExternalAxis(n));
    }
    axis.Number = 1;
    axis.VelMax = 33.0;
    rm.Operations().SetExternalAxis(axis);
    EXPECT_TRUE(rm.Operations().HasExternalAxis(1));
    EXPECT_EQ(rm.Operations().GetExternalAxis(1).VelMax, 33.0);
    EXPECT_FALSE(rm.Operations().HasExternalAxis(-1));
    EXPECT_FALSE(rm.Operations().HasExternalAxis(3));
    EXPECT_THROW(rm.Operations().GetExternalAxis(3), std::out_of_range);
    // A valid but empty slot throws invalid_argument, not out_of_range. The try block is used
    // because the text is compared too; ADD_FAILURE() catches the case of no exception.
    try {
        rm.Operations().GetExternalAxis(0);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "external axis 0 is not defined");
    }
    EXPECT_THROW(rm.Operations().RemoveExternalAxis(-1), std::out_of_range);
    rm.Operations().RemoveExternalAxis(1);
    EXPECT_FALSE(rm.Operations().HasExternalAxis(1));
    // The slot is filled again so that ClearExternalAxes() has something to clear.
    rm.Operations().SetExternalAxis(axis);
    rm.Operations().ClearExternalAxes();
    EXPECT_FALSE(rm.Operations().HasExternalAxis(1));
}

// ---- zero torque ----

class ZeroTorqueTest : public OperationsTest {
protected:
    static RobotSetup Allowed()
    {
        RobotSetup setup;
        // Joints 1 and 3 are allowed, in two spellings of true that must both be read; A2 is left
        // out and so is not allowed.
        setup.extra = "<ZeroTorque A1=\"true\" A3=\"True\"/>\n";
        return setup;
    }
    ZeroTorqueTest() : OperationsTest(Allowed()) {}
};

TEST_F(ZeroTorqueTest, SwitchesTheAllowedJointsOnceWithoutBusy)
{
    LogCapture log;
    EXPECT_TRUE(robot.rm->Operations().IsZeroTorqueAllowed());
    robot.rm->Operations().SetZeroTorqueMode(true);
    EXPECT_TRUE(robot.rm->Operations().IsZeroTorqueEnabled());
    EXPECT_EQ(robot.rm->Protocol()->joints[0].jointMode.load(), Hardware::ZeroTorque);
    // The joint that isn't allowed keeps position control while its neighbours switch, so a wrong
    // index would show here.
    EXPECT_EQ(robot.rm->Protocol()->joints[1].jointMode.load(), Hardware::Position);
    EXPECT_EQ(robot.rm->Protocol()->joints[2].jointMode.load(), Hardware::ZeroTorque);
    EXPECT_TRUE(log.Contains("RobotMaster: Enabling zero torque mode"));
    log.Clear();
    robot.rm->Operations().SetZeroTorqueMode(true);
    // The bus and the modules log on their own threads meanwhile: only this switch's lines count.
    EXPECT_FALSE(log.ContainsPart("zero torque")) << ::testing::PrintToString(log.Texts());
    robot.rm->Operations().SetZeroTorqueMode(false);
    EXPECT_TRUE(log.Contains("RobotMaster: Disabling zero torque mode"));
    EXPECT_EQ(robot.rm->Protocol()->joints[2].jointMode.load(), Hardware::Position);
    // The hook samples the busy flag at each pause. An empty list means that the switches made no
    // pause at all on the operations' clock.
    EXPECT_TRUE(busyAtSleeps.empty());
}

// A text client switching on while the Modbus listener switches off: however the calls interleave,
// the reported state ends as the allowed joints' mode.
TEST_F(ZeroTorqueTest, ConcurrentSwitchesLeaveTheFlagEqualToTheJointsMode)
{
    std::atomic<bool> go{false};
    std::atomic<int> readsOn{0};
    auto run = [&](bool on) {
        // Both threads spin until the flag is set, so they begin together and their calls really
        // overlap.
        while (!go.load()) {
            std::this_thread::yield();
        }
        // Each round switches to on and then to !on, so the client ends with off and the Modbus
        // thread with on. Whichever comes last decides, hence the test can't name the final state
        // beforehand.
        for (int i = 0; i < 200; ++i) {
            robot.rm->Operations().SetZeroTorqueMode(on);
            robot.rm->Operations().SetZeroTorqueMode(!on);
            readsOn.fetch_add(robot.rm->Operations().IsZeroTorqueEnabled() ? 1 : 0);
        }
    };
    std::thread client(run, true);
    std::thread modbus(run, false);
    go.store(true);
    client.join();
    modbus.join();
    // The expectation is taken from the reported flag after both threads have ended; the allowed
    // joints must agree with it, whichever way it came out.
    const Hardware::JointMode expected =
        robot.rm->Operations().IsZeroTorqueEnabled() ? Hardware::ZeroTorque : Hardware::Position;
    EXPECT_EQ(robot.rm->Protocol()->joints[0].jointMode.load(), expected);
    EXPECT_EQ(robot.rm->Protocol()->joints[2].jointMode.load(), expected);
    EXPECT_EQ(robot.rm->Protocol()->joints[1].jointMode.load(), Hardware::Position);
}

// A controller without Init has read no robot file, so no joint is allowed and the switch is
// refused with a line.
TEST(ZeroTorque, RefusedWhenNoJointIsAllowed)
{
    RobotMaster rm;
    LogCapture log;
    rm.Operations().SetZeroTorqueMode(true);
    EXPECT_FALSE(rm.Operations().IsZeroTorqueEnabled());
    EXPECT_TRUE(log.Contains("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint"));
}

// ---- gripper ----

TEST(Gripper, TargetOnlyWhileEveryInterpreterIsStopped)
{
    SimRobot robot;
    robot.WritePrograms("slow.xml", Joint(1, 300, 0, 0, 2));
    robot.rm->FinishInit();
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("slow.xml", true), 0);
    robot.rm->StartProgram();
    ASSERT_TRUE(WaitFor([&] { return robot.rm->MotionInterpreter().GetRunState() == IPO::RunStateRunning; }));
    const float before = robot.rm->Kinematic()->tool.targetValue;
    robot.rm->Operations().SetGripperPosition(150.0f);
    // While the program runs the target must stay exactly as it was, so the value is compared with
    // the one read before the call.
    EXPECT_EQ(robot.rm->Kinematic()->tool.targetValue, before);
    robot.rm->Operations().StopProgram(IPO::StopUser);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->MotionInterpreter().GetRunState() == IPO::RunStateStopped; }));
    robot.rm->Operations().SetGripperPosition(150.0f);
    // The same call with the interpreter stopped is accepted, and 150 is limited to 100.
    EXPECT_EQ(robot.rm->Kinematic()->tool.targetValue, 100.0f);
}

// ---- threads ----

// A text client's Reset and a PLC's Enable at once: each keeps the busy flag up for all its work,
// so the cycle never sends set-points between their frames, and the flag falls only at the end.
TEST(HardwareWork, ConcurrentResetAndEnableKeepBusyUntilBothEnd)
{
    // Declared before robot, so it outlives the controller that points to it.
    RecordingClock pauses;
    SimRobot robot;
    std::atomic<int> notBusy{0};
    // Runs on both operation threads, so it counts with an atomic and checks nothing directly. It
    // captures robot by reference, which is why it is set only after the robot exists.
    pauses.onSleep = [&](double) {
        if (!RobotMasterTestAccess::HardwareBusy(*robot.rm).load()) {
            notBusy.fetch_add(1);
        }
    };
    // Gives the recording clock to the operations' pauses alone; the robot was built without a
    // clock of its own.
    robot.rm->SetOperationsClock(&pauses);
    robot.rm->FinishInit();
    std::atomic<bool> go{false};
    auto run = [&](bool reset) {
        while (!go.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 5; ++i) {
            if (reset) {
                robot.rm->Operations().Reset();
            } else {
                // Enables for i = 0, 2, 4 and disables for 1 and 3, so resets meet both kinds of
                // switching.
                robot.rm->Operations().EnableMotors(i % 2 == 0);
            }
        }
    };
    std::thread a(run, true);
    std::thread b(run, false);
    go.store(true);
    a.join();
    b.join();
    // If one operation lowered the flag while the other still worked, a pause of the other would
    // find it down and be counted.
    EXPECT_EQ(notBusy.load(), 0);
    EXPECT_FALSE(RobotMasterTestAccess::HardwareBusy(*robot.rm).load());
    // The cycle goes on after both.
    robot.WaitPeriods(3);
}


// The operation mode falling to "no motion" while the PLC reference sequence runs: the cycle ends
// the sequence in that period and hands the reset, which waits on the bus, to the main loop; the
// cycle goes on with its periods and never runs the reset itself.
class ModeChangeWhileReferencing : public ::testing::Test {
protected:
    static RobotSetup Spec()
    {
        RobotSetup setup;
        // One digital I/O module beside the joints; its inputs are how the test changes the
        // operation mode.
        setup.dioIds = {40};
        return setup;
    }
    // The settings are changed after the robot is built, because the kit's constructor switches
    // the operation modes off. They must be in place before FinishInit().
    ModeChangeWhileReferencing() : robot(Spec())
    {
        OperationModeSettings modes;
        modes.operationModesActive = true;
        modes.dInEnableMotionInManualMode = 20;
        modes.dInOpModeAuto = -1;
        ControllerSettings::instance().set_operationModes(modes);
        // Joint 0 at once, joint 1 an hour later: the sequence runs for the whole test.
        PLCInterfaceConfig sequence{};
        sequence.JointToRef[0] = 0;
        sequence.RefDelay[0] = 0;
        sequence.JointToRef[1] = 1;
        sequence.RefDelay[1] = 3600;
        ControllerSettings::instance().set_plcInterface(sequence);
    }
    ~ModeChangeWhileReferencing() override
    {
        // The body runs before robot is destroyed, so the main loop is stopped first; then the
        // shared settings are put back for the tests that follow.
        robot.rm->StopMainLoop();
        ControllerSettings::instance().update_operationModes(
            [](OperationModeSettings& modes) { modes.operationModesActive = false; });
        ControllerSettings::instance().set_plcInterface(PLCInterfaceConfig{});
    }

    SimRobot robot;
};

TEST_F(ModeChangeWhileReferencing, EndsTheSequenceAtOnceAndTheMainLoopResets)
{
    LogCapture log;
    // Takes the part of the main loop and runs the commands the cycle hands over. It is local to
    // the test, so it is gone before the fixture's destructor runs.
    TestSupport::CommandRunner mainLoop(*robot.rm);
    // Set before the cycle starts, so the first mode reached is the velocity limited one and the
    // later drop is a true change.
    robot.modules.dioModules[0]->SetInputs(0x01);
    robot.rm->FinishInit();
    ASSERT_TRUE(WaitFor([&] { return log.ContainsPart("Operation mode changed to velocity limited"); }));
    // The line comes before the period has done with the change (its check for referencing
    // included): a sequence started now would be ended by it.
    robot.WaitPeriods(2);
    robot.rm->Outputs().StartReferenceSequence();
    // Index 1 means that joint 0's step is done and the hour's wait for joint 1 has begun, so the
    // sequence can't end by itself.
    ASSERT_TRUE(WaitFor([&] { return robot.rm->Outputs().ReferenceSequenceIndex() >= 1; }));
    ASSERT_TRUE(robot.rm->Outputs().ReferenceSequenceRunning());
    {
        // While this guard lives the main loop runs no command. A reset seen in this block could
        // come only from the cycle, which is what the test rules out.
        auto held = mainLoop.Hold();
        robot.modules.dioModules[0]->SetInputs(0x00);
        ASSERT_TRUE(WaitFor(
            [&] { return log.Contains("Resetting since operation mode changed while referencing is in progress"); }));
        // Ended in the period of that line, just after it.
        EXPECT_TRUE(WaitFor([&] { return !robot.rm->Outputs().ReferenceSequenceRunning(); }));
        // Passes only if the cycle keeps counting periods; one that waited for the reset, or for
        // the held main loop, would time out here.
        robot.WaitPeriods(5);
        EXPECT_FALSE(log.Contains("RobotMaster:  Resetting Joints"));
        // The reset has been queued and not dropped: it waits for the main loop to be let go.
        EXPECT_GE(robot.rm->Commands().Pending(), 1u);
    }
    // The guard's scope has ended, so the main loop now runs the queued reset. This line is waited
    // for first; the joints' line is then expected to be there already, without a wait of its own.
    EXPECT_TRUE(WaitFor([&] { return log.Contains("RobotMaster: Resetting DOuts on reset"); }));
    EXPECT_TRUE(log.Contains("RobotMaster:  Resetting Joints"));
    // An empty queue alone doesn't show that the work is over, so the busy flag must have fallen
    // too.
    EXPECT_TRUE(WaitFor(
        [&] { return robot.rm->Commands().Pending() == 0 && !RobotMasterTestAccess::HardwareBusy(*robot.rm).load(); }));
}

} // namespace
