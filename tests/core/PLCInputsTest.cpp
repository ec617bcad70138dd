// The PLC interface's inputs on a simulated robot: a rising DIO input starts, stops, pauses and
// resets the robot and runs the reference sequence on the joint modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "tests/core/PLCSimRobot.h"

namespace {

using namespace PLCTest;

// Play on input 20, a long program loaded, the cycle running.
void ReadyToPlay(SimulatedRobot& robot)
{
    // The configuration is complete before FinishInit, so the interface sees its final input
    // numbers from the start. Input 20 is channel 0 of the first DIO module.
    robot.Plc()->Active = true;
    robot.Plc()->PlayNumber = 20;
    robot.Program("long.xml", Joint(1, 300, 300, 200));
    robot.rm->FinishInit();
    // ASSERT macros need a function returning void, so the helper cannot hand the load result
    // back. A failure here ends the helper only, and the calling test continues.
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("long.xml", true), 0);
}

TEST(PLCInputs, PlayStartsAndASecondEdgeStopsWithThePLCReason)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    ReadyToPlay(robot);
    robot.SetInput(0, 0, true);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->MotionInterpreter().GetRunState() == IPO::RunStateRunning; }));
    EXPECT_EQ(log.Count("PLCInterface: Play"), 1);
    // Held on: nothing more.
    robot.WaitPeriods(5);
    EXPECT_EQ(log.Count("PLCInterface: Play"), 1);
    // An input acts again only after it has been seen off, so the fall has to reach the interface
    // before the next rise. With the program running, the same Play input now means stop.
    robot.SetInput(0, 0, false);
    robot.SetInput(0, 0, true);
    ASSERT_TRUE(WaitFor([&] { return robot.Idle(); }));
    EXPECT_EQ(log.Count("PLCInterface: Stop"), 1);
    // The robot would also become idle at the end of the program; the stop reason proves that the
    // PLC input ended it.
    EXPECT_EQ(robot.rm->MotionInterpreter().lastStopReason.load(), IPO::StopPLC);
}

TEST(PLCInputs, AnInactiveInterfaceDoesNothing)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    robot.Plc()->Active = false;
    // Play is assigned and a program is loaded, so the Active flag is what keeps the edge below
    // from starting it.
    robot.Plc()->PlayNumber = 20;
    robot.Plc()->AltStopNumber = 64;
    robot.Program("long.xml", Joint(1, 300, 300, 200));
    robot.rm->FinishInit();
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("long.xml", true), 0);
    robot.SetInput(0, 0, true);
    robot.WaitPeriods(5);
    // The prefix is matched rather than a full line, so any logged decision of the interface would
    // fail the test.
    EXPECT_FALSE(log.ContainsPart("PLCInterface:"));
    EXPECT_EQ(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStateStopped);
}

TEST(PLCInputs, PauseAndContinue)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    robot.Plc()->Active = true;
    robot.Plc()->PauseNumber = 21;
    robot.Program("long.xml", Joint(1, 400, 400, 250));
    robot.rm->FinishInit();
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("long.xml", true), 0);
    // The program is started by a direct call, not by the PLC, which shows that Pause acts on the
    // run state and not on who started the program.
    robot.rm->StartProgram();
    ASSERT_TRUE(WaitFor([&] { return robot.rm->MotionInterpreter().GetRunState() == IPO::RunStateRunning; }));
    robot.SetInput(0, 1, true);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->MotionInterpreter().GetRunState() == IPO::RunStatePaused; }));
    EXPECT_TRUE(log.Contains("PLCInterface: Pause"));
    // Pause and Continue share one input: the second rise finds the program paused and resumes it.
    robot.SetInput(0, 1, false);
    robot.SetInput(0, 1, true);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("PLCInterface: Continue"); }));
    // Being idle alone could also mean that the motion was cut short. The position 400 shows that
    // the program went on to its target after the pause.
    ASSERT_TRUE(WaitFor([&] { return robot.Idle() && robot.ModuleAt(0, 400); }));
}

TEST(PLCInputs, EnableResetsAndEnablesTheModules)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    robot.Plc()->Active = true;
    // Input 30 is channel 0 of the second DIO module, hence SetInput(1, 0, ...) below.
    robot.Plc()->EnableNumber = 30;
    robot.rm->FinishInit();
    // The motors must be off at this point, otherwise the first edge would only reset and never
    // enable.
    ASSERT_FALSE(robot.rm->Protocol()->GetMotorEnabled());
    robot.SetInput(1, 0, true);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->Protocol()->GetMotorEnabled(); }));
    EXPECT_TRUE(log.Contains("PLCInterface: Enable"));
    // The protocol's flag alone could be set without the command arriving, so each simulated
    // module is asked as well.
    for (auto* joint : robot.modules.joints) {
        EXPECT_TRUE(joint->Enabled());
    }
    // The second rise finds the motors enabled, so the same input now resets without enabling.
    robot.SetInput(1, 0, false);
    robot.SetInput(1, 0, true);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("PLCInterface: Reset"); }));
}

TEST(PLCInputs, TheReferenceSequenceReferencesItsJointsInTurn)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    PLCInterfaceConfig c = ControllerSettings::instance().get_plcInterface();
    c.Active = true;
    c.RequestReferenceNumber = 22;
    // With zero delays the steps follow each other without waiting whole seconds; the project
    // file's default is 5 s for each step.
    for (int& d : c.RefDelay) {
        d = 0;
    }
    // The order is 2 before 0 and there are unused entries between them, so the test shows that
    // the table's order decides, not the joint number, and that unused entries are passed over.
    c.JointToRef[0] = 2;
    c.JointToRef[3] = 0;
    robot.SetPlc(c);
    robot.rm->FinishInit();
    robot.SetInput(0, 2, true);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("PLCInterface: Starting Reference All Joints"); }));
    // The line comes just before the main loop starts the sequence: its end is the last joint's
    // line with the sequence no longer running.
    ASSERT_TRUE(WaitFor([&] {
        return log.Contains("Referencing joint 0") && !robot.rm->Outputs().ReferenceSequenceRunning();
    }));
    // The index returns to 0 at the end, so a later request starts again with the first entry.
    EXPECT_EQ(robot.rm->Outputs().ReferenceSequenceIndex(), 0);
    const auto lines = log.Texts();
    std::vector<std::string> referenced;
    for (const std::string& line : lines) {
        // rfind with position 0 matches only at the start of the line, so it works as a "starts
        // with" test.
        if (line.rfind("Referencing joint", 0) == 0) {
            referenced.push_back(line);
        }
    }
    // Comparing the whole list also rules out a third joint or one referenced twice.
    EXPECT_EQ(referenced, (std::vector<std::string>{"Referencing joint 2", "Referencing joint 0"}));
    // The modules were told to reference: joint module 2 first.
    const auto isRef = [](int id) {
        // The id is captured by value because the returned predicate outlives this call.
        return [id](const Hardware::CanFrame& f) {
            // The length is tested before the data, so shorter frames are rejected without looking
            // at bytes they do not carry.
            return f.id == static_cast<std::uint32_t>(id) && f.length >= 2 && f.data[0] == 0x01 && f.data[1] == 0x0B;
        };
    };
    // The frames may arrive after the log lines, so both are awaited before the frame log is
    // copied below.
    EXPECT_TRUE(robot.hub.WaitForFrame(isRef(jointIds[2]), std::chrono::milliseconds(5000)));
    EXPECT_TRUE(robot.hub.WaitForFrame(isRef(jointIds[0]), std::chrono::milliseconds(5000)));
    std::size_t first2 = 0, first0 = 0;
    const auto frames = robot.hub.FrameLog();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Positions are stored plus one so that 0 can mean "not found yet"; only the first match
        // is kept, and later repeats do not move it.
        if (first2 == 0 && isRef(jointIds[2])(frames[i].frame)) first2 = i + 1;
        if (first0 == 0 && isRef(jointIds[0])(frames[i].frame)) first0 = i + 1;
    }
    EXPECT_LT(first2, first0);
}

TEST(PLCInputs, ShutdownStopsAndAsksForTheSystemShutdown)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    std::atomic<int> asked{0};
    // The callback only records the request: 0 is not asked, 1 is asked with power off, 2 is asked
    // without. The value is atomic because the callback may run on a thread other than the test's.
    robot.rm->Outputs().SetShutdownSystem([&](bool powerOff) { asked.store(powerOff ? 1 : 2); });
    robot.Plc()->Active = true;
    robot.Plc()->ShutdownNumber = 23;
    robot.rm->FinishInit();
    robot.SetInput(0, 3, true);
    ASSERT_TRUE(WaitFor([&] { return asked.load() != 0; }));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(log.Contains("PLCInterface: Shutting down the system"));
}

TEST(PLCInputs, TheCycleOnlyPostsTheMainLoopActs)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    // Destroying the command runner leaves the cycle running while nobody takes the posted
    // requests.
    robot.path.reset();  // no main loop yet
    ReadyToPlay(robot);
    robot.SetInput(0, 0, true);
    // One edge makes one request. It stays pending, which shows that the cycle did not carry it
    // out itself.
    ASSERT_TRUE(WaitFor([&] { return RobotMasterTestAccess::Plc(*robot.rm).Inputs().Pending() == 1; }));
    // The input is still on during these periods, and the single Play line at the end shows that
    // holding it posted nothing more.
    robot.WaitPeriods(5);
    EXPECT_EQ(robot.rm->MotionInterpreter().GetRunState(), IPO::RunStateStopped);
    EXPECT_FALSE(log.Contains("PLCInterface: Play"));
    // A new runner takes over the main loop's part, and the waiting request is carried out late
    // but not lost.
    robot.path = std::make_unique<TestSupport::CommandRunner>(*robot.rm);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->MotionInterpreter().GetRunState() == IPO::RunStateRunning; }));
    EXPECT_EQ(log.Count("PLCInterface: Play"), 1);
}

// The source alone, as the cycle posts to it while the main loop is behind.
TEST(PLCRequests, AFullSourceRefusesLogsOnceAndWhatWaitsRunsInOrder)
{
    TestSupport::LogCapture log;
    RobotMaster rm;
    CommandSource& source = RobotMasterTestAccess::Plc(rm).Inputs();
    std::vector<std::string> lines;
    // Exactly as many lines as the source can hold, numbered so that their order can be checked
    // afterwards.
    for (std::size_t i = 0; i < source.Capacity(); ++i) {
        lines.push_back("decision " + std::to_string(i));
    }
    const auto post = [&](const std::string& line) {
        PlcDecisions d;
        // No actions and no server text, so the log line is the only trace the request leaves when
        // it runs. The pointer refers to a string in lines, which outlives both rounds.
        d.Add(PLCInterface::Decision{0, line.c_str(), nullptr});
        return RobotMasterTestAccess::Plc(rm).PostDecisions(rm, d);
    };
    const std::string refusal = "PLCInterface: the inputs' decisions were refused, " +
                                std::to_string(source.Capacity()) + " requests wait";
    // The second round shows that the source accepts requests again after being emptied, and that
    // a new run of refusals is logged again.
    for (int round = 1; round <= 2; ++round) {
        for (const std::string& line : lines) {
            ASSERT_TRUE(post(line));
        }
        // Two refusals in a row add only one log line, so the count equals the round number: 1,
        // then 2.
        EXPECT_FALSE(post(lines[0]));
        EXPECT_FALSE(post(lines[0]));
        EXPECT_EQ(log.Count(refusal), round) << "once per run of refusals";
        // The returned number equals the capacity, so the two refused requests were not queued.
        EXPECT_EQ(rm.Commands().RunPending(true), static_cast<int>(lines.size()));
        std::vector<std::string> logged;
        for (const std::string& text : log.Texts()) {
            if (text.rfind("decision ", 0) == 0) {
                logged.push_back(text);
            }
        }
        // The log keeps the first round's lines, so after round 2 it must hold twice the capacity.
        ASSERT_EQ(logged.size(), lines.size() * static_cast<std::size_t>(round));
        // Only the last block, which belongs to this round, is compared with the posting order.
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), logged.end() - static_cast<long>(lines.size())));
    }
    // Nothing decided in a period: nothing posted.
    EXPECT_TRUE(RobotMasterTestAccess::Plc(rm).PostDecisions(rm, PlcDecisions{}));
    // Posting an empty set of decisions reports success, yet it must not take up a place in the
    // source.
    EXPECT_EQ(source.Pending(), 0u);
}

} // namespace
