// A gantry of three simulated second-generation joint modules and two DIO modules on an in-process
// virtual bus, with the controller connected to it; for the digital I/O and PLC tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"
#include "support/ScratchDataRoot.h"
#include "support/WaitFor.h"

namespace PLCTest {

using namespace std::chrono_literals;

constexpr int jointIds[3] = {16, 20, 24};
constexpr int dioIds[2] = {40, 44};

using TestSupport::WaitFor;

inline std::string RobotFile(const std::string& extra = "")
{
    std::string bus = "<BusConfiguration Protocol=\"ZELCANV2\" CycleTimeMS=\"10\" GapMS=\"0\">\n"
                      "<Joints NrOfJoints=\"3\"/>\n";
    for (int i = 0; i < 3; ++i) {
        bus += "<Joint" + std::to_string(i) + " ID=\"" + std::to_string(jointIds[i]) +
               "\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" "
               "CurrentZero=\"0\"/>\n";
    }
    bus += "</BusConfiguration>\n";
    return "<?xml version=\"1.0\"?>\n<Robot>\n" + bus +
           "<Referencing Mandatory=\"false\"/>\n"
           "<Kinematic Type=\"Cartesian3Axis\"/>\n"
           "<SoftwareMinMax A1Min=\"-5\" A1Max=\"500\" A2Min=\"-5\" A2Max=\"500\" A3Min=\"-5\" A3Max=\"300\"/>\n"
           "<JointVelocities A1=\"200\" A2=\"200\" A3=\"200\"/>\n"
           "<JointAccelerations A1=\"2000\" A2=\"2000\" A3=\"2000\"/>\n"
           "<Velnor DebugMode=\"true\" DisplayPort=\"/dev/null\" FunctionButtonRefAll=\"refall\" "
           "IgnoreConsistencyCheck=\"true\"/>\n"
           "<PathGeneration Optimize=\"true\" SlicingMS=\"10\" LookAhead=\"3\" GeneratorType=\"01Joint\" "
           "SmoothDistCart=\"10\" SmoothDistJoint=\"0\"/>\n" +
           extra + "</Robot>\n";
}

inline std::string ProgramText(const std::string& statements)
{
    return "<?xml version=\"1.0\"?>\n<Program>\n<Header Software=\"Velnor V348-13-2\" RobotType=\"Robots/Gantry\" "
           "RobotName=\"Cell\" GripperType=\"\"/>\n" +
           statements + "</Program>\n";
}

inline std::string Joint(int nr, float a1, float a2, float a3)
{
    return "<Joint Nr=\"" + std::to_string(nr) + "\" a1=\"" + std::to_string(a1) + "\" a2=\"" + std::to_string(a2) +
           "\" a3=\"" + std::to_string(a3) +
           "\" a4=\"0\" a5=\"0\" a6=\"0\" e1=\"0\" e2=\"0\" e3=\"0\" velPercent=\"100\" acc=\"100\" smooth=\"0\" "
           "AbortCondition=\"false\" Descr=\"\"/>\n";
}

// A PLC interface with every signal off.
inline PLCInterfaceConfig NoSignals()
{
    PLCInterfaceConfig c{};
    for (int* n : {&c.RequestReferenceNumber, &c.EnableNumber, &c.PlayNumber, &c.PauseNumber, &c.StartMissionNumber,
                   &c.ShutdownNumber, &c.AltStartNumber, &c.AltStopNumber, &c.AddJointNumber, &c.AddLinearNumber,
                   &c.NoFaultNumber, &c.RobotIsReferenced, &c.MissionRunningNumber, &c.FaultNumber,
                   &c.ProgramNotRunningNumber, &c.ProgramRunningNumber}) {
        *n = -1;
    }
    for (int i = 0; i < 9; ++i) {
        c.JointToRef[i] = -1;
        c.RefDelay[i] = 5;
    }
    return c;
}

class SimulatedRobot {
public:
    explicit SimulatedRobot(const std::string& extra = "") : hub(Sim::VirtualCanHub::UniqueEndpoint("plc"))
    {
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        log.set_seriousFailReason("na");
        log.set_opMode(opModeNormal);
        log.set_robotGripper("");
        *log.get_plcInterfaceNr() = NoSignals();
        const std::string file = root.Write("Data/Robots/gantry.xml", RobotFile(extra));
        hub.Start();
        runner = std::make_unique<Sim::SimBusRunner>(hub.Endpoint());
        std::string error;
        EXPECT_TRUE(modules.Load(*runner, file, {dioIds[0], dioIds[1]}, &error)) << error;
        runner->Start();
        rm = std::make_unique<RobotMaster>();
        rm->ipo.replayMode.store(IPO::ReplayOnce);
        rm->Init("Cell", "Robots/Gantry", "gantry.xml");
        EXPECT_EQ(log.get_seriousFailReason(), "na");
        for (int id : dioIds) {
            rm->InitDIOModule(id);
        }
        rm->protocol->can.SetEndpoint(hub.Endpoint());
        EXPECT_TRUE(rm->protocol->Connect());
    }
    ~SimulatedRobot()
    {
        rm.reset();
        runner->Stop();
    }
    PLCInterfaceConfig& Plc() { return *LogSingleton::instance().get_plcInterfaceNr(); }
    void Program(const std::string& name, const std::string& statements)
    {
        root.Write("Data/Programs/" + name, ProgramText(statements));
    }
    void WaitPeriods(long long n)
    {
        const long long target = rm->periodCount.load() + n;
        ASSERT_TRUE(WaitFor([&] { return rm->periodCount.load() >= target; }));
    }
    // The controller's input 20 + 10 * module + bit, through the simulated DIO module.
    void SetInput(int module, int bit, bool on)
    {
        std::uint8_t& bits = inputs[module];
        bits = static_cast<std::uint8_t>(on ? (bits | (1u << bit)) : (bits & ~(1u << bit)));
        modules.dioModules[module]->SetInputs(bits);
        const int channel = 20 + 10 * module + bit;
        ASSERT_TRUE(WaitFor([&] { return rm->GetRobotState().digitalInputs[channel] == on; })) << channel;
    }
    bool ModuleAt(int j, float a) const
    {
        return std::abs(static_cast<float>(modules.joints[j]->RawPosition()) / 100.0f - a) < 0.05f;
    }
    bool Idle() const { return rm->ipo.GetRunState() == IPO::RunStateStopped; }

    TestSupport::ScratchDataRoot root;
    Sim::VirtualCanHub hub;
    std::unique_ptr<Sim::SimBusRunner> runner;
    Sim::SimZelV2Robot modules;
    std::unique_ptr<RobotMaster> rm;
    std::uint8_t inputs[2] = {};
};

} // namespace PLCTest
