// The CANopen protocol's robot-file part and its parameter file: values read, and the failures with their reasons.
#include "foundation/ExternalAxis.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "sim/VirtualCanHub.h"
#include "support/CANopenRobotRig.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Hardware::HardwareProtocolCANopen;
using TestSupport::LogCapture;

// Gives every attribute the reader knows, with values unlike the defaults seen in the
// optional-values test. The second joint shows that a negative GearScale is accepted; only zero is
// refused.
const char* const goodBus = R"(<BusConfiguration CycleTimeMS="8" GapMS="0.5" SyncGapMS="1.5" UsePDOs="false">
    <Joints NrOfJoints="2"/>
    <Joint0 ID="11" GearScale="100" GearZero="5" GearPlay="0.2" GearPlayInc="0.01"/>
    <Joint1 ID="12" GearScale="-50" GearZero="0" GearPlay="0" GearPlayInc="0"/>
  </BusConfiguration>)";

// One faulty robot file and what Init must make of it.
struct ConfigCase {
    // Becomes the name of the test, so it has to be unique and made of letters and digits.
    const char* name;
    std::string text; // robot file; "" means no file
    // Compared as a whole with the reason kept in ProcessHealth.
    const char* reason;
    // Only a part of the expected log line, enough to tell apart rows that share a reason, such as
    // ID 0 and ID 128.
    const char* line;
};

std::string Robot(const std::string& inner) { return "<Robot>" + inner + "</Robot>"; }
std::string Bus(const std::string& attributes, const std::string& children)
{
    return "<BusConfiguration " + attributes + ">" + children + "</BusConfiguration>";
}
// Added to rows that test something else, so a missing Referencing line can't be the cause of
// their failure.
const std::string ref = "<Referencing Mandatory=\"true\"/>";
// A gap of 0 is valid, a cycle time of 0 is not, as the row cycleZero shows.
const std::string attrs = "CycleTimeMS=\"10\" GapMS=\"0\"";
std::string OneJoint(const std::string& joint) { return "<Joints NrOfJoints=\"1\"/>" + joint; }

class ConfigFailure : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFailure, SetsItsReasonAndSeriousFailure)
{
    const ConfigCase& c = GetParam();
    TestSupport::ScratchDataRoot root;
    // For the row without text nothing is written, so the path names a file that doesn't exist in
    // the fresh scratch directory.
    const std::string path = c.text.empty() ? root.Root() + "missing.xml" : root.Write("Robot.xml", c.text);
    // ProcessHealth is one object for the whole process. The mode is set to normal first, so the
    // failure seen below comes from this Init, and again at the end, so that it doesn't leak into
    // later tests.
    ProcessHealth::instance().set_opMode(opModeNormal);
    LogCapture capture;
    HardwareProtocolCANopen protocol(nullptr, Hardware::InterpolatedPosition);
    protocol.Init("arm", "type", path);
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), c.reason);
    EXPECT_TRUE(capture.ContainsPart(c.line)) << c.line;
    ProcessHealth::instance().set_opMode(opModeNormal);
}

const std::string goodJoint = "<Joint0 ID=\"3\" GearScale=\"10\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\"/>";

// The limits are probed one step outside: 10 joints against 9, and IDs 0 and 128 around the valid
// 1 to 127. Joints are numbered from Joint0, so a file that starts at Joint1 lacks its first
// joint. An absent GearScale, a zero and a text that is no number share reason 70. A count of 0
// joints is accepted, which lets the last row get as far as the Referencing check.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ConfigFailure,
    ::testing::Values(
        ConfigCase{"missing", "", "61 Protocol Ini file not found", "not available! Aborting read()"},
        ConfigCase{"notXml", "<Robot><Bus", "62 Protocol Ini file not valid", "could not read ini correctly"},
        ConfigCase{"noRobot", "<Other/>", "33 Robot Ini file not complete", "line Robot not found"},
        ConfigCase{"noBus", Robot(ref), "34 Robot Ini file not complete", "line BusConfiguration not found"},
        ConfigCase{"cycleZero", Robot(Bus("CycleTimeMS=\"0\" GapMS=\"0\"", OneJoint(goodJoint)) + ref), "36 Robot Ini file not complete", "CycleTimeMS not found"},
        ConfigCase{"noGap", Robot(Bus("CycleTimeMS=\"10\"", OneJoint(goodJoint)) + ref), "65 Protocol Ini file not complete", "GapMS not found"},
        ConfigCase{"noJoints", Robot(Bus(attrs, "") + ref), "66 Protocol Ini file not complete", "line Joints not found"},
        ConfigCase{"noCount", Robot(Bus(attrs, "<Joints/>") + ref), "67 Protocol Ini file not complete", "NrOfJoints not found"},
        // The records and the robot state hold 9 robot joints; a larger count would overrun them.
        ConfigCase{"tooMany", Robot(Bus(attrs, "<Joints NrOfJoints=\"10\"/>") + ref), "67 Protocol Ini file invalid", "out of range (0..9)"},
        ConfigCase{"numberedFromOne", Robot(Bus(attrs, "<Joints NrOfJoints=\"1\"/><Joint1 ID=\"3\" GearScale=\"1\" GearZero=\"0\"/>") + ref), "68 Protocol Ini file not complete", "joint definition not found"},
        ConfigCase{"noId", Robot(Bus(attrs, OneJoint("<Joint0 GearScale=\"1\" GearZero=\"0\"/>")) + ref), "69 Protocol Ini file not complete", "joint ID not found"},
        ConfigCase{"idZero", Robot(Bus(attrs, OneJoint("<Joint0 ID=\"0\" GearScale=\"1\" GearZero=\"0\"/>")) + ref), "69 Protocol Ini file invalid", "joint ID 0 out of range"},
        ConfigCase{"id128", Robot(Bus(attrs, OneJoint("<Joint0 ID=\"128\" GearScale=\"1\" GearZero=\"0\"/>")) + ref), "69 Protocol Ini file invalid", "joint ID 128 out of range"},
        ConfigCase{"noScale", Robot(Bus(attrs, OneJoint("<Joint0 ID=\"3\" GearZero=\"0\"/>")) + ref), "70 Protocol Ini file not complete", "GearScale not found"},
        // Every position read back is divided by the scale.
        ConfigCase{"zeroScale", Robot(Bus(attrs, OneJoint("<Joint0 ID=\"3\" GearScale=\"0\" GearZero=\"0\"/>")) + ref), "70 Protocol Ini file not complete", "GearScale not found"},
        ConfigCase{"noZero", Robot(Bus(attrs, OneJoint("<Joint0 ID=\"3\" GearScale=\"abc\" GearZero=\"0\"/>")) + ref), "70 Protocol Ini file not complete", "GearScale not found"},
        ConfigCase{"badZero", Robot(Bus(attrs, OneJoint("<Joint0 ID=\"3\" GearScale=\"1\" GearZero=\"x\"/>")) + ref), "71 Protocol Ini file not complete", "GearZero not found"},
        ConfigCase{"noReferencing", Robot(Bus(attrs, "<Joints NrOfJoints=\"0\"/>")), "72 Protocol Ini file not complete", "line Referencing not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFile, ReadsBusJointsAndReferencing)
{
    TestSupport::ScratchDataRoot root;
    const std::string path = root.Write("Robot.xml", Robot(goodBus + std::string("<Referencing Mandatory=\"false\"/>")));
    ProcessHealth::instance().set_opMode(opModeNormal);
    LogCapture capture;
    HardwareProtocolCANopen protocol(nullptr, Hardware::InterpolatedPosition);
    protocol.Init("arm", "type", path);
    // The values are worth comparing only if Init went through, so the test stops here otherwise.
    ASSERT_EQ(ProcessHealth::instance().get_opMode(), opModeNormal);
    EXPECT_EQ(protocol.cycleTimeMs, 8);
    EXPECT_FLOAT_EQ(protocol.gapMs, 0.5f);
    EXPECT_FLOAT_EQ(protocol.syncGapMs, 1.5f);
    EXPECT_FALSE(protocol.usePDOs);
    EXPECT_EQ(protocol.nrOfRobotJoints, 2);
    EXPECT_EQ(protocol.nrOfModules, 2);
    EXPECT_EQ(protocol.joints[0].canId, 11);
    EXPECT_FLOAT_EQ(protocol.joints[0].gearZero, 5.0f);
    EXPECT_FLOAT_EQ(protocol.joints[0].gearPlay, 0.2f);
    EXPECT_FLOAT_EQ(protocol.joints[1].gearScale, -50.0f);
    // Maps a CAN ID to the index of its joint record: ID 12 belongs to Joint1, record 1. An ID
    // without a joint gives -1.
    EXPECT_EQ(protocol.nodeToModule[12], 1);
    EXPECT_EQ(protocol.nodeToModule[1], -1); // the default node of record 0 is not mapped
    EXPECT_FALSE(protocol.referencingMandatory);
    EXPECT_TRUE(capture.Contains("   Joint 0: CAN ID 11 - GearScale 100.000 - GearZero 5.000 - GearPlay 0.200 - GearPlayInc 0.010"));
}

TEST(ExternalJoint, WithoutAUsableGearScaleIsRefused)
{
    ProcessHealth::instance().set_opMode(opModeNormal);
    // Init isn't called, so there are no robot joints and the first external joint accepted takes
    // record 0.
    HardwareProtocolCANopen protocol(nullptr, Hardware::CyclicSynchronousPosition);
    LogCapture capture;
    ExternalAxis axis;
    axis.ID = 30; // GearScale left out of the project file: 0
    protocol.InitExternalJoint(axis);
    EXPECT_EQ(protocol.nrOfExternalJoints, 0);
    // The refusal must leave no trace: neither the count nor the ID map may refer to a joint that
    // was not set up.
    EXPECT_EQ(protocol.nodeToModule[30], -1);
    EXPECT_TRUE(capture.Contains("CANopen: GearScale 0.000 of External Joint with CAN ID 30 is not usable"));
    // The same axis is accepted once its scale is usable, so the earlier refusal doesn't block a
    // second attempt.
    axis.GearScale = 2.5;
    protocol.InitExternalJoint(axis);
    EXPECT_EQ(protocol.nrOfExternalJoints, 1);
    EXPECT_EQ(protocol.nodeToModule[30], 0);
    EXPECT_FLOAT_EQ(protocol.joints[0].gearScale, 2.5f);
}

// SyncGapMS, UsePDOs, GearPlay, GearPlayInc and Mandatory are left out. Init still succeeds, with
// PDOs on, a sync gap of 0 and referencing mandatory.
TEST(ConfigFile, OptionalValuesWarnAndKeepDefaults)
{
    TestSupport::ScratchDataRoot root;
    const std::string path = root.Write(
        "Robot.xml", Robot(Bus(attrs, "<Joints NrOfJoints=\"1\"/><Joint0 ID=\"3\" GearScale=\"1\" GearZero=\"0\"/>") + "<Referencing/>"));
    ProcessHealth::instance().set_opMode(opModeNormal);
    LogCapture capture;
    HardwareProtocolCANopen protocol(nullptr, Hardware::InterpolatedPosition);
    protocol.Init("arm", "type", path);
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeNormal);
    EXPECT_TRUE(protocol.usePDOs);
    EXPECT_FLOAT_EQ(protocol.syncGapMs, 0.0f);
    EXPECT_TRUE(protocol.referencingMandatory);
    EXPECT_TRUE(capture.ContainsPart("SyncGapMS not found in line BusConfiguration of robot ini file! Using default value 0 ms."));
    EXPECT_TRUE(capture.ContainsPart("attribute UsePDOs not found"));
    EXPECT_TRUE(capture.Contains("ProtocolCANopen: joint GearPlay not found!"));
    EXPECT_TRUE(capture.Contains("ProtocolCANopen: joint GearPlayInc not found!"));
}

TEST(ParameterFile, SendsValidParametersMirrorsThemAndSkipsInvalidOnes)
{
    TestSupport::CANopenRobotOptions options;
    options.joints = 1;
    TestSupport::CANopenRobotRig rig(options);
    // Has to be in place before InitCANopenParameterFile, which gets only the robot type and finds
    // the file below the data root from it.
    rig.root.Write(std::string("Data/Robots/") + rig.robotType + "/CANopenParameter.xml", R"(<CANopenParameter>
  <Parameter NodeID="1" Name="method" AdressHex="6098" SubAdressHex="0" SizeInByte="1" ValueDec="35"/>
  <Parameter NodeID="1" Name="offset" AdressHex="607C" SubAdressHex="0" SizeInByte="4" ValueDec="-250"/>
  <Parameter NodeID="1" Name="min" AdressHex="607D" SubAdressHex="1" SizeInByte="4" ValueDec="-9000"/>
  <Parameter NodeID="1" Name="odd" AdressHex="607D" SubAdressHex="2" SizeInByte="3" ValueDec="9000"/>
  <Parameter NodeID="0" Name="nobody" AdressHex="6098" SubAdressHex="0" SizeInByte="1" ValueDec="1"/>
  <Parameter NodeID="1" Name="noindex" SubAdressHex="0" SizeInByte="1" ValueDec="1"/>
  <Parameter NodeID="40" Name="stranger" AdressHex="6098" SubAdressHex="0" SizeInByte="1" ValueDec="17"/>
</CANopenParameter>)");
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.protocol->can.Connect());
    // Starts after Init and Connect, so the lines checked come from reading the parameter file.
    LogCapture capture;
    rig.protocol->InitCANopenParameterFile(rig.robotType);
    auto& record = rig.protocol->joints[0];
    // Valid values for a known joint are kept in its record as well as sent: 0x6098 as the homing
    // method, 0x607C as the home offset and 0x607D:1 as the lower software limit.
    EXPECT_EQ(record.homingMethod, 35);
    EXPECT_EQ(record.homeOffset, -250);
    EXPECT_EQ(record.softwareLimitMin, -9000);
    EXPECT_TRUE(capture.Contains("Parameter - ID: 1 Adr: 0x607C:0x00 Size: 4 Name: offset Value: -250"));
    // A size of 3 bytes is refused; the rows with 1 and 4 bytes go through.
    EXPECT_TRUE(capture.Contains("INVALID Parameter - ID: 1 Adr: 0x607D:0x02 Size: 3 Name: odd Value: 9000"));
    EXPECT_TRUE(capture.ContainsPart("INVALID Parameter - ID: 0 "));
    EXPECT_TRUE(capture.ContainsPart("Name: noindex"));
    // Node 40 is no joint of this robot, yet its parameter is sent, to identifier 0x600 + 40 =
    // 0x628. 0x2F is the SDO command for writing one byte, and the value follows from byte 4 on.
    EXPECT_TRUE(rig.hub.WaitForFrame([](const Hardware::CanFrame& f) { return f.id == 0x600 + 40 && f.data[0] == 0x2F && f.data[4] == 17; },
                                     std::chrono::seconds(5), nullptr));
    // Waits because the write crosses the bus. The drive stores the raw 32 bits, so -250 is
    // compared as 0xFFFFFF06.
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.drives[0]->Value(0x607C, 0) == static_cast<std::uint32_t>(-250); }));
}

TEST(ParameterFile, DriveLimitsReadBackAreWhatSetToZeroWritesBack)
{
    TestSupport::CANopenRobotOptions options;
    options.joints = 1;
    // The parameter file sets no limits: those are the drive's own.
    options.parameterFile = R"(<CANopenParameter>
  <Parameter NodeID="1" Name="method" AdressHex="6098" SubAdressHex="0" SizeInByte="1" ValueDec="17"/>
</CANopenParameter>)";
    TestSupport::CANopenRobotRig rig(options);
    // Set before Init and Connect, so the drive already holds these limits when the protocol reads
    // them back. Sub-index 1 is the lower limit and 2 the upper.
    rig.drives[0]->SetObject(0x607D, 1, static_cast<std::uint32_t>(-5000), 4);
    rig.drives[0]->SetObject(0x607D, 2, 7000, 4);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    auto& record = rig.protocol->joints[0];
    // SetToZeroPos writes back what the record holds, so the limits must have been read from the
    // drive before it is called.
    ASSERT_TRUE(rig.WaitUntil([&] { return record.softwareLimitMin == -5000 && record.softwareLimitMax == 7000; }));
    rig.protocol->SetToZeroPos(0);
    // The parameter file has set 17, so 35 can only come from SetToZeroPos and shows that its
    // writes are reaching the drive.
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.drives[0]->Value(0x6098, 0) == 35u; }));
    EXPECT_EQ(rig.drives[0]->Value(0x607D, 1), static_cast<std::uint32_t>(-5000));
    EXPECT_EQ(rig.drives[0]->Value(0x607D, 2), 7000u);
}

TEST(ParameterFile, UnreadableFileSetsReason80)
{
    TestSupport::CANopenRobotOptions options;
    options.joints = 1;
    // Cut off in the middle of a tag, so the XML parser itself fails, before a single parameter is
    // looked at.
    options.parameterFile = "<CANopenParameter><Parameter";
    TestSupport::CANopenRobotRig rig(options);
    // Init succeeds in spite of the broken file; the failure comes from the explicit call that
    // follows.
    ASSERT_TRUE(rig.Init());
    rig.protocol->InitCANopenParameterFile(rig.robotType);
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "80 Could not read CANopen parameters");
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
}

} // namespace
