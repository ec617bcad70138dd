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
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"
#include "support/CommandRunner.h"
#include "support/ScratchDataRoot.h"
#include "tests/core/GantryKit.h"

namespace PLCTest {

using namespace std::chrono_literals;

using GantryKit::Joint;
using GantryKit::jointIds;
using GantryKit::ProgramText;
using GantryKit::WaitFor;

constexpr int dioIds[2] = {40, 44};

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
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        ControllerSettings::instance().set_robotGripper("");
        ControllerSettings::instance().set_plcInterface(NoSignals());
        const std::string file = root.Write("Data/Robots/gantry.xml", GantryKit::RobotFile("ZELCANV2", true, extra));
        hub.Start();
        runner = std::make_unique<Sim::SimBusRunner>(hub.Endpoint());
        std::string error;
        EXPECT_TRUE(modules.Load(*runner, file, {dioIds[0], dioIds[1]}, &error)) << error;
        runner->Start();
        rm = std::make_unique<RobotMaster>();
        rm->MotionInterpreter().replayMode.store(IPO::ReplayOnce);
        rm->Init("Cell", "Robots/Gantry", "gantry.xml");
        EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "na");
        for (int id : dioIds) {
            rm->InitDIOModule(id);
        }
        rm->Protocol()->can.SetEndpoint(hub.Endpoint());
        EXPECT_TRUE(rm->Protocol()->Connect());
        path = std::make_unique<TestSupport::CommandRunner>(*rm);
    }
    ~SimulatedRobot()
    {
        path.reset();
        rm.reset();
        runner->Stop();
    }
    // A copy of the controller's PLC channels that is written back at the end of the statement:
    // robot.Plc()->PlayNumber = 20;
    struct PlcEdit {
        explicit PlcEdit(const PLCInterfaceConfig& c) : config(c) {}
        ~PlcEdit() { ControllerSettings::instance().set_plcInterface(config); }
        PLCInterfaceConfig* operator->() { return &config; }
        PLCInterfaceConfig config;
    };
    PlcEdit Plc() { return PlcEdit(ControllerSettings::instance().get_plcInterface()); }
    void SetPlc(const PLCInterfaceConfig& c) { ControllerSettings::instance().set_plcInterface(c); }
    void Program(const std::string& name, const std::string& statements)
    {
        root.Write("Data/Programs/" + name, ProgramText(statements));
    }
    void WaitPeriods(long long n)
    {
        const long long target = rm->Cycle().PeriodCount() + n;
        ASSERT_TRUE(WaitFor([&] { return rm->Cycle().PeriodCount() >= target; }));
    }
    // Every module has answered: a module not heard yet reads dead from the third period on, which
    // applies the outputs' error table, and a loaded machine can answer later than that.
    void WaitHeard()
    {
        ASSERT_TRUE(WaitFor([&] { return rm->GetRobotState().hardwareState == "_MNE"; }))
            << rm->GetRobotState().hardwareState;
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
    bool Idle() const { return rm->MotionInterpreter().GetRunState() == IPO::RunStateStopped; }

    TestSupport::ScratchDataRoot root;
    Sim::VirtualCanHub hub;
    std::unique_ptr<Sim::SimBusRunner> runner;
    Sim::SimZelV2Robot modules;
    std::unique_ptr<RobotMaster> rm;
    // The main loop's part: the PLC's requests run here.
    std::unique_ptr<TestSupport::CommandRunner> path;
    std::uint8_t inputs[2] = {};
};

} // namespace PLCTest
