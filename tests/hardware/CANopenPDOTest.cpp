// CANopen process data: receive PDOs built from the module records, records filled from transmit PDOs.
#include "sim/CANopenNodeSim.h"
#include "sim/VirtualCanHub.h"
#include "support/CANopenRig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using Hardware::CanFrame;
using TestSupport::CANopenRig;
using TestSupport::LogCapture;
using Bytes = std::vector<unsigned char>;

// Copies only the bytes the frame really carries, so comparing the result also checks the frame's
// length.
Bytes DataOf(const CanFrame& frame) { return Bytes(frame.data, frame.data + frame.length); }

// Sends from the rig over a real hub to simulated node 7 and examines what the node heard. Members
// are destroyed in reverse order, so the rig goes first, then the node, then the hub both were
// using.
class PdoOut : public ::testing::Test {
protected:
    // The comma expression starts the hub before its endpoint is handed to the node. This works
    // only because hub is declared before node, as members are initialised in declaration order.
    PdoOut() : hub(Sim::VirtualCanHub::UniqueEndpoint("canopen-pdo")), node((hub.Start(), hub.Endpoint()), 7) {}
    void SetUp() override
    {
        node.Start();
        drive = &rig.AddDrive(7);
        // A fatal failure in SetUp keeps the test body from running without a connection.
        ASSERT_TRUE(rig.Connect(hub.Endpoint()));
    }
    // Receive PDOs the node heard before a marker frame, so frames not sent are seen to be absent.
    std::vector<CanFrame> HeardUntilMarker()
    {
        // An SDO request serves as the marker. It is sent after the PDOs on the same connection,
        // so once the node has it on 0x607, earlier PDOs have arrived as well. Tests must
        // therefore do all their sending before this call.
        rig.sdo.RequestSDO(7, 0x1017, 0);
        EXPECT_TRUE(node.WaitForReceived([](const CanFrame& f) { return f.id == 0x607; }, CANopenRig::waitLimit));
        return node.ReceivedOn(0x207);
    }
    Sim::VirtualCanHub hub;
    Sim::CANopenNodeSim node;
    CANopenRig rig;
    // Points at the record held by the rig, so changes made through it are what the PDO code sees.
    jointData* drive = nullptr;
};

// Fractions are cut towards zero: 100.7 becomes 100 (0x64) and -100.7 becomes -100 (0xFFFFFF9C),
// not -101. 2147483647.9 still fits, since cutting it gives the largest 32-bit value.
TEST_F(PdoOut, PositionTargetsGoOutTruncatedOnlyInTheInterpolatingProfiles)
{
    drive->targetProfile = Hardware::CyclicSynchronousPosition;
    rig.pdo.SendPosPDO(*drive, 100.7);
    rig.pdo.SendPosPDO(*drive, -100.7);
    drive->targetProfile = Hardware::InterpolatedPosition;
    rig.pdo.SendPosPDO(*drive, 2147483647.9);
    // None of these profiles may send a position; the count of three frames below proves it.
    for (int profile : {0, 1, 4, 5, 6, 7}) {
        drive->targetProfile = profile;
        rig.pdo.SendPosPDO(*drive, 5.0);
    }
    const std::vector<CanFrame> heard = HeardUntilMarker();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(DataOf(heard[0]), (Bytes{0x64, 0x00, 0x00, 0x00}));
    EXPECT_EQ(DataOf(heard[1]), (Bytes{0x9C, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(DataOf(heard[2]), (Bytes{0xFF, 0xFF, 0xFF, 0x7F}));
}

TEST_F(PdoOut, VelocityTargetsGoOutOnlyInProfileVelocity)
{
    // The same check for velocities: only the one frame sent after this loop may be heard.
    for (int profile : {0, 1, 2, 3, 5, 6}) {
        drive->targetProfile = profile;
        rig.pdo.SendVelPDO(*drive, 5.0);
    }
    drive->targetProfile = Hardware::ProfileVelocity;
    // Cut to -1, which is FF in all four bytes.
    rig.pdo.SendVelPDO(*drive, -1.5);
    const std::vector<CanFrame> heard = HeardUntilMarker();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(DataOf(heard[0]), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// A target the 32-bit field cannot hold would wrap to some other position.
TEST_F(PdoOut, TargetsOutsideTheFieldAreRefused)
{
    // A profile that does send positions, so only the range check can hold the following targets
    // back.
    drive->targetProfile = Hardware::CyclicSynchronousPosition;
    LogCapture log;
    // One above the largest 32-bit value; the next target is one below the smallest.
    rig.pdo.SendPosPDO(*drive, 2147483648.0);
    rig.pdo.SendPosPDO(*drive, -2147483649.0);
    // Comparisons with NaN are false, so a check that only looks for values too large or too small
    // would let it through.
    rig.pdo.SendPosPDO(*drive, std::numeric_limits<double>::quiet_NaN());
    rig.pdo.SendPosPDO(*drive, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(HeardUntilMarker().empty());
    // The log prints six significant digits. The negative target starts with a minus sign and so
    // doesn't match this text, which leaves a count of one.
    EXPECT_EQ(log.Count("CANopen: Target 2.14748e+09 of joint 7 out of range, not sent"), 1);
    EXPECT_TRUE(log.Contains("CANopen: Target nan of joint 7 out of range, not sent"));
}

// Outputs are sent low group first, one byte per group: 0x101 with two groups gives 01 01. The
// group count sets the length, up to the eight bytes of a CAN frame.
TEST_F(PdoOut, OutputsGoOutOneGroupPerByte)
{
    drive->moduleType = jointData::moduleDIO;
    drive->outputBytes = 2;
    drive->digitalOutputs = 0x101;
    rig.pdo.SendDIOPDO(*drive);
    drive->outputBytes = 12; // more groups than a frame holds: the first eight
    drive->digitalOutputs = 0x8877665544332211ull;
    rig.pdo.SendDIOPDO(*drive);
    drive->outputBytes = 1;
    // With one group, only bits 0-7 go out; the outputs set above them are left off and the byte
    // is 0.
    drive->digitalOutputs = 0xFF00;
    rig.pdo.SendDIOPDO(*drive);
    const unsigned char raw[] = {0xAB, 0xCD, 0xEF, 0x12, 0x34};
    // SendPDO puts four bytes on the bus in both calls: two bytes are filled up with zeros, and of
    // five the last is dropped.
    rig.pdo.SendPDO(0x200, 7, raw, 2);
    rig.pdo.SendPDO(0x200, 7, raw, 5);
    const std::vector<CanFrame> heard = HeardUntilMarker();
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_EQ(DataOf(heard[0]), (Bytes{0x01, 0x01}));
    EXPECT_EQ(DataOf(heard[1]), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(DataOf(heard[2]), (Bytes{0x00}));
    EXPECT_EQ(DataOf(heard[3]), (Bytes{0xAB, 0xCD, 0x00, 0x00}));
    EXPECT_EQ(DataOf(heard[4]), (Bytes{0xAB, 0xCD, 0xEF, 0x12}));
}

// The first transmit PDO carries the status word in bytes 0-1, the position in bytes 2-5 and the
// error register in byte 6, with low bytes first.
TEST(PdoIn, StatusPositionAndErrorRegisterOfTransmitPdoOne)
{
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("canopen-tpdo"));
    hub.Start();
    Sim::CANopenNodeSim node(hub.Endpoint(), 2);
    node.Start();
    CANopenRig rig;
    jointData& drive = rig.AddDrive(2);
    drive.targetProfile = Hardware::CyclicSynchronousPosition;
    ASSERT_TRUE(rig.Connect(hub.Endpoint()));

    // 10 27 00 00 is 10000 steps, which the rig's gear scale turns into 100.0.
    node.Send(0x182, {0x37, 0x06, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00});
    ASSERT_TRUE(CANopenRig::WaitUntil([&] { return drive.stateText.get() == "operation_enabled"; }));
    EXPECT_FLOAT_EQ(drive.position, 100.0f);
    EXPECT_EQ(drive.motorEnabled, 1);
    EXPECT_EQ(drive.statusWord, 0x0637);

    // 0xFFFFD8F0 is -10000, so the sign must survive decoding. The register is now 1, which makes
    // the controller ask for the newest history entry.
    node.Send(0x182, {0x37, 0x06, 0xF0, 0xD8, 0xFF, 0xFF, 0x01, 0x00});
    ASSERT_TRUE(node.WaitForRequests(1, CANopenRig::waitLimit));
    EXPECT_FLOAT_EQ(drive.position, -100.0f);
    EXPECT_EQ(drive.errorRegister, 1);
    const std::vector<CanFrame> requests = node.ReceivedOn(0x602);
    // One request in all: the first frame, with register 0, must not have caused any.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(DataOf(requests[0]), (Bytes{0x40, 0x03, 0x10, 0x01, 0, 0, 0, 0}));
}

// One received PDO with the state of the record before it and the checks after it.
struct PdoCase {
    const char* name;
    int moduleType;
    int profile;
    int cobId;
    Bytes bytes;
    // May be null when the record needs no preparation.
    std::function<void(jointData&)> prepare;
    std::function<void(const jointData&)> check;
};

class PdoInTest : public ::testing::TestWithParam<PdoCase> {};

TEST_P(PdoInTest, FillsTheRecord)
{
    const PdoCase& c = GetParam();
    CANopenRig rig;
    // Binds to the rig's own record, not to a copy, so the checks see what the delivery wrote.
    jointData& record = c.moduleType == 0 ? rig.AddDrive(2) : rig.AddIOModule(2);
    record.targetProfile = c.profile;
    // Calling an empty std::function throws, hence the test. Preparation comes after the profile
    // is set and before the frame is delivered.
    if (c.prepare)
        c.prepare(record);
    rig.Deliver(c.cobId, static_cast<int>(c.bytes.size()), c.bytes.data());
    c.check(record);
}

// Expects the values of a freshly added record, for frames that must be ignored.
const auto untouched = [](const jointData& r) {
    EXPECT_EQ(r.position, 0.0f);
    EXPECT_EQ(r.statusWord, 0);
    EXPECT_EQ(r.stateText.get(), "na");
    EXPECT_EQ(r.supplyVoltage, 0.0f);
    EXPECT_EQ(r.current, 0.0f);
};

// Drive frames are dropped as a whole when the profile isn't served, the PDO is the fourth, or
// bytes are missing. For an I/O module, inputBytes decides how many groups are read, at most
// eight: 05 01 with two groups gives 0x105. Groups missing from the frame read 0, and a count of 0
// clears all inputs, so no old input stays set.
INSTANTIATE_TEST_SUITE_P(
    Frames, PdoInTest,
    ::testing::Values(
        PdoCase{"SupplyAndTemperature", 0, 3, 0x282, {0xC0, 0x5D, 0x00, 0x00, 0x5E, 0x01, 0x00, 0x00}, nullptr,
                [](const jointData& r) {
                    // 0x5DC0 is 24000 thousandths, giving 24.0; 0x15E is 350 tenths, giving 35.0.
                    EXPECT_FLOAT_EQ(r.supplyVoltage, 24.0f);
                    EXPECT_FLOAT_EQ(r.temperature, 35.0f);
                }},
        PdoCase{"NegativeTemperature", 0, 2, 0x282, {0xC0, 0x5D, 0x00, 0x00, 0x38, 0xFF, 0xFF, 0xFF}, nullptr,
                [](const jointData& r) { EXPECT_FLOAT_EQ(r.temperature, -20.0f); }},
        PdoCase{"OpenLoopCurrents", 0, 3, 0x382, {0xDC, 0x05, 0x00, 0x00, 0xD0, 0x07, 0x00, 0x00}, nullptr,
                [](const jointData& r) {
                    // The two currents are scaled from 1500 and 2000 to 1.5 and 2.0, while the
                    // total stays in the unscaled unit: the root of 1500² + 2000² is 2500.
                    EXPECT_FLOAT_EQ(r.motorCurrent1, 1.5f);
                    EXPECT_FLOAT_EQ(r.motorCurrent2, 2.0f);
                    EXPECT_FLOAT_EQ(r.current, 2500.0f);
                }},
        PdoCase{"ClosedLoopCurrentsSameUnit", 0, 3, 0x382, {0x24, 0xFA, 0xFF, 0xFF, 0xD0, 0x07, 0x00, 0x00},
                [](jointData& r) { r.motorSubmode = 1; },
                [](const jointData& r) {
                    // 0xFFFFFA24 is -1500. The sign stays in the single current but vanishes in
                    // the total.
                    EXPECT_FLOAT_EQ(r.motorCurrent1, -1.5f);
                    EXPECT_FLOAT_EQ(r.current, 2500.0f);
                }},
        PdoCase{"HomingProfileFollowsStatus", 0, 6, 0x182, {0x37, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                [](jointData& r) { r.homingStatusBits = 0xFFFF; },
                [](const jointData& r) {
                    // Status 0x1637 has bits 10 and 12 set and bit 13 clear, which in the homing
                    // mode of CiA 402 means homing completed without error.
                    EXPECT_EQ(r.homingState, 5);
                    EXPECT_TRUE(r.referenced);
                }},
        PdoCase{"PositionWithoutGearScaleKeepsTheLast", 0, 3, 0x182, {0x37, 0x06, 0x10, 0x27, 0, 0, 0, 0},
                [](jointData& r) { r.gearScale = 0.0f; r.position = 5.0f; },
                [](const jointData& r) {
                    // A gear scale of 0 cannot be divided by, so the old position stays while the
                    // status from the same frame is still used.
                    EXPECT_EQ(r.position, 5.0f);
                    EXPECT_EQ(r.stateText.get(), "operation_enabled");
                }},
        PdoCase{"ProfilePositionIgnored", 0, 1, 0x182, {0x37, 0x06, 0x10, 0x27, 0, 0, 0, 0}, nullptr, untouched},
        PdoCase{"CyclicVelocityIgnored", 0, 5, 0x282, {0xC0, 0x5D, 0, 0, 0x5E, 0x01, 0, 0}, nullptr, untouched},
        PdoCase{"FourthPdoIgnored", 0, 3, 0x482, {1, 2, 3, 4, 5, 6, 7, 8}, nullptr, untouched},
        PdoCase{"ShortFirstPdo", 0, 3, 0x182, {0x37, 0x06, 0x10, 0x27, 0x00, 0x00}, nullptr, untouched},
        PdoCase{"ShortSecondPdo", 0, 3, 0x282, {0xC0, 0x5D, 0x00, 0x00, 0x5E, 0x01, 0x00}, nullptr, untouched},
        PdoCase{"Inputs", 1, 0, 0x182, {0x05, 0x01}, [](jointData& r) { r.inputBytes = 2; },
                [](const jointData& r) { EXPECT_EQ(r.digitalInputs, 0x105u); }},
        PdoCase{"NoInputGroupsClearsAll", 1, 0, 0x182, {0x05, 0x01}, [](jointData& r) { r.digitalInputs = 0xFFFF; },
                [](const jointData& r) { EXPECT_EQ(r.digitalInputs, 0u); }},
        PdoCase{"GroupsTheFrameLacksReadZero", 1, 0, 0x182, {0x05},
                [](jointData& r) { r.inputBytes = 3; r.digitalInputs = 0xFFFFFF; },
                [](const jointData& r) { EXPECT_EQ(r.digitalInputs, 0x05u); }},
        PdoCase{"AtMostEightGroups", 1, 0, 0x182, {1, 2, 3, 4, 5, 6, 7, 0x80}, [](jointData& r) { r.inputBytes = 200; },
                [](const jointData& r) { EXPECT_EQ(r.digitalInputs, 0x8007060504030201ull); }},
        PdoCase{"InputsOnlyInTheFirstPdo", 1, 0, 0x282, {0xFF}, [](jointData& r) { r.inputBytes = 1; r.digitalInputs = 0x10; },
                [](const jointData& r) { EXPECT_EQ(r.digitalInputs, 0x10u); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The same frame is delivered with the switch off and then on, which shows that the switch is
// consulted for each frame.
TEST(PdoIn, NotDecodedWhilePdosAreOff)
{
    CANopenRig rig;
    jointData& drive = rig.AddDrive(2);
    drive.targetProfile = Hardware::CyclicSynchronousPosition;
    rig.usePDOs = false;
    rig.Deliver(0x182, {0x37, 0x06, 0x10, 0x27, 0, 0, 0, 0});
    EXPECT_EQ(drive.stateText.get(), "na");
    rig.usePDOs = true;
    rig.Deliver(0x182, {0x37, 0x06, 0x10, 0x27, 0, 0, 0, 0});
    EXPECT_EQ(drive.stateText.get(), "operation_enabled");
}

// Only a change is logged, so the repeated 0x7F adds no line. Comparing the complete log also
// rules out unexpected lines.
TEST(Heartbeat, LogsEachChangeOfState)
{
    CANopenRig rig;
    jointData& drive = rig.AddDrive(9);
    LogCapture log;
    rig.Deliver(0x709, {0x7F});
    rig.Deliver(0x709, {0x7F});
    // The top bit is ignored: 0x85 counts as 0x05, operational.
    rig.Deliver(0x709, {0x85});
    rig.Deliver(0x709, {0x04});
    rig.Deliver(0x709, {0x12});
    // An empty frame has no state to read: it logs nothing and leaves the stored 0x12 alone.
    rig.Deliver(0x709, 0, nullptr);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "CANopen: Device 9 changed state to PRE-OPERATIONAL",
                               "CANopen: Device 9 changed state to OPERATIONAL",
                               "CANopen: Device 9 changed state to STOPPED",
                               "CANopen: Device 9 changed state to UNKNOWN",
                           }));
    EXPECT_EQ(drive.nmtState, 0x12);
}

// The cases sit on the edges of the identifier ranges. Node IDs run from 1 to 127, so 0x081 to
// 0x0FF are emergencies, while 0x080 belongs to a master. 0x280 lies between the receive PDOs of
// one range and the transmit PDOs of the next and also counts as a master's frame; 0x281 is the
// first that comes from a node.
TEST(FrameKinds, MasterFramesAndNodeServices)
{
    using Hardware::CANopenFrameDispatcher;
    using Kind = Hardware::CANopenFrameKind;
    const std::vector<std::pair<int, Kind>> cases = {
        {0x000, Kind::AlienMaster}, {0x080, Kind::AlienMaster}, {0x100, Kind::AlienMaster}, {0x200, Kind::AlienMaster},
        {0x27F, Kind::AlienMaster}, {0x280, Kind::AlienMaster}, {0x281, Kind::TransmitPDO}, {0x580, Kind::AlienMaster},
        {0x605, Kind::AlienMaster}, {0x700, Kind::AlienMaster}, {0x081, Kind::Emergency},   {0x0FF, Kind::Emergency},
        {0x180, Kind::Other},       {0x181, Kind::TransmitPDO}, {0x4FF, Kind::TransmitPDO}, {0x581, Kind::SDOAnswer},
        {0x5FF, Kind::SDOAnswer},   {0x701, Kind::Heartbeat},   {0x77F, Kind::Heartbeat},   {0x780, Kind::Other},
        {0x010, Kind::Other},       {0x7FF, Kind::Other},
    };
    // Prints the identifier in hex on failure, to match the table.
    for (const auto& [id, kind] : cases)
        EXPECT_EQ(CANopenFrameDispatcher::KindOf(id), kind) << std::hex << id;
}

} // namespace
