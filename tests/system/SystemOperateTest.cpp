// Operating the cell by hand and by PLC: a PLC drives an external axis in velocity mode through
// the Modbus registers (the map's jog) and a text client's jog takes it over until it ends or its
// keep-alive runs out; a reference-all from a text client references the joints in the project's
// reference order, after which a program that needs the referencing runs.
#include "tests/system/SystemModbusKit.h"

#include "sim/SimBusRunner.h"
#include "sim/SimZelV2JointModule.h"
#include "support/WaitFor.h"

namespace {

using namespace SystemKit;
using ModbusKit::Client;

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

TEST(SystemOperate, APlcDrivesTheConveyorByItsVelocityRegistersAndAJogTakesItOverUntilItsKeepAliveRunsOut)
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
    // Jogs (each jog frame also keeps the client alive) until the module runs at the axis's maximum.
    auto joggedAtFull = [&] {
        return TestSupport::WaitFor(
            [&] {
                op->Send(jog);
                return conveyor.RawVelocity() == 5000;
            },
            limit);
    };
    ASSERT_TRUE(joggedAtFull()) << cell.Log();
    const int32_t jogged = conveyor.RawPosition();
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            op->Send(jog);
            return conveyor.RawPosition() > jogged + 500;
        },
        limit))
        << cell.Log();
    EXPECT_EQ(AxisVelocityRegister(plc), 500);
    // When the jog ends the axis stands: the jog cleared the PLC's velocity.
    op->Send("ALIVEJOG 0 0 0 0 0 0 0 0 0");
    ASSERT_TRUE(told(0)) << cell.Log();
    const int32_t ended = conveyor.RawPosition();
    ASSERT_TRUE(op->WaitCount("STATUS ", op->client.Count("STATUS ") + 5)) << cell.Log();
    EXPECT_EQ(conveyor.RawPosition(), ended);
    EXPECT_EQ(AxisVelocityRegister(plc), 0);

    // Jogged again, the client falls silent: its keep-alive runs out, the controller closes it
    // and the axis stands.
    const char* lapsed = "KVT-Server: client does not send anymore (watchdog), closing connection";
    const int lapsedBefore = cell.velnor->Count(lapsed);
    ASSERT_TRUE(joggedAtFull()) << cell.Log();
    ASSERT_TRUE(WaitForCount(*cell.velnor, lapsed, lapsedBefore + 1)) << cell.Log();
    ASSERT_TRUE(told(0)) << cell.Log();
    EXPECT_TRUE(op->client.WaitFor([](const KvtClient& k) { return k.Ended(); }, limit));
    const int32_t stood = conveyor.RawPosition();
    auto watcher = cell.Connect();
    ASSERT_TRUE(watcher->WaitCount("STATUS ", 5)) << cell.Log();
    EXPECT_EQ(conveyor.RawPosition(), stood);
    EXPECT_EQ(AxisVelocityRegister(plc), 0);

    // The robot's own joints never moved, and the telegrams, the registers and the simulated
    // joints say so alike; a velocity axis reports no position, on either side.
    const Status s = watcher->Last();
    EXPECT_TRUE(Near(s.current, 0, 0, 0, 0.05f)) << s.current[0] << " " << s.current[1] << " " << s.current[2];
    EXPECT_TRUE(Near(s.setpoint, 0, 0, 0, 0.05f));
    const std::vector<float> joints = JointRegisters(plc, 7); // joints 1 to 7: registers 142 to 155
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

// ---- referencing in the project's order ----

// The gantry references Z first, then X, then Y, each step three seconds after the one before
// (counted in whole seconds, so more than two seconds apart: a joint has long finished before
// the next one starts); the steps left over wait for nothing.
std::string ReferenceOrderProject()
{
    std::string sequence = "<PLCInterfaceRefSequence JointToRef0=\"2\" RefDelay0=\"0\" JointToRef1=\"0\" RefDelay1=\"3\" "
                           "JointToRef2=\"1\" RefDelay2=\"3\"";
    for (int step = 3; step < 9; ++step)
        sequence += " RefDelay" + std::to_string(step) + "=\"0\"";
    return Project("", "<PLCInterface Active=\"False\" AutoConnect=\"False\"/>\n<PLCInterfaceIn/>\n<PLCInterfaceOut/>\n" +
                           sequence + "/>\n");
}

// The referenced flags of the three joints and the overall flag of an "INFO ReferencingInfo" reply.
struct Referencing {
    bool joint[3] = {};
    int all = -1;
};

// Asks the controller for its referencing state and waits for the answer.
bool AskReferencing(Operator& op, Referencing* r)
{
    const char* prefix = "INFO ReferencingInfo ";
    const int before = op.client.Count(prefix);
    op.Send("CMD GetReferencingInfo");
    if (!op.WaitCount(prefix, before + 1))
        return false;
    const std::vector<std::string> all = op.client.Payloads(prefix);
    int flags[3] = {-1, -1, -1};
    if (std::sscanf(all.back().c_str(), "INFO ReferencingInfo %d Joints %d %d %d", &r->all, &flags[0], &flags[1],
                    &flags[2]) != 4)
        return false;
    for (int j = 0; j < 3; ++j)
        r->joint[j] = flags[j] == 1;
    return true;
}

class ReferencingOnBus : public ::testing::TestWithParam<Bus> {};

TEST_P(ReferencingOnBus, AReferenceAllReferencesTheJointsInTheProjectsOrderAndOnlyThenAProgramStarts)
{
    const Bus bus = GetParam();
    Cell cell(bus, ReferenceOrderProject());
    std::string robot = RobotFile(bus);
    const std::string optional = "<Referencing Mandatory=\"false\"/>";
    robot.replace(robot.find(optional), optional.size(), "<Referencing Mandatory=\"true\"/>");
    cell.root.Write("Data/Robots/Gantry/Gantry.xml", robot);
    cell.root.Write("Data/Programs/Cell/Place.xml", ProgramText(Joint(1, 100, 50, 30)));
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    if (bus == Bus::SecondGeneration) {
        ASSERT_TRUE(cell.velnor->WaitForLine("ZELVCAN2 protocol: robot is NOT referenced", limit)) << cell.Log();
    }
    Referencing r;
    ASSERT_TRUE(AskReferencing(*op, &r)) << cell.Log();
    EXPECT_EQ(r.all, 0);
    op->Send("CMD ProgramReplayMode 0");
    op->Send("CMD LoadProgram Cell/Place.xml");

    // Not referenced: the program does not start and nothing moves.
    const char* refused = "Cannot start program, not referenced/enabled: cartAllowed=0, ready=1";
    op->Send("CMD StartProgram");
    ASSERT_TRUE(cell.velnor->WaitForLine(refused, limit)) << cell.Log();
    ASSERT_TRUE(op->WaitCount("STATUS ", op->client.Count("STATUS ") + 5)) << cell.Log();
    EXPECT_TRUE(Near(op->Last().current, 0, 0, 0)) << cell.Log();
    EXPECT_EQ(op->client.Count("EXECACK "), 0);

    // Reference all from the client. Every reading on the way shows a beginning of the order:
    // none, Z, Z and X, all three; and each of them is seen.
    op->Send("CMD ReferenceAllJoints");
    const int order[3] = {2, 0, 1};
    bool seen[4] = {};
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            Referencing now;
            if (!AskReferencing(*op, &now)) {
                ADD_FAILURE() << "no referencing info";
                return true;
            }
            int done = 0;
            while (done < 3 && now.joint[order[done]])
                ++done;
            for (int k = done; k < 3; ++k)
                EXPECT_FALSE(now.joint[order[k]]) << "joint " << order[k] << " before joint " << order[done];
            seen[done] = true;
            return done == 3 && now.all == 1;
        },
        limit))
        << cell.Log();
    EXPECT_TRUE(seen[1] && seen[2]) << cell.Log();

    // The controller handed the joints over in that order.
    std::vector<int> handed;
    for (const std::string& line : cell.velnor->Lines()) {
        int joint = -1;
        if (std::sscanf(line.c_str(), "Referencing joint %d", &joint) == 1)
            handed.push_back(joint);
    }
    EXPECT_EQ(handed, (std::vector<int>{2, 0, 1})) << cell.Log();
    if (bus == Bus::SecondGeneration) {
        ASSERT_TRUE(cell.velnor->WaitForLine("ZELVCAN2 protocol: robot is referenced now", limit)) << cell.Log();
    } else {
        // A CANopen drive stays in its homing mode until the next reset and enable, which keep
        // the referencing.
        ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
        ASSERT_TRUE(AskReferencing(*op, &r)) << cell.Log();
        EXPECT_EQ(r.all, 1);
    }

    // Referenced, the program starts (once the sequence has run out) and reaches its target.
    // Each start request is answered, by a refusal or the start, before the next one goes.
    const char* started = "Starting Program";
    auto answers = [&](const std::vector<std::string>& lines) {
        int n = 0;
        for (const std::string& l : lines)
            n += l.find("Can not start program while referencing") != std::string::npos ||
                 l.find("Cannot start program, not referenced") != std::string::npos || l.find(started) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            const int before = answers(cell.velnor->Lines());
            op->Send("CMD StartProgram");
            return !cell.velnor->WaitFor([&](const std::vector<std::string>& l) { return answers(l) > before; }, limit) ||
                   cell.velnor->Count(started) > 0;
        },
        limit))
        << cell.Log();
    ASSERT_GT(cell.velnor->Count(started), 0) << cell.Log();
    ASSERT_TRUE(op->WaitCount("EXECEND ", 1)) << cell.Log();
    EXPECT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 100, 50, 30); })) << cell.Log();
    EXPECT_EQ(op->client.Count("EXECERROR "), 0) << cell.Log();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_EQ(cell.StopBus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReferencingOnBus, ::testing::Values(Bus::SecondGeneration, Bus::CANopen),
                         [](const ::testing::TestParamInfo<Bus>& info) { return std::string(ProtocolOf(info.param)); });

} // namespace
