// The PLC at the DIO module of a second-generation bus: an input edge starts the program its
// trigger names, and the program's output reaches the module; the shutdown input reaches the
// power-off command (a harmless echo in the test build).
#include "tests/system/SystemKit.h"

#include "sim/SimBusRunner.h"
#include "sim/SimZelV2DIOModule.h"
#include "support/WaitFor.h"

namespace {

using namespace SystemKit;

constexpr int dioId = 40;

TEST(SystemPLC, AnInputEdgeStartsTheTriggersProgramWhoseOutputReachesTheModule)
{
    // The module's first input is the controller's input 20; its output 22 the module's second.
    Cell cell(Bus::SecondGeneration,
              Project("", "<DIOModule ID=\"" + std::to_string(dioId) +
                              "\"/>\n<PLCTrigger DIn=\"20\" Type=\"Program\" Name=\"Cell/Pick.xml\"/>\n"));
    cell.root.Write("Data/Programs/Cell/Pick.xml",
                    ProgramText(Joint(1, 120, 90, 30) + "<Output Nr=\"2\" Channel=\"DOut22\" State=\"true\"/>\n"));
    ASSERT_TRUE(cell.StartBus()) << cell.bus->Dump();
    // The PLC's module is a peer of the test's own on the simulator's hub.
    Sim::SimBusRunner plc(cell.endpoint);
    Sim::SimZelV2DIOModule& module = plc.Add<Sim::SimZelV2DIOModule>(dioId);
    plc.Start();
    ASSERT_TRUE(cell.StartController()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD ProgramReplayMode 0");
    EXPECT_EQ(op->client.Count("EXECACK "), 0);

    module.SetInputs(0x01);
    ASSERT_TRUE(cell.velnor->WaitForLine("RobotMaster: PLC-Interface - Trigger 0 detected!", limit)) << cell.Log();
    ASSERT_TRUE(op->WaitCount("EXECEND ", 1)) << cell.Log();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 120, 90, 30); })) << cell.Log();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return (module.Outputs() & 0x02) != 0; }, limit)) << cell.Log();
    EXPECT_TRUE(op->WaitStatus([](const Status& s) { return s.dout == 1ull << 21; })) << cell.Log();
    // Held on through the whole run, the input started the program once: only an edge starts it.
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("Trigger 0 detected!"), 1);
    plc.Stop();
}

TEST(SystemPLC, TheShutdownInputRunsThePowerOffCommandOnce)
{
    // The module's third input is the controller's input 22, the PLC interface's shutdown input.
    Cell cell(Bus::SecondGeneration,
              Project("", "<DIOModule ID=\"" + std::to_string(dioId) +
                              "\"/>\n<PLCInterface Active=\"True\" AutoConnect=\"False\"/>\n"
                              "<PLCInterfaceIn ShutdownNumber=\"22\"/>\n<PLCInterfaceOut/>\n<PLCInterfaceRefSequence/>\n"));
    ASSERT_TRUE(cell.StartBus()) << cell.bus->Dump();
    Sim::SimBusRunner plc(cell.endpoint);
    Sim::SimZelV2DIOModule& module = plc.Add<Sim::SimZelV2DIOModule>(dioId);
    plc.Start();
    ASSERT_TRUE(cell.StartController()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.error != "NotConnected"; })) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("Shutting down the system"), 0) << cell.Log();
    module.SetInputs(0x04);
    const char* powerOff = "velnor test build: no power-off";
    ASSERT_TRUE(cell.velnor->WaitForLine(powerOff, limit)) << cell.Log();
    const auto lines = cell.velnor->Lines();
    std::size_t input = lines.size();
    std::size_t command = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (input == lines.size() && lines[i].find("PLCInterface: Shutting down the system") != std::string::npos)
            input = i;
        if (command == lines.size() && lines[i].find("Shutting down the system...") != std::string::npos)
            command = i;
    }
    EXPECT_LT(input, command) << cell.Log();
    EXPECT_LT(command, lines.size()) << cell.Log();
    // Held high, the input powered off once: only an edge acts.
    ASSERT_TRUE(op->WaitCount("STATUS ", op->client.Count("STATUS ") + 5)) << cell.Log();
    EXPECT_EQ(cell.velnor->Count(powerOff), 1) << cell.Log();
    cell.StopController(SIGTERM);
    plc.Stop();
}

} // namespace
