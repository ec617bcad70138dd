// PLC triggers: validation of what files and clients give, the limit of ten, and triggered programs
// loaded and started through the command path on a simulated robot.
#include <gtest/gtest.h>

#include <string>

#include "core/PLCInterfaceTrigger.h"
#include "core/RobotMaster.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "tests/core/PLCSimRobot.h"

namespace {

using PLCTrigger::PLCInterfaceTrigger;
using namespace PLCTest;

// Checks PLC triggers in three stages: what the constructor makes of the data it is given, how the
// outputs keep a list of ten, and what a signal edge leads to on a simulated gantry. In the last
// stage the control cycle sees the rising edge and posts a start, and the CommandRunner in
// robot.path carries it out, so the program loads and the joints move. Detection and start
// therefore happen at different times, and the tests wait on log lines, joint positions or
// WaitForTriggerStarts. Triggers are added before FinishInit, so they are in place for what
// follows it.
struct Made {
    const char* name;
    PLCInterfaceTrigger::SignalType type;
    int channel;
    std::string file;
    bool active;
    std::string fileAfter;
};

class Validation : public ::testing::TestWithParam<Made> {};

TEST_P(Validation, SwitchesOffWhatIsUnusableAndCutsTheFolder)
{
    const Made& m = GetParam();
    // Active is requested as true for each row, so a false result can come only from the
    // validation.
    const PLCInterfaceTrigger t(true, m.type, m.channel, PLCInterfaceTrigger::Program, m.file);
    EXPECT_EQ(t.Active, m.active);
    EXPECT_EQ(t.FileName, m.fileAfter);
    // The remembered signal starts as on, even for a refused trigger. A signal that is already on
    // is then no rising edge and must be seen off first.
    EXPECT_TRUE(t.lastSignalState);
}

// The rows take both sides of each channel limit: 63 and 64 for DIn, 99 and 100 for GSig. The
// folder is cut after the last marker, so "x/Programs/y/Missions/z.xml" leaves "z.xml". The cut
// also happens for refused names: "a/Programs/../../x.xml" becomes "../../x.xml" and is switched
// off because what remains still leaves the folder. The row names become test names, so they must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Examples, Validation,
    ::testing::Values(
        Made{"WindowsPath", PLCInterfaceTrigger::DIn, 3, "C:\\Data\\Programs\\sub\\pick.xml", true, "sub/pick.xml"},
        Made{"ProgramsThenMissions", PLCInterfaceTrigger::DIn, 3, "x/Programs/y/Missions/z.xml", true, "z.xml"},
        Made{"Plain", PLCInterfaceTrigger::GSig, 0, "pick.xml", true, "pick.xml"},
        Made{"DInAbove63", PLCInterfaceTrigger::DIn, 64, "pick.xml", false, "pick.xml"},
        Made{"GSigAbove99", PLCInterfaceTrigger::GSig, 100, "pick.xml", false, "pick.xml"},
        Made{"GSig99", PLCInterfaceTrigger::GSig, 99, "pick.xml", true, "pick.xml"},
        Made{"DIn63", PLCInterfaceTrigger::DIn, 63, "pick.xml", true, "pick.xml"},
        Made{"Negative", PLCInterfaceTrigger::DIn, -1, "pick.xml", false, "pick.xml"},
        Made{"EmptyName", PLCInterfaceTrigger::DIn, 3, "", false, ""},
        // Names leaving the program folder are never loaded.
        Made{"Parent", PLCInterfaceTrigger::DIn, 3, "../etc/passwd", false, "../etc/passwd"},
        Made{"Absolute", PLCInterfaceTrigger::DIn, 3, "/etc/passwd", false, "/etc/passwd"},
        Made{"ParentBelowPrograms", PLCInterfaceTrigger::DIn, 3, "a/Programs/../../x.xml", false, "../../x.xml"}),
    [](const ::testing::TestParamInfo<Made>& info) { return std::string(info.param.name); });

TEST(Trigger, ValidationNeverSwitchesOn)
{
    // Channel and file name are both usable here, so only the false flag keeps the trigger off.
    const PLCInterfaceTrigger t(false, PLCInterfaceTrigger::DIn, 3, PLCInterfaceTrigger::Mission, "m.xml");
    EXPECT_FALSE(t.Active);
    EXPECT_EQ(PLCInterfaceTrigger().ToString(),
              "Active=False, SignalType=DIn, Channel=-1, TargetType=Program, FileName=");
    EXPECT_EQ(PLCTrigger::OpReplaceBackslashWithSlash('\\'), '/');
    EXPECT_EQ(PLCTrigger::OpReplaceBackslashWithSlash('a'), 'a');
}

TEST(Trigger, TenAreKeptTheEleventhIsRefusedAndClearingMakesRoomAgain)
{
    TestSupport::LogCapture log;
    RobotMaster rm;
    // Eleven adds, p0.xml to p10.xml: the eleventh is dropped and does not push out an older one,
    // which is why the last entry is still p9.xml.
    for (int i = 0; i < 11; ++i) {
        rm.Outputs().AddPLCTrigger(PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, i, PLCInterfaceTrigger::Program,
                                                       "p" + std::to_string(i) + ".xml"));
    }
    EXPECT_EQ(rm.Outputs().GetPLCTriggers().size(), 10u);
    EXPECT_EQ(rm.Outputs().GetPLCTriggers().back().FileName, "p9.xml");
    EXPECT_EQ(log.Count("Can not add more than 10 PLC triggers"), 1);
    rm.Outputs().ClearPLCTriggers();
    EXPECT_TRUE(rm.Outputs().GetPLCTriggers().empty());
    // These use GSig where the first ten used DIn, so the type of entry 0 shows that the list
    // holds new triggers and not leftovers.
    for (int i = 0; i < 10; ++i) {
        rm.Outputs().AddPLCTrigger(
            PLCInterfaceTrigger(true, PLCInterfaceTrigger::GSig, i, PLCInterfaceTrigger::Program, "q.xml"));
    }
    const auto t = rm.Outputs().GetPLCTriggers();
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t[0].signalType, PLCInterfaceTrigger::GSig);
    // The count is still 1 from the first round: the ten adds after clearing caused no further
    // refusal.
    EXPECT_EQ(log.Count("Can not add more than 10 PLC triggers"), 1);
}

TEST(TriggeredStart, ARisingInputLoadsAndStartsTheProgramOnTheSimulatedRobot)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    robot.Program("pick.xml", Joint(1, 40, 30, 20));
    // Input 21: bit 1 of the first DIO module.
    robot.rm->Outputs().AddPLCTrigger(PLCInterfaceTrigger(
        true, PLCInterfaceTrigger::DIn, 21, PLCInterfaceTrigger::Program, "C:\\Data\\Programs\\pick.xml"));
    robot.rm->FinishInit();
    // The cycle must see the input off before it goes on, because the trigger starts with its
    // signal remembered as on. Without these periods the input could be on at the first look, and
    // no edge would be found.
    robot.WaitPeriods(3);
    robot.SetInput(0, 1, true);
    // Idle alone could hold before the program has begun, so the joint positions are needed to
    // show that it ran, and Idle then shows that it ended.
    ASSERT_TRUE(WaitFor([&] { return robot.ModuleAt(0, 40) && robot.ModuleAt(2, 20) && robot.Idle(); }));
    EXPECT_EQ(log.Count("RobotMaster: PLC-Interface - Trigger 0 detected!"), 1);
    EXPECT_TRUE(log.Contains("Starting Program"));
    // Held on: nothing more.
    robot.WaitPeriods(5);
    EXPECT_EQ(log.Count("RobotMaster: PLC-Interface - Trigger 0 detected!"), 1);
}

TEST(TriggeredStart, ASignalOnAtCreationFiresOnlyAfterItFell)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    robot.Program("pick.xml", Joint(1, 10, 10, 10));
    robot.rm->Outputs().AddPLCTrigger(
        PLCInterfaceTrigger(true, PLCInterfaceTrigger::GSig, 7, PLCInterfaceTrigger::Program, "pick.xml"));
    // Set before FinishInit, so that the cycle finds the signal on from its first look at the
    // trigger.
    robot.rm->Operations().SetGlobalSignal(7, true);
    robot.rm->FinishInit();
    robot.WaitPeriods(5);
    EXPECT_FALSE(log.ContainsPart("Trigger 0 detected"));
    robot.rm->Operations().SetGlobalSignal(7, false);
    // Gives the cycle time to see the signal off. If it were set again at once, the low phase
    // could fall between two looks and the edge would be lost.
    robot.WaitPeriods(3);
    robot.rm->Operations().SetGlobalSignal(7, true);
    ASSERT_TRUE(WaitFor([&] { return robot.ModuleAt(1, 10) && robot.Idle(); }));
    EXPECT_EQ(log.Count("RobotMaster: PLC-Interface - Trigger 0 detected!"), 1);
}

TEST(TriggeredStart, AFileThatDoesNotLoadIsReportedAndTheTriggerFiresAgain)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    // Channel 30 is 20 + 10 * 1 + 0, so SetInput(1, 0) drives it; channel 31 below belongs to
    // SetInput(1, 1).
    robot.rm->Outputs().AddPLCTrigger(
        PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, 30, PLCInterfaceTrigger::Program, "missing.xml"));
    // A mission trigger is recognised and nothing is loaded for it.
    robot.rm->Outputs().AddPLCTrigger(
        PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, 31, PLCInterfaceTrigger::Mission, "m.xml"));
    robot.rm->FinishInit();
    // The second round shows that a failed load leaves nothing behind that blocks the next one:
    // were the loading flag still set, the start would be ignored and the message count would stay
    // at 1.
    for (int round = 1; round <= 2; ++round) {
        robot.SetInput(1, 0, true);
        ASSERT_TRUE(WaitFor([&] { return log.Count("RobotMaster: Could not load program 'missing.xml'") == round; }));
        robot.SetInput(1, 0, false);
    }
    robot.SetInput(1, 1, true);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("RobotMaster: PLC-Interface - Trigger 1 detected!"); }));
    // The checks below are for things that must not happen, so they mean something only once no
    // start is waiting or running.
    ASSERT_TRUE(robot.rm->Outputs().WaitForTriggerStarts(std::chrono::milliseconds(20000)));
    EXPECT_FALSE(log.ContainsPart("'m.xml'"));
    EXPECT_FALSE(robot.rm->MotionInterpreter().IsProgramLoaded());
}

TEST(TriggeredStart, AnEdgeDuringALoadNeitherEmptiesNorStartsTheLoadInProgress)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    robot.Program("pick.xml", Joint(1, 30, 20, 10));
    robot.rm->FinishInit();
    // A load under way (as a trigger thread holds it): the next start must leave it alone.
    robot.rm->MotionInterpreter().flagLoading.store(true);
    // Asks for the start directly, without an input edge, so the test decides exactly when it
    // meets the load in progress.
    robot.rm->Outputs().LoadProgramAndStartAsync("pick.xml", IPO::StopPLC);
    ASSERT_TRUE(robot.rm->Outputs().WaitForTriggerStarts(std::chrono::milliseconds(20000)));
    EXPECT_TRUE(log.Contains("RobotMaster: PLC trigger ignored, a program is still loading: 'pick.xml'"));
    // This message would mean that the ignored start had already emptied the programs the other
    // load is filling.
    EXPECT_FALSE(log.ContainsPart("Deleting All Programs"));
    EXPECT_FALSE(log.Contains("Starting Program"));
    // The same request now goes through, which shows that the flag alone held it back.
    robot.rm->MotionInterpreter().flagLoading.store(false);
    robot.rm->Outputs().LoadProgramAndStartAsync("pick.xml", IPO::StopPLC);
    ASSERT_TRUE(WaitFor([&] { return robot.ModuleAt(0, 30) && robot.Idle(); }));
}

TEST(TriggeredStart, TheCycleOnlyPostsTheStartWaitsForTheMainLoop)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    robot.path.reset();  // no main loop yet
    robot.Program("pick.xml", Joint(1, 25, 15, 5));
    robot.rm->Outputs().AddPLCTrigger(
        PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, 21, PLCInterfaceTrigger::Program, "pick.xml"));
    robot.rm->FinishInit();
    robot.WaitPeriods(3);
    robot.SetInput(0, 1, true);
    // Pending counts the posted starts. It stays at 1 here because nothing takes them while
    // robot.path is empty.
    ASSERT_TRUE(WaitFor([&] { return RobotMasterTestAccess::Plc(*robot.rm).Triggers().Pending() == 1; }));
    robot.WaitPeriods(5);
    EXPECT_EQ(log.Count("RobotMaster: PLC-Interface - Trigger 0 detected!"), 1);
    EXPECT_FALSE(log.ContainsPart("Deleting All Programs"));
    EXPECT_FALSE(robot.rm->MotionInterpreter().IsProgramLoaded());
    // A timeout of zero makes this a plain query: false as long as a start is still waiting.
    EXPECT_FALSE(robot.rm->Outputs().WaitForTriggerStarts(std::chrono::milliseconds(0))) << "a start waits";
    // The new runner picks up the start posted before it existed, so no second edge is needed.
    robot.path = std::make_unique<TestSupport::CommandRunner>(*robot.rm);
    ASSERT_TRUE(WaitFor([&] { return robot.ModuleAt(0, 25) && robot.ModuleAt(2, 5) && robot.Idle(); }));
    EXPECT_TRUE(robot.rm->Outputs().WaitForTriggerStarts(std::chrono::milliseconds(20000)));
}

TEST(TriggeredStart, AStartStillWaitingWhenTheControllerGoesIsDropped)
{
    SimulatedRobot robot;
    // Without a runner the start stays posted, so Close is certain to meet it still waiting.
    robot.path.reset();
    robot.Program("pick.xml", Joint(1, 25, 15, 5));
    robot.rm->FinishInit();
    robot.rm->Outputs().LoadProgramAndStartAsync("pick.xml", IPO::StopPLC);
    EXPECT_FALSE(robot.rm->Outputs().WaitForTriggerStarts(std::chrono::milliseconds(0)));
    // Closing discards the waiting start, and the wait below then succeeds because nothing is
    // left. A start that was kept would make it run into its 20 s limit.
    RobotMasterTestAccess::Plc(*robot.rm).Close();
    EXPECT_TRUE(robot.rm->Outputs().WaitForTriggerStarts(std::chrono::milliseconds(20000)));
    EXPECT_FALSE(robot.rm->MotionInterpreter().IsProgramLoaded());
}

} // namespace
