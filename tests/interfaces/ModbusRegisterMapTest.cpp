// The register map as a PLC sees it, on a controller with three simulated second-generation joint
// modules: the read map from a crafted state, command coils on rising edges, direct moves that
// move the robot, programs and variables through registers, external-axis velocities.
#include "tests/core/RobotOperationsKit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/PowerOff.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "tests/interfaces/ModbusKit.h"

namespace {

using namespace OpsTest;
using ModbusKit::Client;
using ModbusKit::Server;
using ModbusKit::W;
using Modbus::ModbusServer;
using TestSupport::LogCapture;

constexpr unsigned char cmdReset = 0x06;
constexpr int ids[3] = {16, 20, 24};

std::vector<uint16_t> Text(const std::string& text)
{
    std::vector<uint16_t> registers(32);
    ModbusServer::StringToRegisters(text, registers.data(), 32);
    return registers;
}

std::string JointProgram(float a1, float a2, float a3, int velPercent)
{
    return "<Joint Nr=\"1\" a1=\"" + std::to_string(a1) + "\" a2=\"" + std::to_string(a2) + "\" a3=\"" +
           std::to_string(a3) + "\" a4=\"0\" a5=\"0\" a6=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" velPercent=\"" +
           std::to_string(velPercent) + "\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" Descr=\"\"/>\n";
}

class RegisterMap : public ::testing::Test {
protected:
    RegisterMap() : server(robot.rm.get(), &pm), client(server.Connect()) { EXPECT_TRUE(client->Connected()); }
    ~RegisterMap() override { client.reset(); }

    // Resets and enables through coil 53, starting the cycle first.
    void StartAndEnable()
    {
        robot.rm->FinishInit();
        ASSERT_TRUE(client->WriteCoil(53, true));
        ASSERT_TRUE(WaitFor([&] { return robot.rm->Protocol()->GetMotorEnabled(); }));
        ASSERT_TRUE(WaitFor([&] { return robot.rm->GetRobotState().hardwareState == "NoError"; }))
            << robot.rm->GetRobotState().hardwareState;
    }
    // The first three joint set-points as published, once they have settled at the target.
    bool JointsReach(float a1, float a2, float a3)
    {
        return WaitFor([&] {
            const DataTypes::RobotState s = robot.rm->GetRobotState();
            return std::fabs(s.jointSetpoints[0] - a1) < 0.05f && std::fabs(s.jointSetpoints[1] - a2) < 0.05f &&
                   std::fabs(s.jointSetpoints[2] - a3) < 0.05f &&
                   robot.rm->DirectInterpreter().GetRunState() != IPO::RunStateRunning;
        });
    }

    SimRobot robot;
    ProjectManager pm;
    Server server;
    std::unique_ptr<Client> client;
};

struct Row {
    int function;  // 1 coils, 2 discrete inputs, 3 holding, 4 input registers
    int address;
    std::vector<int> values;
};

TEST_F(RegisterMap, ReadsTheCraftedStateAtEveryAddress)
{
    RobotMaster& rm = *robot.rm;
    RobotMasterTestAccess::ChangePublishedState(rm, [](DataTypes::RobotState& s) {
        s.pose.SetTranslation(12.34f, -5.5f, 300.01f);
        s.angleA = 10.5f;
        s.angleB = -20.25f;
        s.angleC = 179.99f;
        const float joints[3] = {1.5f, -2.25f, 100.0f};
        std::copy(joints, joints + 3, s.jointSetpoints);
        s.gripperSetpoints[1] = 0.5f;
        s.globalSignals[0] = s.globalSignals[17] = s.globalSignals[99] = true;
        s.digitalOutputs[1] = s.digitalOutputs[63] = true;
        s.digitalInputs[2] = s.digitalInputs[40] = true;
        s.errorCodes[1] = 0x104;
        s.kinematicState = 22;
        s.boardTemperatures[0] = 35.5f;
        s.boardTemperatures[1] = std::nanf("");  // not a number: reads 0
        s.boardTemperatures[2] = -3.25f;
        s.motorTemperatures[0] = HUGE_VALF;
        s.boardTemperatures[3] = 99.0f;  // no fourth robot joint: never shown
        s.motorTemperatures[1] = 20.0f;
        s.jointCurrents[2] = -7;
        s.currentAll = 1234;
        s.jointReferenced[0] = s.jointReferenced[2] = true;
        s.jointReferenced[3] = true;
    });
    rm.SetOverride(42.5f);
    RobotMasterTestAccess::SetMotionType(rm, MotionTypeCartTool);
    rm.ProgramVariables().SetVariableSingle("mb_num_r3", -3.6, true);
    rm.ProgramVariables().SetVariableSingle("mb_num_r4", 70000, true);
    rm.ProgramVariables().SetVariableSingle("mb_num_w1", 2.5, true);
    rm.ProgramVariables().SetVariablePosJoint("mb_pos_r2", 1.25, -2.5, 3.0, 0, 0, 0, 0, 0, 0, true);
    // Reads come from the controller's snapshot: what the test set directly is published first.
    ASSERT_TRUE(server.Settle());

    const std::vector<Row> rows = {
        // presence, errors, kinematic state, connection, motors, operation mode
        {2, 10, {1, 0, 0, 0, 0}},
        {1, 20, {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}},
        {2, 37, {0, 0, 0, 0, 1, 0, 0, 0}},
        {2, 50, {1}},
        {2, 53, {0, 1}},
        {1, 61, {1, 0, 1, 0, 0, 0}},
        {2, 120, {0, 0, 0, 0, 1}},
        // signals, outputs and inputs as bits
        {1, 199, {0, 1, 0}},
        {1, 216, {0, 1, 0}},
        {2, 299, {1, 0, 1}},
        {2, 362, {0, 1, 0, 0, 1}},
        {1, 404, {1}},
        // holding: override, motion type, bit fields, run state, replay mode, number variable
        {3, 180, {500}},
        {3, 187, {4250, 2}},
        {3, 200, {1, 2, 0, 0, 0, 0, 8, 2, 0, 0, 0x8000}},
        {3, 260, {0, 0}},
        {3, 440, {3}},
        // input: software, versions, counts, modules in their groups
        {4, 0, {617, 13, 14, 1}},
        {4, 13, {100}},
        {4, 20, {3, 0, 0, 0, 0}},
        {4, 44, {355, 0, W(-32), 0, 0, 0, 0}},
        {4, 60, {0, 200, 0}},
        {4, 76, {0, 0, W(-7), 0}},
        {4, 93, {1234, 0, 22, 0}},
        // pose and joints × 100 as 32-bit values, low word first; gripper set values
        {4, 130, {1234, 0, W(-550), 0xFFFF, 30001, 0, 1050, 0, W(-2025), 0xFFFF, 17999, 0}},
        {4, 142, {150, 0, W(-225), 0xFFFF, 10000, 0, 0, 0}},
        {4, 162, {50, 0}},
        {4, 207, {4, 0, 256, 0}},
        // program: none loaded; no current command
        {4, 264, {0, 0xFFFF}},
        // number variables to the nearest integer, unsigned; a position block × 10
        {4, 442, {0, 4464}},
        {4, 472, {12, W(-25), 30, 0}},
        {4, 5, {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("function " + std::to_string(row.function) + " address " + std::to_string(row.address));
        std::vector<int> got;
        const int n = static_cast<int>(row.values.size());
        if (row.function <= 2) {
            for (uint8_t b : client->Bits(row.function, row.address, n)) {
                got.push_back(b);
            }
        } else {
            for (uint16_t r : client->Registers(row.function, row.address, n)) {
                got.push_back(r);
            }
        }
        EXPECT_EQ(got, row.values);
    }
    // A motion type without a register value.
    RobotMasterTestAccess::SetMotionType(rm, MotionTypeFSM);
    ASSERT_TRUE(server.Settle());
    EXPECT_EQ(client->Registers(3, 188, 1), std::vector<uint16_t>{65535});
}

struct ConverterCase {
    const char* name;
    int (*convert)(int);
    int in;
    int out;
};

std::ostream& operator<<(std::ostream& out, const ConverterCase& c)
{
    return out << c.name << "(" << c.in << ")";
}

class Converters : public ::testing::TestWithParam<ConverterCase> {};

int FromMotion(int v) { return ModbusServer::FromMotionType(v); }
int ToMotion(int v) { return ModbusServer::ToMotionType(static_cast<uint16_t>(v)); }
int FromRun(int v) { return ModbusServer::FromRunState(v); }
int ToRun(int v) { return ModbusServer::ToRunState(static_cast<uint16_t>(v)); }
int FromReplay(int v) { return ModbusServer::FromReplayMode(v); }
int ToReplay(int v) { return ModbusServer::ToReplayMode(static_cast<uint16_t>(v)); }
int FromKinematic(int v) { return ModbusServer::FromKinematicState(v); }
int FromStop(int v) { return ModbusServer::FromIPOStopReason(v); }
int FromOpMode(int v) { return ModbusServer::FromOperationMode(v); }

INSTANTIATE_TEST_SUITE_P(
    Table, Converters,
    ::testing::Values(ConverterCase{"FromMotionType", FromMotion, 3, 3}, ConverterCase{"FromMotionType", FromMotion, 4, 65535},
                      ConverterCase{"ToMotionType", ToMotion, 2, 2}, ConverterCase{"ToMotionType", ToMotion, 4, 0},
                      ConverterCase{"FromRunState", FromRun, 0, 2}, ConverterCase{"FromRunState", FromRun, 1, 0},
                      ConverterCase{"FromRunState", FromRun, 2, 1}, ConverterCase{"FromRunState", FromRun, 3, 65535},
                      ConverterCase{"ToRunState", ToRun, 1, 2}, ConverterCase{"ToRunState", ToRun, 2, 0},
                      ConverterCase{"ToRunState", ToRun, 7, 1}, ConverterCase{"FromReplayMode", FromReplay, 3, 3},
                      ConverterCase{"FromReplayMode", FromReplay, 4, 65535}, ConverterCase{"ToReplayMode", ToReplay, 9, 0},
                      ConverterCase{"FromKinematicState", FromKinematic, 33, 33},
                      ConverterCase{"FromKinematicState", FromKinematic, 50, 50},
                      ConverterCase{"FromKinematicState", FromKinematic, 99, 1},
                      ConverterCase{"FromKinematicState", FromKinematic, 24, 65535},
                      ConverterCase{"FromKinematicState", FromKinematic, -1, 65535},
                      ConverterCase{"FromIPOStopReason", FromStop, 5, 5}, ConverterCase{"FromIPOStopReason", FromStop, 6, 100},
                      ConverterCase{"FromIPOStopReason", FromStop, 9, 103},
                      ConverterCase{"FromIPOStopReason", FromStop, 10, 100},
                      ConverterCase{"FromOperationMode", FromOpMode, 2, 2},
                      ConverterCase{"FromOperationMode", FromOpMode, 3, 65535}));

TEST_P(Converters, GiveTheRegisterValues)
{
    EXPECT_EQ(GetParam().convert(GetParam().in), GetParam().out);
}

TEST_F(RegisterMap, CommandCoilsActOncePerRisingEdge)
{
    ASSERT_TRUE(client->WriteCoil(52, true));
    ASSERT_TRUE(client->WriteCoil(52, true));
    // Requests are handled in order: after this reply both writes have been acted on.
    client->Registers(4, 0, 1);
    ASSERT_TRUE(WaitFor([&] { return robot.CommandsTo(ids[0], cmdReset) >= 1; }));
    EXPECT_EQ(robot.CommandsTo(ids[0], cmdReset), 1u);
    ASSERT_TRUE(client->WriteCoil(52, false));
    ASSERT_TRUE(client->WriteCoil(52, true));
    EXPECT_TRUE(WaitFor([&] { return robot.CommandsTo(ids[0], cmdReset) == 2; }));

    // Through a multi-coil write as well; coil 135 also marks the project for the write-back.
    // The shutdown coil asks for the system shutdown once.
    std::atomic<int> shutdowns{0};
    const PowerOff::Function before = PowerOff::SetPowerOffFunction([&](bool writeProject) {
        shutdowns.fetch_add(writeProject ? 1 : 100);
    });
    ASSERT_TRUE(client->WriteCoil(51, true));
    ASSERT_TRUE(client->WriteCoil(51, true));
    client->Registers(4, 0, 1);
    PowerOff::SetPowerOffFunction(before);
    EXPECT_EQ(shutdowns.load(), 1);

    pm.updateQueued.store(false);
    ASSERT_TRUE(client->WriteCoils(135, {1}));
    client->Registers(4, 0, 1);
    EXPECT_TRUE(pm.updateQueued.load());
    pm.updateQueued.store(false);
    ASSERT_TRUE(client->WriteCoils(134, {0, 1}));
    client->Registers(4, 0, 1);
    EXPECT_FALSE(pm.updateQueued.load());
}

TEST_F(RegisterMap, DirectMovesByRegistersMoveTheRobot)
{
    StartAndEnable();
    Client& c = *client;
    // Joints 1 to 3 at 50, 20 and 10, at 100 %.
    ASSERT_TRUE(c.Write32(142, 5000) && c.Write32(144, 2000) && c.Write32(146, 1000));
    ASSERT_TRUE(c.WriteRegister(180, 1000));
    ASSERT_TRUE(c.WriteCoil(103, true));
    ASSERT_TRUE(JointsReach(50, 20, 10)) << robot.rm->GetRobotState().ToStringJoints();
    // A relative joint move: coil 104 in a request that does not begin at 103 or before, which
    // would go on at 105 without looking at it.
    ASSERT_TRUE(c.Write32(142, -1000) && c.Write32(144, 500) && c.Write32(146, 0));
    ASSERT_TRUE(c.WriteCoils(100, {0, 0, 0, 0, 1}));
    c.Registers(4, 0, 1);
    EXPECT_NE(robot.rm->DirectInterpreter().GetRunState(), IPO::RunStateRunning);
    ASSERT_TRUE(c.WriteCoils(104, {0}));
    ASSERT_TRUE(c.WriteCoils(104, {1}));
    ASSERT_TRUE(JointsReach(40, 25, 10)) << robot.rm->GetRobotState().ToStringJoints();
    // 0 in coil 100 and 1 in 101: the request goes on at 103 and nothing moves.
    ASSERT_TRUE(c.WriteCoils(100, {0, 1, 0, 0, 0}));
    c.Registers(4, 0, 1);
    EXPECT_NE(robot.rm->DirectInterpreter().GetRunState(), IPO::RunStateRunning);
    // A linear move to 5 mm further along x of the pose the registers show, at 50 mm/s.
    const std::vector<uint16_t> pose = c.Registers(4, 130, 12);
    const int32_t x = static_cast<int32_t>(pose[0] | (pose[1] << 16));
    ASSERT_TRUE(c.WriteRegisters(130, pose));
    ASSERT_TRUE(c.Write32(130, x + 500));
    ASSERT_TRUE(c.WriteRegisters(154, {0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(c.WriteRegister(180, 500));
    ASSERT_TRUE(c.WriteCoils(100, {1, 0, 0, 0, 0}));
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<uint16_t> now = c.Registers(4, 130, 2);
        return std::abs(static_cast<int32_t>(now[0] | (now[1] << 16)) - (x + 500)) <= 2 &&
               robot.rm->DirectInterpreter().GetRunState() != IPO::RunStateRunning;
    }));
    // All five from 0 to 1: the linear move and then the joint move, which replaces it.
    ASSERT_TRUE(c.WriteCoils(100, {0, 0, 0, 0, 0}));
    ASSERT_TRUE(c.Write32(142, 3000) && c.Write32(144, 3000) && c.Write32(146, 3000));
    ASSERT_TRUE(c.WriteRegister(180, 1000));
    ASSERT_TRUE(c.WriteCoils(100, {1, 1, 1, 1, 1}));
    EXPECT_TRUE(JointsReach(30, 30, 30)) << robot.rm->GetRobotState().ToStringJoints();
}

TEST_F(RegisterMap, ProgramsRunStateAndBrowserThroughRegisters)
{
    robot.WritePrograms("slow.xml", JointProgram(300, 0, 0, 2));
    robot.WritePrograms("other.xml", JointProgram(10, 0, 0, 100));
    StartAndEnable();
    LogCapture log;
    Client& c = *client;
    pm.updateQueued.store(false);
    ASSERT_TRUE(c.WriteRegisters(267, Text("slow.xml")));
    // The write handler runs after the reply: the load it asks for is awaited by its own marks.
    ASSERT_TRUE(WaitFor([&] {
        return pm.updateQueued.load() && robot.rm->MotionInterpreter().IsProgramLoaded() &&
               !robot.rm->MotionInterpreter().flagLoading.load();
    }));
    // The loader ends on its own thread: its result is read from the snapshot after it.
    ASSERT_TRUE(server.Settle());
    EXPECT_TRUE(pm.updateQueued.load());
    EXPECT_EQ(ModbusServer::StringFromRegisters(c.Registers(3, 267, 32).data(), 32), "slow.xml");
    EXPECT_EQ(c.Bits(2, 120, 1), std::vector<uint8_t>{1});

    // A name leaving the programs folder is refused and loads nothing.
    ASSERT_TRUE(c.WriteRegisters(267, Text("../Robots/robot.xml")));
    c.Registers(4, 0, 1);
    EXPECT_TRUE(log.Contains("Modbus: program name of holding registers 267 to 298 refused"));
    EXPECT_EQ(robot.rm->MotionInterpreter().GetLoadedProgramName(), "slow.xml");

    // Run state: 1 starts, 2 pauses, 7 stops.
    ASSERT_TRUE(c.WriteRegister(260, 1));
    ASSERT_TRUE(WaitFor([&] { return c.Registers(3, 260, 1)[0] == 1; }));
    EXPECT_EQ(c.Bits(2, 122, 3), (std::vector<uint8_t>{1, 0, 0}));
    ASSERT_TRUE(c.WriteRegister(260, 2));
    ASSERT_TRUE(WaitFor([&] { return c.Registers(3, 260, 1)[0] == 2; }));
    ASSERT_TRUE(c.WriteRegister(260, 7));
    // The run state and the stop reason are published apart: both are awaited.
    ASSERT_TRUE(WaitFor([&] { return c.Registers(3, 260, 1)[0] == 0 && c.Registers(4, 266, 1)[0] == 0; }));
    EXPECT_EQ(c.Registers(4, 266, 1), std::vector<uint16_t>{0});  // stopped by the user

    // The browser: two entries, the selection moves down by coil 130 and names its file.
    EXPECT_EQ(c.Registers(4, 331, 2), (std::vector<uint16_t>{2, 0}));
    EXPECT_EQ(ModbusServer::StringFromRegisters(c.Registers(4, 333, 32).data(), 32), "other.xml");
    ASSERT_TRUE(c.WriteCoil(130, true));
    EXPECT_EQ(c.Registers(4, 332, 1), std::vector<uint16_t>{1});
    EXPECT_EQ(ModbusServer::StringFromRegisters(c.Registers(4, 333, 32).data(), 32), "slow.xml");
    EXPECT_EQ(c.Bits(1, 132, 1), std::vector<uint8_t>{1});

    // A selection written into holding register 332 is kept, also past the listing: a PLC
    // stepping through finds the end by the name "n/a" and the cleared file coil.
    struct Selection {
        uint16_t index;
        const char* name;
        uint8_t file;
    };
    for (const Selection& row : {Selection{0, "other.xml", 1}, Selection{2, "n/a", 0}, Selection{1, "slow.xml", 1},
                                 Selection{65535, "n/a", 0}}) {
        SCOPED_TRACE(row.index);
        ASSERT_TRUE(c.WriteRegister(332, row.index));
        c.Registers(4, 0, 1);  // the write handler runs after the reply
        EXPECT_EQ(c.Registers(3, 332, 1), std::vector<uint16_t>{row.index});
        EXPECT_EQ(c.Registers(4, 331, 2), (std::vector<uint16_t>{2, row.index}));
        const std::vector<uint16_t> name = c.Registers(4, 333, 32);
        EXPECT_EQ(ModbusServer::StringFromRegisters(name.data(), 32), row.name);
        // Nothing of a longer name shown before stays behind the text.
        EXPECT_EQ(std::count(name.begin(), name.end(), 0), 32 - static_cast<long>((std::strlen(row.name) + 1) / 2));
        EXPECT_EQ(c.Bits(1, 132, 1), std::vector<uint8_t>{row.file});
        EXPECT_EQ(c.Bits(2, 132, 1), std::vector<uint8_t>{row.file});
    }
    EXPECT_FALSE(log.ContainsPart("refused, 2 entries"));
}

TEST_F(RegisterMap, SettingsAndVariablesThroughHoldingRegisters)
{
    RobotMaster& rm = *robot.rm;
    Client& c = *client;
    pm.updateQueued.store(false);
    ASSERT_TRUE(c.WriteRegister(187, 5000));
    c.Registers(4, 0, 1);
    EXPECT_FLOAT_EQ(rm.GetOverride(), 50.0f);
    EXPECT_TRUE(pm.updateQueued.load());
    pm.updateQueued.store(false);
    ASSERT_TRUE(c.WriteRegister(187, 5005));  // not more than 0.1 away
    c.Registers(4, 0, 1);
    EXPECT_FLOAT_EQ(rm.GetOverride(), 50.0f);
    EXPECT_FALSE(pm.updateQueued.load());

    ASSERT_TRUE(c.WriteRegister(188, 4));
    c.Registers(4, 0, 1);
    EXPECT_EQ(rm.CurrentMotionType(), MotionTypeJoint);
    ASSERT_TRUE(c.WriteRegister(261, 2));
    c.Registers(4, 0, 1);
    EXPECT_EQ(rm.MotionInterpreter().replayMode.load(), IPO::ReplaySingleStep);
    EXPECT_TRUE(pm.updateQueued.load());

    ASSERT_TRUE(c.WriteRegister(441, W(-5)));
    c.Registers(4, 0, 1);
    EXPECT_DOUBLE_EQ(rm.ProgramVariables().GetVariable("mb_num_w2").value, -5.0);

    // A position block: joints and pose × 10; offset 15 says how it is stored, 9 stores nothing.
    const int b = 456 + 16 * 2;
    std::vector<uint16_t> block = {125, W(-30), 7, 0, 0, 0, 0, 0, 0, 1001, W(-20), 300, 900, 0, W(-450), 9};
    ASSERT_TRUE(c.WriteRegisters(b, block));
    c.Registers(4, 0, 1);
    EXPECT_FLOAT_EQ(rm.ProgramVariables().GetVariable("mb_pos_w3").state.jointSetpoints[0], 0.0f);
    block[15] = 0;
    ASSERT_TRUE(c.WriteRegisters(b, block));
    c.Registers(4, 0, 1);
    const Programs::MemoryPosition v = rm.ProgramVariables().GetVariable("mb_pos_w3");
    EXPECT_NEAR(v.state.jointSetpoints[0], 12.5f, 1e-4);
    EXPECT_NEAR(v.state.pose.GetTranslation().x, 100.1f, 1e-4);
    EXPECT_NEAR(v.state.angleC, -45.0f, 1e-4);
    const std::vector<uint16_t> back = c.Registers(3, b, 15);
    EXPECT_EQ(back, std::vector<uint16_t>(block.begin(), block.begin() + 15));

    // Signals and outputs by bit field: they reach the commanded state in the next periods.
    rm.FinishInit();
    ASSERT_TRUE(c.WriteRegister(201, 0x0003));
    ASSERT_TRUE(c.WriteRegister(210, 0x8000));
    EXPECT_TRUE(WaitFor([&] {
        const DataTypes::RobotState s = rm.GetRobotState();
        return s.globalSignals[16] && s.globalSignals[17] && !s.globalSignals[18] && s.digitalOutputs[63];
    }));
    EXPECT_EQ(c.Registers(3, 201, 1), std::vector<uint16_t>{3});
}

TEST(RegisterMapVelocities, TheExternalAxisRegistersAreTheControllersLimitedAndClearedByAStop)
{
    SimRobot robot;
    ExternalAxis axis;
    axis.Number = 0;
    axis.MotionMode = ExternalAxis::Velocity;
    axis.VelMax = 40.0;
    robot.rm->Operations().SetExternalAxis(axis);
    ProjectManager pm;
    Server server(robot.rm.get(), &pm);
    auto c = server.Connect();
    robot.rm->FinishInit();
    robot.rm->SetMotionMode(MotionTypePlatform);
    ASSERT_TRUE(c->WriteCoil(53, true));
    ASSERT_TRUE(WaitFor([&] { return robot.rm->Protocol()->GetMotorEnabled(); }));

    LogCapture log;
    ASSERT_TRUE(c->Write32(181, 250));  // 25.0
    c->Registers(4, 0, 1);
    EXPECT_FLOAT_EQ(robot.rm->Operations().GetExternalJointVelocity(0), 25.0f);
    ASSERT_TRUE(WaitFor([&] { return c->Registers(3, 181, 2) == std::vector<uint16_t>{250, 0}; }));
    ASSERT_TRUE(c->Write32(181, 1000));  // 100.0, beyond the axis's 40
    c->Registers(4, 0, 1);
    EXPECT_FLOAT_EQ(robot.rm->Operations().GetExternalJointVelocity(0), 40.0f);
    EXPECT_TRUE(log.Contains("Modbus: external axis 1 velocity limited to 40.0"));

    ASSERT_TRUE(c->Write32(181, -100));  // -10.0: high word 0xFFFF
    c->Registers(4, 0, 1);
    EXPECT_FLOAT_EQ(robot.rm->Operations().GetExternalJointVelocity(0), -10.0f);
    robot.rm->Operations().StopProgram(IPO::StopUser);
    EXPECT_FLOAT_EQ(robot.rm->Operations().GetExternalJointVelocity(0), 0.0f);
    // The high word the stop cleared is not taken from an earlier request.
    ASSERT_TRUE(c->WriteRegister(181, 50));
    c->Registers(4, 0, 1);
    EXPECT_FLOAT_EQ(robot.rm->Operations().GetExternalJointVelocity(0), 5.0f);
}

} // namespace
