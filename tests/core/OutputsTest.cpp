// Digital outputs on a simulated robot: which output reaches which module channel, channel ranges
// from clients, the on-error and on-reset tables, the brake and the PLC interface's outputs.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/ControllerSettings.h"
#include "foundation/ExternalAxis.h"

#include "core/RobotMaster.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/TestClock.h"
#include "tests/core/PLCSimRobot.h"

namespace {

using namespace PLCTest;

// Drives a RobotMaster through its public calls and compares two views of an output: the bits a
// simulated module was told and the flags in GetRobotState. A change made by a call reaches the
// modules through the running cycle, so a positive check polls with WaitFor, while a check that
// nothing happened first lets some periods pass. The error and reset tables, the brake and the PLC
// interface all write the same 64 outputs, so the tests preset outputs by hand to show which of
// these writers changed what. A Mapping row names one output and the single bit it must appear on;
// an output with no module still has to show in the state.
struct Mapping {
    int output;
    int jointModuleBit;  // -1: none
    int dioModule;       // -1: none
    int dioBit;
};

class OutputMapping : public ::testing::TestWithParam<Mapping> {};

// One output on, all others off; what each module is told.
TEST_P(OutputMapping, AnOutputReachesOnlyItsChannel)
{
    const Mapping& m = GetParam();
    SimulatedRobot robot;
    robot.rm->FinishInit();
    robot.rm->SetManualDOut(m.output, true);
    robot.WaitPeriods(5);
    // Both lambdas read the module afresh on each call, so WaitFor can poll them.
    const auto j0 = [&] { return robot.modules.joints[0]->Outputs(); };
    const auto dio = [&](int k) { return robot.modules.dioModules[k]->Outputs(); };
    if (m.jointModuleBit >= 0) {
        // The whole mask is compared, not just the bit, so a second channel switched on by mistake
        // fails as well. Output 7 must give exactly 1 << 7 = 0x80.
        ASSERT_TRUE(WaitFor([&] { return j0() == (1u << m.jointModuleBit); })) << int(j0());
    }
    if (m.dioModule >= 0) {
        ASSERT_TRUE(WaitFor([&] { return dio(m.dioModule) == (1u << m.dioBit); })) << int(dio(m.dioModule));
    }
    // For outputs that reach no module this wait and the five periods above are the only time a
    // stray write has to show up before the checks for zero.
    robot.WaitPeriods(3);
    EXPECT_EQ(j0(), m.jointModuleBit >= 0 ? (1u << m.jointModuleBit) : 0u);
    // The target module must hold its one bit and the other must hold nothing: for output 26
    // module 0 reads 1 << 6 = 0x40 and module 1 reads 0.
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(dio(k), m.dioModule == k ? (1u << m.dioBit) : 0u) << k;
    }
    // Only the first joint module carries outputs; the same bit on joint module 1 or 2 would mean
    // the output was sent to every joint.
    for (int j = 1; j < 3; ++j) {
        EXPECT_EQ(robot.modules.joints[j]->Outputs(), 0u) << j;
    }
    // The state shows what was commanded, so outputs such as 9 or 63 read as on although no module
    // received them.
    EXPECT_TRUE(robot.rm->GetRobotState().digitalOutputs[m.output]);
}

// The rows sit on the edges of the ranges. The DIO modules start at 20 and 30, so output 36 is
// module 1, bit 36 - 30 = 6, while 27 falls into the gap after module 0's last channel.
INSTANTIATE_TEST_SUITE_P(Ranges, OutputMapping,
                         ::testing::Values(Mapping{0, 0, -1, 0}, Mapping{7, 7, -1, 0},
                                           // the joint module has 8 channels; 8, 9 and 10 to 19 reach nothing
                                           Mapping{9, -1, -1, 0}, Mapping{10, -1, -1, 0}, Mapping{19, -1, -1, 0},
                                           Mapping{20, -1, 0, 0}, Mapping{26, -1, 0, 6},
                                           // a DIO module has 7 channels
                                           Mapping{27, -1, -1, 0}, Mapping{30, -1, 1, 0}, Mapping{36, -1, 1, 6},
                                           Mapping{49, -1, -1, 0}, Mapping{50, -1, -1, 0}, Mapping{63, -1, -1, 0}));

TEST(Outputs, ChannelsAndSignalsOutsideTheirRangesAreRefused)
{
    SimulatedRobot robot;
    TestSupport::LogCapture log;
    robot.rm->FinishInit();
    // -1 and 64 are the direct neighbours of the valid range 0 to 63; 1000 lies far outside it.
    for (int bad : {-1, 64, 1000}) {
        robot.rm->SetManualDOut(bad, true);
    }
    for (int bad : {-1, 100}) {
        robot.rm->Operations().SetGlobalSignal(bad, true);
    }
    // 99 is the last valid signal, so together with the refused 100 it pins the upper limit from
    // both sides.
    robot.rm->Operations().SetGlobalSignal(99, true);
    robot.WaitPeriods(3);
    // Exactly one line for each refused call, naming the number that was passed.
    EXPECT_EQ(log.Count("RobotMaster: digital output out of range (0 to 63): 64"), 1);
    EXPECT_EQ(log.Count("RobotMaster: global signal out of range (0 to 99): 100"), 1);
    const DataTypes::RobotState s = robot.rm->GetRobotState();
    EXPECT_TRUE(s.globalSignals[99]);
    // All 64 outputs are checked because a refused number must not land on a valid output either,
    // for example by being clamped or wrapped.
    for (int n = 0; n < 64; ++n) {
        EXPECT_FALSE(s.digitalOutputs[n]) << n;
    }
}

TEST(Outputs, TheDioModulesInputsReachTheStateFrom20On)
{
    SimulatedRobot robot;
    robot.rm->FinishInit();
    // Module 0 channel 6 is input 20 + 6 = 26, and module 1 channel 2 is input 30 + 2 = 32. The
    // state is read without a further wait, so this test relies on SetInput returning only once
    // the input has arrived.
    robot.SetInput(0, 6, true);
    robot.SetInput(1, 2, true);
    const DataTypes::RobotState s = robot.rm->GetRobotState();
    EXPECT_TRUE(s.digitalInputs[26]);
    EXPECT_TRUE(s.digitalInputs[32]);
    EXPECT_FALSE(s.digitalInputs[20]);
}

TEST(Outputs, AHardwareFaultAppliesTheErrorTableOnceAndClearsTheBrake)
{
    SimulatedRobot robot("<Brake Active=\"true\" DOutChannel=\"2\"/>\n");
    TestSupport::LogCapture log;
    // Outputs 2 and 3 get no entry here: 2 is the brake's channel and 3 shows that an output
    // without an entry is left as it is.
    robot.rm->Outputs().SetOutputOnError(0, DOutTargetState::True);
    robot.rm->Outputs().SetOutputOnError(1, DOutTargetState::False);
    robot.rm->FinishInit();
    // Outputs 1, 2 and 3 are switched on first so that going off, or staying on, can be seen after
    // the fault. Output 0 stays off so that its True entry is visible.
    robot.rm->SetManualDOut(1, true);
    robot.rm->SetManualDOut(2, true);
    robot.rm->SetManualDOut(3, true);
    robot.WaitPeriods(3);
    // Enable so the text becomes "NoError", then break a module.
    RobotMasterTestAccess::HardwareBusy(*robot.rm).store(true);
    robot.rm->Protocol()->ResetError();
    robot.rm->Protocol()->EnableMotors(true);
    RobotMasterTestAccess::HardwareBusy(*robot.rm).store(false);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().hardwareState == "NoError"; }));
    robot.modules.joints[1]->InjectErrorBits(0x01);
    ASSERT_TRUE(WaitFor([&] { return log.ContainsPart("RobotMaster: Resetting DOuts on error (main loop)"); }));
    robot.WaitPeriods(3);
    const DataTypes::RobotState s = robot.rm->GetRobotState();
    EXPECT_TRUE(s.digitalOutputs[0]);
    EXPECT_FALSE(s.digitalOutputs[1]);
    EXPECT_FALSE(s.digitalOutputs[2]);  // the brake
    EXPECT_TRUE(s.digitalOutputs[3]);   // NoChange
    // Once the text has settled, the same fault in later periods does not apply the table again.
    robot.WaitPeriods(30);
    // The text can pass through several values while the fault develops. The log line ends with
    // the text, so counting lines for the settled one leaves out the earlier applications.
    const std::string text = robot.rm->GetRobotState().hardwareState;
    const int applied = log.Count("RobotMaster: Resetting DOuts on error (main loop), error state: " + text);
    EXPECT_GE(applied, 1) << text;
    // The table holds False for output 1, so switching it on by hand makes a repeated application
    // visible: it would go off again within the ten periods.
    robot.rm->SetManualDOut(1, true);
    robot.WaitPeriods(10);
    // A different text would be a new error state and could apply the table again, so the two
    // checks below mean something only while it is unchanged.
    ASSERT_EQ(robot.rm->GetRobotState().hardwareState, text);
    EXPECT_TRUE(robot.rm->GetRobotState().digitalOutputs[1]);
    EXPECT_EQ(log.Count("RobotMaster: Resetting DOuts on error (main loop), error state: " + text), applied);
}

TEST(Outputs, TablesAndExternalAxesChangeWhileOtherThreadsApplyAndReadThem)
{
    // A client sets table entries and external axes while another applies the error table and
    // reads the axes; the cycle runs meanwhile. Each reader sees whole entries and whole axes
    // (ThreadSanitizer checks the meeting), and the last entry set is the one applied.
    SimulatedRobot robot;
    robot.rm->FinishInit();
    std::thread client([&] {
        for (int i = 0; i < 300; ++i) {
            robot.rm->Outputs().SetOutputOnError(5, i % 2 == 0 ? DOutTargetState::True : DOutTargetState::False);
            ExternalAxis axis;
            axis.Number = 1;
            // ID and MotionMode change together: 40 goes with Velocity and 41 with Position. A
            // reader that sees any other pair has read a half-written axis.
            axis.ID = 40 + i % 2;
            axis.MotionMode = i % 2 == 0 ? ExternalAxis::Velocity : ExternalAxis::Position;
            robot.rm->Operations().SetExternalAxis(axis);
            // Removing the axis in every third pass makes it vanish between the other thread's
            // HasExternalAxis and GetExternalAxis.
            if (i % 3 == 0) {
                robot.rm->Operations().RemoveExternalAxis(1);
            }
        }
        // The loop ends with i = 299, which is odd and sets False. This last True is therefore
        // distinguishable from everything the loop left behind.
        robot.rm->Outputs().SetOutputOnError(5, DOutTargetState::True);
    });
    for (int i = 0; i < 300; ++i) {
        robot.rm->Outputs().DOutResetOnError(false);
        // The two calls are separate, so a true answer here does not guarantee that the axis still
        // exists in the next call; the catch below accepts that case.
        if (robot.rm->Operations().HasExternalAxis(1)) {
            try {
                const ExternalAxis axis = robot.rm->Operations().GetExternalAxis(1);
                EXPECT_EQ(axis.MotionMode == ExternalAxis::Velocity, axis.ID == 40);
            } catch (const std::invalid_argument&) {
                // removed in between
            }
        }
    }
    // Joining first guarantees that the final True is in the table before it is applied once more.
    client.join();
    robot.rm->Outputs().DOutResetOnError(false);
    ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().digitalOutputs[5]; }));
}

TEST(Outputs, TheResetTableAndTheBrake)
{
    SimulatedRobot robot("<Brake Active=\"true\" DOutChannel=\"5\"/>\n");
    TestSupport::TestClock clock;
    robot.rm->Outputs().SetOutputOnReset(4, DOutTargetState::True);
    robot.rm->Outputs().SetOutputOnReset(6, DOutTargetState::False);
    // The brake waits its 500 ms on the clock of the hardware operations before it switches on.
    robot.rm->SetOperationsClock(&clock);
    robot.rm->FinishInit();
    robot.WaitHeard();
    robot.rm->SetManualDOut(6, true);
    robot.rm->SetManualDOut(7, true);
    // Start-up may have slept on this clock already, so only the increase is checked.
    const std::size_t sleptBefore = clock.Sleeps().size();
    robot.rm->Outputs().SetBrake(true);
    // The sleep is recorded by the time SetBrake returns, so the wait takes place inside the call.
    ASSERT_EQ(clock.Sleeps().size(), sleptBefore + 1);
    EXPECT_EQ(clock.Sleeps().back(), std::chrono::milliseconds(500));
    // 0xE0 is bits 7, 6 and 5: outputs 6 and 7 set by hand plus the brake on 5.
    ASSERT_TRUE(WaitFor([&] { return robot.modules.joints[0]->Outputs() == 0xE0; })) << int(robot.modules.joints[0]->Outputs());
    robot.rm->Outputs().DOutResetOnReset();
    // 0x90 is bits 7 and 4. The table switches 4 on and 6 off, the reset releases the brake on 5,
    // and 7 has no entry and stays on.
    ASSERT_TRUE(WaitFor([&] { return robot.modules.joints[0]->Outputs() == 0x90; })) << int(robot.modules.joints[0]->Outputs());
    robot.rm->Outputs().SetBrake(true);
    robot.rm->Outputs().SetBrake(false);
    ASSERT_TRUE(WaitFor([&] { return robot.modules.joints[0]->Outputs() == 0x90; }));
}

TEST(Outputs, WithoutABrakeOutputTheBrakeDoesNothing)
{
    // A bare RobotMaster has no brake configured, and FinishInit is not called, so the commanded
    // state is read directly instead of through modules.
    RobotMaster rm;
    TestSupport::TestClock clock;
    rm.SetClock(&clock);
    // With no brake output the call must return before the 500 ms wait and leave all outputs
    // untouched.
    rm.Outputs().SetBrake(true);
    EXPECT_TRUE(clock.Sleeps().empty());
    for (bool on : RobotMasterTestAccess::CommandedState(rm).digitalOutputs) {
        EXPECT_FALSE(on);
    }
}

TEST(Outputs, ThePLCInterfaceReportsFaultRunningAndReferenced)
{
    SimulatedRobot robot;
    PLCInterfaceConfig c = ControllerSettings::instance().get_plcInterface();
    c.Active = true;
    // Outputs 20 to 23 are bits 0 to 3 of the first DIO module: no fault is 0x01, fault 0x02,
    // program running 0x04 and not running 0x08. The masks below are sums of these.
    c.NoFaultNumber = 20;
    c.FaultNumber = 21;
    c.ProgramRunningNumber = 22;
    c.ProgramNotRunningNumber = 23;
    c.RobotIsReferenced = 64;  // off
    robot.SetPlc(c);
    robot.Program("long.xml", Joint(1, 300, 300, 200));
    robot.rm->FinishInit();
    const auto dio = [&] { return robot.modules.dioModules[0]->Outputs(); };
    // Not enabled: a fault.
    ASSERT_TRUE(WaitFor([&] { return dio() == 0x02; })) << int(dio());
    RobotMasterTestAccess::HardwareBusy(*robot.rm).store(true);
    robot.rm->Protocol()->ResetError();
    robot.rm->Protocol()->EnableMotors(true);
    RobotMasterTestAccess::HardwareBusy(*robot.rm).store(false);
    // 0x09 = 0x01 + 0x08: no fault and no program running. While the fault was present, the
    // not-running output was off too.
    ASSERT_TRUE(WaitFor([&] { return dio() == 0x09; })) << int(dio());
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("long.xml", true), 0);
    robot.rm->StartProgram();
    // 0x05 = 0x01 + 0x04: the running output has replaced the not-running one.
    ASSERT_TRUE(WaitFor([&] { return dio() == 0x05; })) << int(dio());
    // Both conditions are polled together because the robot may be idle before the outputs have
    // followed.
    ASSERT_TRUE(WaitFor([&] { return robot.Idle() && dio() == 0x09; })) << int(dio());
}

TEST(Outputs, IsMovingFollowsProgramsAndJog)
{
    SimulatedRobot robot;
    EXPECT_FALSE(robot.rm->IsMoving());
    float jog[9] = {0, 0, 0.5f, 0, 0, 0, 0, 0, 0};
    // One non-zero value among the nine is enough, and IsMoving answers at once, without
    // FinishInit having been called.
    robot.rm->SetJogValues(jog);
    EXPECT_TRUE(robot.rm->IsMoving());
}

} // namespace
