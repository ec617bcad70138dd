// The diagnostics line of the main loop: each module group's error codes come from where that group
// starts in the protocols' one module order (robot joints, tool, external, platform, DIO).
#include <gtest/gtest.h>

#include "core/MainLoop.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "hardware/HardwareProtocolNone.h"

namespace {

DataTypes::RobotState StateWithCodes(int count)
{
    DataTypes::RobotState rs;
    for (int i = 0; i < count; ++i) {
        rs.errorCodes[i] = i + 1;  // the module's place in the list, from 1
    }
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
    EXPECT_EQ(DiagnosticsErrorLine(StateWithCodes(11), g, false, 0),
              "Error Codes Arm: 1 2 3 0 0 0 - Grp: 4 - Ext: 5 6 0 - DIO: 11 0 0 - Plft: 7 8 9 10 - Supply: 24.0 - "
              "Current: 1.50 - EStop: 3");
}

TEST(ProcessDiagnostics, AbsentGroupsAreLeftOutAndOperationModesNamed)
{
    ModuleGroups g;
    g.arm = 6;
    g.dio = 2;
    EXPECT_EQ(DiagnosticsErrorLine(StateWithCodes(8), g, true, 1),
              "Error Codes Arm: 1 2 3 4 5 6 - DIO: 7 8 0 - Supply: 24.0 - Current: 1.50 - EStop: 3 - OpMode: "
              "VelocityLimited");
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
    const std::string line = DiagnosticsErrorLine(StateWithCodes(16), g, false, 0);
    EXPECT_NE(line.find("Arm: 1 2 3 4 5 6 - Grp: 10 - Ext: 13 14 15 - DIO: 0 0 0 - Plft: 16 0 0 0"),
              std::string::npos)
        << line;
}

TEST(ProcessDiagnostics, TheCANopenProtocolAddsTheWordsOfDrivesOneToSix)
{
    Hardware::HardwareProtocolCANopen canopen(nullptr, Hardware::ProfilePosition);
    for (int i = 0; i < 7; ++i) {
        canopen.joints[i].controlWord.store(static_cast<std::uint16_t>(0x0F + i));
        canopen.joints[i].statusWord.store(static_cast<std::uint16_t>(0x1237 + i));
    }
    EXPECT_EQ(DiagnosticsCANopenLine(&canopen),
              "CANopen: ctrlword hex: F 10 11 12 13 14, statusword hex: 1237 1238 1239 123A 123B 123C");

    HardwareProtocolNone none(nullptr);
    EXPECT_EQ(DiagnosticsCANopenLine(&none), "");
    EXPECT_EQ(DiagnosticsCANopenLine(nullptr), "");
}

} // namespace
