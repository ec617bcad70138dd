// The diagnostics line of the main loop: each module group's error codes come from where that group
// starts in the protocols' one module order (robot joints, tool, external, platform, DIO).
#include <gtest/gtest.h>

#include "core/MainLoop.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "hardware/HardwareProtocolNone.h"
#include "hardware/HardwareProtocolZELCANV2.h"
#include "foundation/ExternalAxis.h"
#include "support/ScratchDataRoot.h"

#include <memory>
#include <string>

namespace {

// Checks the text of the diagnostics line against module lists whose codes reveal their own
// position. Each code is its index plus one, so a printed number tells which entry a group was
// read from. The first tests set the group sizes by hand, a parameterised one takes them from a
// real protocol object after registering modules, and the last covers the separate CANopen line.
DataTypes::RobotState StateWithCodes(int count)
{
    DataTypes::RobotState rs;
    for (int i = 0; i < count; ++i) {
        rs.errorCodes[i] = i + 1;  // the module's place in the list, from 1
    }
    // Voltage and current are printed divided by 1000: 24000 gives 24.0 and 1500 gives 1.50.
    rs.supplyVoltage = 24000;
    rs.currentAll = 1500;
    rs.emergencyStop = 3;
    return rs;
}

TEST(ProcessDiagnostics, EveryGroupShowsItsOwnModules)
{
    ModuleGroups g;
    g.arm = 3;
    g.tool = 1;
    g.external = 2;
    g.platform = 4;
    g.dio = 1;
    // Starts add up in module order: arm 0, tool 3, external 4, platform 6, DIO 10, hence code 11
    // for DIO. The text prints DIO before the platform, so print order must not be used to work
    // out the starts. Unused places are filled with 0, up to six for the arm and three for
    // external and DIO.
    EXPECT_EQ(DiagnosticsErrorLine(StateWithCodes(11), g, false, 0),
              "Error Codes Arm: 1 2 3 0 0 0 - Grp: 4 - Ext: 5 6 0 - DIO: 11 0 0 - Plft: 7 8 9 10 - Supply: 24.0 - "
              "Current: 1.50 - EStop: 3");
}

TEST(ProcessDiagnostics, AbsentGroupsAreLeftOutAndOperationModesNamed)
{
    ModuleGroups g;
    g.arm = 6;
    g.dio = 2;
    // With no tool, external or platform modules, DIO starts right after the arm at index 6 and
    // shows 7 8.
    EXPECT_EQ(DiagnosticsErrorLine(StateWithCodes(8), g, true, 1),
              "Error Codes Arm: 1 2 3 4 5 6 - DIO: 7 8 0 - Supply: 24.0 - Current: 1.50 - EStop: 3 - OpMode: "
              "VelocityLimited");
    // Mode 7 has no name, so the whole OpMode part is left out even though it was asked for.
    EXPECT_EQ(DiagnosticsErrorLine(StateWithCodes(8), g, true, 7).find("OpMode"), std::string::npos);
}

TEST(ProcessDiagnostics, NeverReadsPastTheModuleList)
{
    ModuleGroups g;
    g.arm = 9;  // more than shown
    g.tool = 3;
    g.external = 3;
    g.platform = 4;
    g.dio = 3;  // starts at 19, past the 16 entries
    // Starts use the full group sizes, not the number shown: the arm shows six codes but the tool
    // starts at 9 and prints 10. External starts at 12, and the platform at 15 gets only the last
    // entry, 16, followed by zeros.
    const std::string line = DiagnosticsErrorLine(StateWithCodes(16), g, false, 0);
    EXPECT_NE(line.find("Arm: 1 2 3 4 5 6 - Grp: 10 - Ext: 13 14 15 - DIO: 0 0 0 - Plft: 16 0 0 0"),
              std::string::npos)
        << line;
}

// A robot file of two joints (CAN IDs 11, 12) for the named protocol.
std::string TwoJointRobot(const std::string& protocol)
{
    return "<Robot><BusConfiguration Protocol=\"" + protocol +
           "\" CycleTimeMS=\"10\" GapMS=\"0\"><Joints NrOfJoints=\"2\"/>"
           "<Joint0 ID=\"11\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\"/>"
           "<Joint1 ID=\"12\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\"/>"
           "</BusConfiguration><Referencing Mandatory=\"true\"/></Robot>";
}

struct ProtocolCase {
    const char* name;
    // A plain function pointer, which the lambdas below can convert to because they capture
    // nothing. Each test thus makes a protocol of its own.
    std::unique_ptr<HardwareProtocol> (*make)();
    const char* file;
};

class DiagnosticsOfAProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(DiagnosticsOfAProtocol, NameTheModulesTheProtocolRegistered)
{
    // The controller registers a gripper, external axes and a DIO module as at start-up; the line
    // shows each group's codes from the records that hold that group's modules.
    TestSupport::ScratchDataRoot root;
    std::unique_ptr<HardwareProtocol> protocol = GetParam().make();
    protocol->Init("Robot", "Test", root.Write("Robot.xml", TwoJointRobot(GetParam().file)));
    // The registrations follow the module order of tool, external and DIO, after the joints that
    // Init reads from the file.
    protocol->InitTool(1, 40, 1.0f, 0.0f);
    ExternalAxis axis;
    axis.GearScale = 10.0;
    axis.ID = 50;
    protocol->InitExternalJoint(axis);
    axis.ID = 51;
    protocol->InitExternalJoint(axis);
    protocol->InitDIOModules(60);

    DataTypes::RobotState rs = StateWithCodes(0);
    // Each module's CAN ID serves as its error code, so the line names the very module each group
    // was read from.
    for (int i = 0; i < protocol->nrOfModules.load(); ++i)
        rs.errorCodes[i] = protocol->joints[i].canId.load();
    const ModuleGroups g = ModuleGroupsOf(protocol.get());
    const std::string line = DiagnosticsErrorLine(rs, g, false, 0);
    EXPECT_NE(line.find("Error Codes Arm: 11 12 0 0 0 0"), std::string::npos) << line;
    EXPECT_NE(line.find("- Ext: 50 51 0 - DIO: 60 0 0"), std::string::npos) << line;
    // A protocol that registered no gripper has no such record, and its external axes then follow
    // the arm directly. The check above holds in both cases.
    if (protocol->nrOfToolJoints.load() > 0) {
        EXPECT_NE(line.find("- Grp: 40 -"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, DiagnosticsOfAProtocol,
    ::testing::Values(ProtocolCase{"ZELCANV2", [] { return std::unique_ptr<HardwareProtocol>(new HardwareProtocolZELCANV2(nullptr)); },
                                   "ZELCANV2"},
                      // takes no gripper module on its bus
                      ProtocolCase{"CANopen", [] {
                                       return std::unique_ptr<HardwareProtocol>(
                                           new Hardware::HardwareProtocolCANopen(nullptr, Hardware::ProfilePosition));
                                   },
                                   "CANopen"}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return std::string(info.param.name); });

TEST(ProcessDiagnostics, TheCANopenProtocolAddsTheWordsOfDrivesOneToSix)
{
    Hardware::HardwareProtocolCANopen canopen(nullptr, Hardware::ProfilePosition);
    // Seven drives are filled but six may appear: the seventh would add 15 and 123D to the line.
    for (int i = 0; i < 7; ++i) {
        canopen.joints[i].controlWord.store(static_cast<std::uint16_t>(0x0F + i));
        canopen.joints[i].statusWord.store(static_cast<std::uint16_t>(0x1237 + i));
    }
    EXPECT_EQ(DiagnosticsCANopenLine(&canopen),
              "CANopen: ctrlword hex: F 10 11 12 13 14, statusword hex: 1237 1238 1239 123A 123B 123C");

    HardwareProtocolNone none(nullptr);
    // Another protocol and a null pointer both give an empty text instead of a failure.
    EXPECT_EQ(DiagnosticsCANopenLine(&none), "");
    EXPECT_EQ(DiagnosticsCANopenLine(nullptr), "");
}

} // namespace
