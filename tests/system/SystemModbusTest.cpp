// A PLC reaches the running second-generation gantry with libmodbus's client: the joint registers
// agree with the status telegrams while a program runs, five PLCs are served and a sixth is refused,
// and a direct joint move from the registers moves the simulated joints; a PLC that never reads holds
// up no other, no restart and not the end.
#include "tests/system/SystemModbusKit.h"

namespace {

using namespace SystemKit;
using ModbusKit::Client;

TEST(SystemModbus, RegistersFollowTheRunningProgramFivePlcsAreServedAndARegisterMoveMovesTheJoints)
{
    Cell cell(Bus::SecondGeneration, Project("", "<Environment><ModbusServer Active=\"True\" Port=\"502\" MaxConnections=\"5\"/></Environment>\n"));
    ASSERT_TRUE(cell.Start()) << cell.Log();
    ASSERT_TRUE(cell.velnor->WaitForLine("Modbus: listening on 127.0.0.1 port ", limit)) << cell.Log();
    const int port = ModbusPort(*cell.velnor);
    ASSERT_GT(port, 0) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD ProgramReplayMode 0");

    // Five PLCs: the sixth is closed at once, the five go on being served.
    std::vector<std::unique_ptr<Client>> plcs;
    for (int i = 0; i < 5; ++i) {
        plcs.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(plcs.back()->Connected());
        ASSERT_EQ(plcs.back()->Registers(4, 0, 4), (std::vector<uint16_t>{617, 13, 14, 1}));
    }
    Client sixth(port);
    ASSERT_TRUE(cell.velnor->WaitForLine("Modbus: Cannot accept new client (limit 5 reached), closing connection",
                                         limit))
        << cell.Log();
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_input_registers(sixth.Context(), 0, 1, &value), -1);

    // A slow move of every joint away from 0: each PLC's reading lies between the telegram before
    // it and the second one after the reply to a request sent after it. Telegrams wait in the
    // client's queue, so only the reply, queued behind them, marks what was made after the reading.
    ASSERT_TRUE(op->Upload("Programs/Cell/Slow.xml", ProgramText(Joint(1, 200, 150, 100, 10))));
    op->Send("CMD LoadProgram Cell/Slow.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.setpoint[0] > 5.0f; })) << cell.Log();
    int readings = 0;
    while (op->Last().setpoint[0] < 150.0f && readings < 200) {
        for (auto& plc : plcs) {
            const Status before = op->Last();
            const std::vector<float> joints = JointRegisters(*plc, 3);
            ASSERT_EQ(joints.size(), 3u);
            const int versions = op->client.Count("INFO Version");
            op->Send("CMD GetVersion");
            ASSERT_TRUE(op->WaitCount("INFO Version", versions + 1)) << cell.Log();
            ASSERT_TRUE(op->WaitCount("STATUS ", op->client.Count("STATUS ") + 2)) << cell.Log();
            const Status after = op->Last();
            for (int j = 0; j < 3; ++j) {
                EXPECT_GE(joints[j], before.setpoint[j] - 0.02f) << "joint " << j + 1;
                EXPECT_LE(joints[j], after.setpoint[j] + 0.02f) << "joint " << j + 1;
            }
            ++readings;
        }
    }
    ASSERT_TRUE(op->WaitCount("EXECEND ", 1)) << cell.Log();
    // At rest the registers, the telegrams' set-points and the simulated joints are one position.
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 200, 150, 100, 0.05f); })) << cell.Log();
    for (auto& plc : plcs) {
        const std::vector<float> joints = JointRegisters(*plc, 3);
        ASSERT_EQ(joints.size(), 3u);
        EXPECT_TRUE(Near(joints.data(), 200, 150, 100, 0.05f)) << joints[0] << " " << joints[1] << " " << joints[2];
    }

    // A direct joint move written by one PLC: targets in holding registers 142 to 147, 100 % in 180,
    // started by coil 103's rising edge.
    Client& plc = *plcs.front();
    ASSERT_TRUE(plc.Write32(142, 5000) && plc.Write32(144, 6000) && plc.Write32(146, 7000));
    ASSERT_TRUE(plc.WriteRegister(180, 1000));
    ASSERT_TRUE(plc.WriteCoil(103, true));
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 50, 60, 70, 0.05f); })) << cell.Log();
    EXPECT_TRUE(Near(JointRegisters(*plcs.back(), 3).data(), 50, 60, 70, 0.05f));
    EXPECT_EQ(op->client.Count("EXECERROR "), 0) << cell.Log();
    plcs.clear();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_EQ(cell.StopBus(), 0);
}

// The stuck PLC's receive buffer is small and full, and its requests keep coming.
TEST(SystemModbus, APlcThatNeverReadsHoldsUpNeitherTheOthersARestartNorTheEnd)
{
    Cell cell(Bus::SecondGeneration,
              Project("", "<Environment><ModbusServer Active=\"True\" Port=\"502\" MaxConnections=\"5\"/></Environment>\n"));
    ASSERT_TRUE(cell.Start()) << cell.Log();
    ASSERT_TRUE(cell.velnor->WaitForLine("Modbus: listening on 127.0.0.1 port ", limit)) << cell.Log();
    const int port = ModbusPort(*cell.velnor);
    Client plc(port);
    ASSERT_TRUE(plc.Connected());
    ModbusKit::RawPeer stuck(port, 1024);
    ASSERT_TRUE(stuck.Connected());
    EXPECT_GT(stuck.FloodWithoutReading(), 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(plc.Registers(4, 0, 3), (std::vector<uint16_t>{617, 13, 14})) << cell.Log();
    }

    auto op = cell.Connect();
    op->Send("CONFIG SetModbus true 502 4");
    ASSERT_TRUE(WaitForCount(*cell.velnor, "Modbus Server started", 2)) << cell.Log();
    ASSERT_TRUE(WaitForCount(*cell.velnor, "Modbus: listening on 127.0.0.1 port ", 2)) << cell.Log();
    Client again(ModbusPort(*cell.velnor));
    ASSERT_TRUE(again.Connected());
    ModbusKit::RawPeer another(ModbusPort(*cell.velnor), 1024);
    ASSERT_TRUE(another.Connected());
    another.FloodWithoutReading();
    EXPECT_EQ(again.Registers(4, 0, 3), (std::vector<uint16_t>{617, 13, 14})) << cell.Log();

    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("Modbus: the listener thread did not end in time"), 0) << cell.Log();
    EXPECT_EQ(cell.StopBus(), 0);
}

} // namespace
