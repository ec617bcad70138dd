// A CANopen robot of simulated CiA 402 drives and a CiA 401 I/O module on the virtual bus: connection, NMT and heartbeat, enabling, referencing, cyclic set-points, readiness, status, second master.
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "sim/CANopenForeignMasterSim.h"
#include "support/CANopenRobotRig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using Hardware::HardwareProtocolCANopen;
using TestSupport::CANopenRobotOptions;
using TestSupport::CANopenRobotRig;
using TestSupport::LogCapture;


// One continuous session in which later stages build on earlier ones: the ramp needs motors that
// are enabled and referenced, and the check for operation_enabled after it needs them still to be
// so. The stages can't be reordered.
TEST(CANopenRobot, SixDrivesAreEnabledReferencedAndDrivenCycleByCycle)
{
    CANopenRobotOptions options;
    options.ioModuleNode = 20;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    HardwareProtocolCANopen& p = *rig.protocol;
    EXPECT_TRUE(p.busActive);
    EXPECT_FALSE(p.GetMotorEnabled());
    // Starts at -1, which neither expectation accepts, so the 0 here and the 1 after referencing
    // must have been written by GetReferenceStatus, even though its first argument is null.
    int overall = -1;
    p.GetReferenceStatus(nullptr, &overall);
    EXPECT_EQ(overall, 0);

    rig.EnableAndReference();
    ASSERT_TRUE(p.GetMotorEnabled());
    p.GetReferenceStatus(nullptr, &overall);
    EXPECT_EQ(overall, 1);
    DataTypes::RobotState state;
    rig.Cycle(state);
    EXPECT_TRUE(p.allReferenced);

    // A ramp on every joint, one step per cycle; the drives follow the receive PDOs and their
    // positions come back in the transmit PDOs.
    for (int step = 1; step <= 40; ++step) {
        // Joint j rises by 0.5 * (j + 1) per step, so step 40 leaves it at 20 * (j + 1): 20 for
        // joint 0 and 120 for joint 5. Different end values reveal a set-point that reached the
        // wrong drive.
        for (int j = 0; j < 6; ++j)
            state.jointSetpoints[j] = 0.5f * step * (j + 1);
        rig.Cycle(state);
    }
    // The last set-point has been sent by now, but its effect may not have come back yet. Cycling
    // goes on with the same set-points until the reported positions agree to within 0.001; an
    // immediate check would race the bus.
    ASSERT_TRUE(rig.CycleUntil(state, [&] {
        for (int j = 0; j < 6; ++j)
            if (std::fabs(state.jointPositions[j] - 20.0f * (j + 1)) > 1e-3f)
                return false;
        return true;
    }));
    // The drives count in hundredths of the controller's unit, so 20 * (j + 1) there is 2000 * (j
    // + 1) here. This reads the simulated drive itself instead of the position reported by the
    // controller.
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(rig.drives[j]->Position(), static_cast<int>(2000 * (j + 1))) << j;

    std::string text, code;
    p.GetError(text, code);
    EXPECT_EQ(code, "operation_enabled");
    // Output 9 must reach the module as bit 9, which is 0x200. The inputs 0x0105 have bits 0, 2
    // and 8 set and must appear at indices 20, 22 and 28, so this module's inputs begin at index
    // 20 of the array.
    p.SetRailIO(0, 9, true);
    rig.io->SetInputs(0x0105);
    bool inputs[64] = {};
    ASSERT_TRUE(rig.CycleUntil(state, [&] {
        p.GetDigitalIORail(inputs);
        return rig.io->Outputs() == 0x200 && inputs[20] && inputs[22] && inputs[28];
    }));
    // Bit 1 of 0x0105 is clear. Without this check, an array filled with true would pass as well.
    EXPECT_FALSE(inputs[21]);
}

} // namespace

namespace {

// ---- state machine: from every start state of a drive to operation enabled and back ----
struct WalkCase {
    // Becomes part of the generated test name, so it must be unique in the list and hold just
    // letters, digits or underscores.
    const char* name;
    std::vector<unsigned> toStart; // control words that bring the drive to its start state
    // Text that stateText must show before the walk begins. The value "fault" also makes the test
    // inject a fault, as control words don't lead there.
    const char* startState;
};

class StateWalk : public ::testing::TestWithParam<WalkCase> {};

// Progress is judged by stateText, the state as the controller decodes it, and confirmed once
// against the drive's own status word. A decoding error therefore can't hide a drive that stands
// in another state.
TEST_P(StateWalk, ReachesOperationEnabledAndGoesBack)
{
    const WalkCase& c = GetParam();
    CANopenRobotOptions options;
    options.joints = 1;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    HardwareProtocolCANopen& p = *rig.protocol;
    jointData& drive = p.joints[0];
    // A CiA 402 drive takes a transition only from the fitting state, so the order matters: 0x00
    // disables the voltage, 0x06 makes the drive ready, 0x07 switches it on, 0x0F enables
    // operation and 0x02 then starts the quick stop.
    for (unsigned word : c.toStart)
        p.SendControlWord(drive, word);
    if (std::string(c.startState) == "fault")
        rig.drives[0]->InjectFault(0x2310, 0x03);
    // Asks for a fresh status word and waits until it names the start state. Going on sooner could
    // begin the walk from a different state and test the wrong path.
    p.RequestStatusWord(drive);
    ASSERT_TRUE(rig.WaitUntil([&] { return drive.stateText.get() == c.startState; })) << drive.stateText.get();

    // Unlike the raw words above, this names a target state. One call must bring the drive through
    // the states in between, for example from switch_on_disabled by way of ready_to_switch_on and
    // switched_on.
    p.SetControlWord(drive, Hardware::CW_OPERATION_ENABLED);
    ASSERT_TRUE(rig.WaitUntil([&] { return drive.stateText.get() == "operation_enabled"; })) << drive.stateText.get();
    // The mask 0x6F keeps the bits that tell the CiA 402 states apart and drops bit 4, which
    // reports voltage. A status word of 0x0637 gives 0x27 this way, which is operation enabled.
    EXPECT_EQ(rig.drives[0]->StatusWord() & 0x6F, 0x27);
    p.SetControlWord(drive, Hardware::CW_SWITCH_ON_DISABLED);
    ASSERT_TRUE(rig.WaitUntil([&] { return drive.stateText.get() == "switch_on_disabled"; })) << drive.stateText.get();
}

INSTANTIATE_TEST_SUITE_P(
    FromEveryState, StateWalk,
    ::testing::Values(WalkCase{"fault", {}, "fault"},
                      WalkCase{"switchOnDisabled", {0x00}, "switch_on_disabled"},
                      WalkCase{"readyToSwitchOn", {0x00, 0x06}, "ready_to_switch_on"},
                      WalkCase{"switchedOn", {0x00, 0x06, 0x07}, "switched_on"},
                      WalkCase{"quickStopActive", {0x00, 0x06, 0x07, 0x0F, 0x02}, "quick_stop_active"}),
    [](const auto& info) { return std::string(info.param.name); });

// After Connect the drive stands in ready_to_switch_on, as the expected line shows, and a quick
// stop can't be entered from there. The refusal is logged within the call itself, so nothing has
// to be awaited.
TEST(CANopenStates, QuickStopOnlyFromOperationEnabled)
{
    CANopenRobotOptions options;
    options.joints = 1;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    LogCapture capture;
    rig.protocol->SetControlWord(rig.protocol->joints[0], Hardware::CW_QUICK_STOP_ACTIVE);
    EXPECT_TRUE(capture.Contains("CANopen: Requested invalid state change from ready_to_switch_on to quick_stop_active"));
}

// ---- homing ----
TEST(CANopenHoming, FailureLeavesTheJointUnreferenced)
{
    CANopenRobotOptions options;
    options.joints = 2;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    HardwareProtocolCANopen& p = *rig.protocol;
    ASSERT_TRUE(rig.EnableMotors());
    // Only the drive of index 1 is told to fail, and the same index goes to ReferenceSingleJoint,
    // so joints are counted from 0 here.
    rig.drives[1]->SetHomingFails(true);
    DataTypes::RobotState state;
    p.ReferenceSingleJoint(1);
    // State 7 marks the failed run. It has to be awaited, because referenced is false before
    // homing starts too and checking it at once would prove nothing.
    ASSERT_TRUE(rig.CycleUntil(state, [&] { return p.joints[1].homingState == 7; }));
    EXPECT_FALSE(p.joints[1].referenced);
    EXPECT_FALSE(p.allReferenced);
    std::string text, code;
    p.GetError(text, code);
    EXPECT_EQ(code, "Homing"); // all enabled, one still configured for homing
}

// ---- readiness gate ----
TEST(CANopenCycle, OneDriveNotReadyHaltsAll)
{
    CANopenRobotOptions options;
    options.joints = 3;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    HardwareProtocolCANopen& p = *rig.protocol;
    ASSERT_TRUE(rig.EnableMotors());
    // Takes one of three enabled drives back to switched_on. The wait that follows matters: until
    // motorEnabled reads 0, the controller still counts this drive as ready and may send
    // set-points.
    p.SetControlWord(p.joints[2], Hardware::CW_SWITCHED_ON);
    ASSERT_TRUE(rig.WaitUntil([&] { return p.joints[2].motorEnabled == 0; }));
    // Cleared after the drive has dropped out, so that frames from the time when the three were
    // enabled can't be mistaken for set-points sent by the cycles below.
    rig.hub.ClearLog();
    DataTypes::RobotState state;
    // Joint 0 is itself enabled and would move to 1000 counts if its set-point went out. Its
    // position staying 0 shows that the unready joint 2 holds back the others.
    state.jointSetpoints[0] = 10.0f;
    for (int i = 0; i < 5; ++i)
        rig.Cycle(state);
    // Frames reach the log asynchronously. Waiting for some traffic keeps the loop below from
    // passing merely because the log is still empty.
    rig.hub.WaitForFrames(5, std::chrono::seconds(1));
    // Identifiers 0x201 to 0x203 are 0x200 plus the node ID, the first receive PDOs of nodes 1 to
    // 3, which would carry the set-points.
    for (const auto& logged : rig.hub.FrameLog())
        EXPECT_FALSE(logged.frame.id >= 0x201 && logged.frame.id <= 0x203) << std::hex << logged.frame.id;
    EXPECT_EQ(rig.drives[0]->Position(), 0);
    std::string text, code;
    p.GetError(text, code);
    EXPECT_EQ(code, "switched_on"); // the worst-ranked drive names the state
}

// ---- error bits of a drive ----
struct ErrorBitsCase {
    unsigned statusWord;
    int profile;
    unsigned errorRegister;
    int bits;
};

class ErrorBits : public ::testing::TestWithParam<ErrorBitsCase> {};

TEST_P(ErrorBits, FollowTheDriveStateAndErrorRegister)
{
    CANopenRobotOptions options;
    options.joints = 1;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    // Opens just the CAN link and leaves out the connection of the whole robot. The record below
    // is filled by hand, so the state of a simulated drive has no part in the result.
    ASSERT_TRUE(rig.protocol->can.Connect());
    jointData record;
    record.statusWord = static_cast<std::uint16_t>(GetParam().statusWord);
    record.targetProfile = GetParam().profile;
    record.errorRegister = static_cast<std::uint8_t>(GetParam().errorRegister);
    EXPECT_EQ(rig.protocol->TranslateJointErrorCode(record), GetParam().bits);
}

// A switched-on drive has no error bits: it is not also taken for one ready to switch on.
INSTANTIATE_TEST_SUITE_P(
    States, ErrorBits,
    ::testing::Values(ErrorBitsCase{0x0000, 3, 0, 0x00}, ErrorBitsCase{0x0250, 3, 0, 0x04}, ErrorBitsCase{0x0231, 3, 0, 0x04},
                      ErrorBitsCase{0x0233, 3, 0, 0x00}, ErrorBitsCase{0x0023, 2, 0, 0x00}, ErrorBitsCase{0x2233, 1, 0, 0x10},
                      ErrorBitsCase{0x0237, 3, 0, 0x00}, ErrorBitsCase{0x2237, 3, 0, 0x10}, ErrorBitsCase{0x2237, 2, 0, 0x00},
                      ErrorBitsCase{0x0217, 3, 0, 0x06}, ErrorBitsCase{0x0218, 3, 0, 0x84}, ErrorBitsCase{0x021F, 3, 0, 0x84},
                      ErrorBitsCase{0x0010, 3, 0, 0x84}, ErrorBitsCase{0x2231, 3, 0, 0x14}, ErrorBitsCase{0x0237, 3, 0x08, 0x01},
                      ErrorBitsCase{0x0237, 3, 0x40, 0x00}, ErrorBitsCase{0x0237, 3, 0x12, 0x48},
                      ErrorBitsCase{0x0237, 3, 0xA5, 0x80}));

// ---- second master ----
struct SecondMasterCase {
    const char* name;
    // A plain function pointer, so the lambdas in the list below can't capture anything; the
    // sender comes in as the argument.
    void (*send)(Sim::CANopenForeignMasterSim&);
    const char* line;
};

class SecondMaster : public ::testing::TestWithParam<SecondMasterCase> {};

TEST_P(SecondMaster, StopsTheController)
{
    CANopenRobotOptions options;
    options.joints = 1;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    // Set up before the foreign master sends, since the alien message may be logged at any moment
    // after that.
    LogCapture capture;
    Sim::CANopenForeignMasterSim foreign(rig.hub.Endpoint());
    GetParam().send(foreign);
    // The frame crosses the bus before the controller can react, so the mode is polled. The reason
    // text and log line are checked afterwards, when the failure is known to have been raised.
    ASSERT_TRUE(rig.WaitUntil([] { return ProcessHealth::instance().get_opMode() == opModeSeriousFailure; }));
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "79 alien CAN msg");
    EXPECT_TRUE(capture.Contains(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SecondMaster,
    ::testing::Values(SecondMasterCase{"Nmt", [](Sim::CANopenForeignMasterSim& f) { f.SendNMT(0x01, 0); },
                                       "CANopen: Received alien NMT message (ID 0) - ABORT!"},
                      // data-less, as most masters send it
                      SecondMasterCase{"Sync", [](Sim::CANopenForeignMasterSim& f) { f.SendSync(); },
                                       "CANopen: Received alien Sync message (ID 128) - ABORT!"},
                      SecondMasterCase{"SyncWithCounter", [](Sim::CANopenForeignMasterSim& f) { f.SendSync(7); },
                                       "CANopen: Received alien Sync message (ID 128) - ABORT!"}),
    [](const ::testing::TestParamInfo<SecondMasterCase>& info) { return std::string(info.param.name); });

// The identifier is printed in decimal, so 0x181 becomes 385. The length is printed as given, even
// 12, but no more than the 8 bytes of a classic CAN frame are read, and null data prints no bytes
// at all.
TEST(CANopenBus, AFrameIsPrintedWithItsOwnBytesOnly)
{
    const unsigned char data[8] = {0x01, 0xAB, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ("CANmsg - ID: 128 Length: 0 Data:   Time: 5", HardwareProtocolCANopen::MsgToString(0x80, 0, data, 5));
    EXPECT_EQ("CANmsg - ID: 385 Length: 2 Data: 0x01 0xAB   Time: 0", HardwareProtocolCANopen::MsgToString(0x181, 2, data, 0));
    EXPECT_EQ("CANmsg - ID: 1 Length: 8 Data: 0x01 0xAB 0x03 0x04 0x05 0x06 0x07 0x08   Time: 0",
              HardwareProtocolCANopen::MsgToString(1, 8, data, 0));
    EXPECT_EQ("CANmsg - ID: 1 Length: 12 Data: 0x01 0xAB 0x03 0x04 0x05 0x06 0x07 0x08   Time: 0",
              HardwareProtocolCANopen::MsgToString(1, 12, data, 0));
    EXPECT_EQ("CANmsg - ID: 1 Length: 3 Data:   Time: 0", HardwareProtocolCANopen::MsgToString(1, 3, nullptr, 0));
}

// ---- NMT, heartbeat, names, time-out, mapping after a restart ----
TEST(CANopenBus, ConnectStartsNodesReadsNamesAndHearsHeartbeats)
{
    CANopenRobotOptions options;
    options.joints = 1;
    options.firmware = "ABC";
    CANopenRobotRig rig(options);
    rig.clock.SetCap(std::chrono::milliseconds(25));
    rig.clock.SetFloor(std::chrono::milliseconds(25));
    ASSERT_TRUE(rig.Init());
    LogCapture capture;
    ASSERT_TRUE(rig.Connect());
    // The start command goes out without an answer: the drive acts on it in its own time.
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.drives[0]->NmtState() == Sim::CANopenDeviceSim::nmtOperational; }));
    // Object 0x1017 is the producer heartbeat time in milliseconds, so the drive reports its state
    // once a second. The state change expected at the end depends on such a message and is
    // therefore awaited.
    EXPECT_EQ(rig.drives[0]->Value(0x1017, 0), 1000u);
    // One character per sub-index, each from the answer to its own sub-index.
    EXPECT_EQ(std::string(rig.protocol->joints[0].firmwareVersion), "ABC");
    EXPECT_EQ(std::string(rig.protocol->joints[0].deviceName), "SimDrive402");
    EXPECT_TRUE(capture.Contains("CANopen: Device ID: 1 Name: 'SimDrive402' Firmware 'ABC'"));
    EXPECT_TRUE(rig.WaitUntil([&] { return capture.Contains("CANopen: Device 1 changed state to OPERATIONAL"); }));
}

TEST(CANopenBus, SilenceOfTwentySecondsDisconnectsAfterHundredCycles)
{
    CANopenRobotOptions options;
    options.joints = 1;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    HardwareProtocolCANopen& p = *rig.protocol;
    // The drives must go first: a frame arriving after the next line would renew the time of the
    // last frame and undo the simulated silence.
    rig.drives.clear(); // the bus falls silent
    p.SetLastFrameTime(rig.clock.MonotonicNow() - std::chrono::milliseconds(20001));
    DataTypes::RobotState state;
    // Each call finds the last frame more than 20 seconds old and adds one to timeoutCount. The
    // 101st call takes the count past 100.
    for (int i = 0; i < 101; ++i)
        p.SetJoints(state);
    EXPECT_EQ(p.timeoutCount, 101);
    EXPECT_FALSE(p.GetConnectionStatus());
}

TEST(CANopenBus, RestartedDriveIsMappedAgainOnReconnect)
{
    CANopenRobotOptions options;
    options.joints = 1;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    rig.protocol->Disconnect();
    rig.drives[0]->PowerCycle();
    // Sub-index 0 of 0x1A00 holds the number of objects mapped into the first transmit PDO. The
    // power cycle has emptied it, so the 3 seen later can come only from the new connection.
    ASSERT_EQ(rig.drives[0]->Value(0x1A00, 0), 0u);
    ASSERT_TRUE(rig.Connect());
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.drives[0]->Value(0x1A00, 0) == 3u; }));
    rig.protocol->EnableMotors(true);
    DataTypes::RobotState state;
    state.jointSetpoints[0] = 3.0f;
    // The set-point stays the same while cycling, so the test need not wait for the motors
    // separately: the position arrives once the drive is enabled and its new mapping works in both
    // directions.
    EXPECT_TRUE(rig.CycleUntil(state, [&] { return std::fabs(state.jointPositions[0] - 3.0f) < 1e-3f; }));
}

// ---- modes that move by SDO ----
struct ModeCase {
    const char* name;
    Hardware::CANopenProfile profile;
    bool pdos;
};

class Modes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Modes, DriveFollowsAndPositionComesBack)
{
    CANopenRobotOptions options;
    options.joints = 2;
    options.profile = GetParam().profile;
    options.usePDOs = GetParam().pdos;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    LogCapture capture;
    ASSERT_TRUE(rig.Connect());
    // Of the listed modes, this is the one in which the controller must fall back to SDO although
    // PDOs were asked for. It says so in one line for both drives, not one per drive.
    if (options.profile == Hardware::ProfilePosition && options.usePDOs) {
        EXPECT_EQ(capture.Count("CANopen: PDOs carry no set-points in profile position and cyclic synchronous velocity; "
                                "set-points and positions of drives 1 2 go by SDO"), 1);
    }
    rig.protocol->EnableMotors(true);
    DataTypes::RobotState state;
    state.jointSetpoints[0] = -4.5f;
    state.jointSetpoints[1] = 7.0f;
    ASSERT_TRUE(rig.CycleUntil(state, [&] {
        return std::fabs(state.jointPositions[0] + 4.5f) < 1e-3f && std::fabs(state.jointPositions[1] - 7.0f) < 1e-3f;
    }));
    EXPECT_EQ(rig.drives[0]->Position(), -450);
}

TEST(CANopenModes, ProfilePositionWritesTheEndVelocityInFourBytes)
{
    CANopenRobotOptions options;
    options.joints = 1;
    options.profile = Hardware::ProfilePosition;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    LogCapture capture;
    ASSERT_TRUE(rig.Connect());
    // Not in the object dictionary, so written with its width given.
    EXPECT_TRUE(rig.hub.WaitForFrame(
        [](const Hardware::CanFrame& f) {
            // 0x23 starts a download of four bytes, followed by index 0x6082 with its low byte
            // first, subindex 0 and the value 0. Identifier 0x601 is 0x600 plus node 1.
            const unsigned char expected[8] = {0x23, 0x82, 0x60, 0x00, 0, 0, 0, 0};
            return f.id == 0x601 && f.length == 8 && std::equal(expected, expected + 8, f.data);
        },
        std::chrono::seconds(5)));
    EXPECT_FALSE(capture.ContainsPart("could not find SDO 0x6082"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, Modes,
                         ::testing::Values(ModeCase{"ProfilePositionPdos", Hardware::ProfilePosition, true},
                                           ModeCase{"InterpolatedPdos", Hardware::InterpolatedPosition, true},
                                           ModeCase{"InterpolatedSdo", Hardware::InterpolatedPosition, false},
                                           ModeCase{"CyclicSynchronousSdo", Hardware::CyclicSynchronousPosition, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
