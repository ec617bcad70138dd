// Operating the cell by hand and by PLC: a PLC drives an external axis in velocity mode through
// the Modbus registers (the map's jog), and a reference-all from a text client references the
// joints in the project's reference order, after which a program that needs the referencing runs.
#include "tests/system/SystemKit.h"

#include <algorithm>

#include "sim/SimBusRunner.h"
#include "sim/SimZelV2JointModule.h"
#include "support/WaitFor.h"
#include "tests/interfaces/ModbusKit.h"

namespace {

using namespace SystemKit;
using ModbusKit::Client;

int ModbusPort(const ProcessKit::Child& velnor)
{
    for (const std::string& line : velnor.Lines()) {
        int port = 0;
        if (std::sscanf(line.c_str(), "Modbus: listening on 127.0.0.1 port %d", &port) == 1)
            return port;
    }
    return 0;
}

// A 32-bit register pair, low word first, as a signed number.
int32_t Pair(const std::vector<uint16_t>& r, std::size_t at)
{
    return static_cast<int32_t>(r[at] | (static_cast<uint32_t>(r[at + 1]) << 16));
}

// The joint set-points 1 to 7 of input registers 142 to 155 (× 100).
std::vector<float> JointRegisters(Client& c)
{
    const std::vector<uint16_t> r = c.Registers(4, 142, 14);
    std::vector<float> joints;
    for (std::size_t k = 0; k + 1 < r.size(); k += 2)
        joints.push_back(static_cast<float>(Pair(r, k)) / 100.0f);
    return joints;
}

// External axis 1's velocity as holding registers 181 and 182 read back (× 10).
int32_t AxisVelocityRegister(Client& c)
{
    return Pair(c.Registers(3, 181, 2), 0);
}

// The conveyor beside the gantry: external axis 1, independent of the robot, driven in velocity
// mode by its own second-generation module; 100 increments per unit, at most 50 units/s.
constexpr int conveyorId = 40;

std::string ConveyorProject()
{
    return Project("", "<ExternalAxis Number=\"0\" Name=\"Conveyor\" Type=\"Conveyor\" Kinematic=\"Independent\" "
                       "MotionMode=\"velocity\" ID=\"" +
                           std::to_string(conveyorId) +
                           "\" GearScale=\"100\" Min=\"-100000\" Max=\"100000\" VelMax=\"50\" Acc=\"500\" "
                           "AccInc=\"5000\"/>\n"
                           "<Environment><ModbusServer Active=\"True\" Port=\"502\" MaxConnections=\"2\"/></Environment>\n");
}

TEST(SystemOperate, APlcDrivesTheConveyorByItsVelocityRegistersAndAJogTakesItOver)
{
    Cell cell(Bus::SecondGeneration, ConveyorProject());
    ASSERT_TRUE(cell.StartBus()) << cell.bus->Dump();
    // The conveyor's module is a peer of the test's own, so its position can be read.
    Sim::SimBusRunner side(cell.endpoint);
    Sim::SimZelV2JointModule& conveyor = side.Add<Sim::SimZelV2JointModule>(conveyorId);
    side.Start();
    ASSERT_TRUE(cell.StartController()) << cell.Log();
    ASSERT_TRUE(cell.velnor->WaitForLine("Modbus: listening on 127.0.0.1 port ", limit)) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    ASSERT_TRUE(conveyor.Enabled());
    Client plc(ModbusPort(*cell.velnor));
    ASSERT_TRUE(plc.Connected()) << cell.Log();
    EXPECT_EQ(AxisVelocityRegister(plc), 0);

    // Waits until the module has moved by at least distance increments (signed) from 'from'.
    auto movedBy = [&](int32_t from, int32_t distance) {
        return TestSupport::WaitFor(
            [&] {
                const int32_t now = conveyor.RawPosition();
                return distance > 0 ? now >= from + distance : now <= from + distance;
            },
            limit);
    };
    // Waits until the module is told the raw velocity (increments/s).
    auto told = [&](int16_t raw) {
        return TestSupport::WaitFor([&] { return conveyor.RawVelocity() == raw; }, limit);
    };

    // 20 units/s forward: the module runs forward at 2000 increments/s, the registers read the
    // velocity back, and nothing else moves.
    ASSERT_TRUE(plc.Write32(181, 200));
    ASSERT_TRUE(told(2000)) << cell.Log();
    ASSERT_TRUE(movedBy(conveyor.RawPosition(), 500)) << cell.Log();
    EXPECT_EQ(AxisVelocityRegister(plc), 200);
    EXPECT_EQ(conveyor.LastCyclicKind(), 'V');

    // Ended by the PLC: the module stands and stays where it stopped.
    ASSERT_TRUE(plc.Write32(181, 0));
    ASSERT_TRUE(told(0)) << cell.Log();
    const int32_t stopped = conveyor.RawPosition();
    ASSERT_TRUE(op->WaitCount("STATUS ", op->client.Count("STATUS ") + 5)) << cell.Log();
    EXPECT_EQ(conveyor.RawPosition(), stopped);
    EXPECT_EQ(AxisVelocityRegister(plc), 0);

    // Backward, and beyond the axis's maximum: limited to 50 units/s backward.
    ASSERT_TRUE(plc.Write32(181, -1000));
    ASSERT_TRUE(told(-5000)) << cell.Log();
    ASSERT_TRUE(movedBy(stopped, -1000)) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("Modbus: external axis 1 velocity limited to -50.0"), 1) << cell.Log();
    EXPECT_EQ(AxisVelocityRegister(plc), -500);

    // A jog of the axis from the text client takes over: the axis follows the jog forward, at
    // no more than its maximum, which the registers read back.
    const std::string jog = "ALIVEJOG 0 0 0 0 0 0 40 0 0";
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            op->Send(jog);
            return conveyor.RawVelocity() == 5000;
        },
        limit))
        << cell.Log();
    EXPECT_EQ(AxisVelocityRegister(plc), 500);
    const int32_t jogged = conveyor.RawPosition();
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            op->Send(jog);
            return conveyor.RawPosition() > jogged + 500;
        },
        limit))
        << cell.Log();
    // When the jog ends the axis stands: the jog cleared the PLC's velocity.
    op->Send("ALIVEJOG 0 0 0 0 0 0 0 0 0");
    ASSERT_TRUE(told(0)) << cell.Log();
    EXPECT_EQ(AxisVelocityRegister(plc), 0);
    const int32_t ended = conveyor.RawPosition();
    ASSERT_TRUE(op->WaitCount("STATUS ", op->client.Count("STATUS ") + 5)) << cell.Log();
    EXPECT_EQ(conveyor.RawPosition(), ended);

    // The robot's own joints never moved, and the telegrams, the registers and the simulated
    // joints say so alike; a velocity axis reports no position, on either side.
    const Status s = op->Last();
    EXPECT_TRUE(Near(s.current, 0, 0, 0, 0.05f)) << s.current[0] << " " << s.current[1] << " " << s.current[2];
    EXPECT_TRUE(Near(s.setpoint, 0, 0, 0, 0.05f));
    const std::vector<float> joints = JointRegisters(plc);
    ASSERT_EQ(joints.size(), 7u);
    EXPECT_TRUE(Near(joints.data(), 0, 0, 0, 0.05f)) << joints[0] << " " << joints[1] << " " << joints[2];
    EXPECT_EQ(joints[6], 0.0f);
    EXPECT_EQ(s.setpoint[6], 0.0f);
    EXPECT_EQ(s.current[6], 0.0f);
    EXPECT_TRUE(Enabled(s)) << s.error;

    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    side.Stop();
    EXPECT_EQ(cell.StopBus(), 0);
}

} // namespace
