// The three-joint gantry on simulated first-generation joint modules (16-bit positions) on a hub of its own, for the controller tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV1JointModule.h"
#include "sim/VirtualCanHub.h"
#include "support/RobotMasterTestAccess.h"
#include "support/ScratchDataRoot.h"
#include "tests/core/GantryKit.h"

namespace GantryKit {

class FirstGenerationGantry {
public:
    // raw = gearZero + 100 * mm; the modules start at these raw positions above gearZero, motors
    // disabled, as after power-up. The controller is connected, its cycle not yet started.
    explicit FirstGenerationGantry(std::vector<std::uint16_t> startRaw = {10000, 12000, 8000}, int gearZero = 0)
        : endpoint(Sim::VirtualCanHub::UniqueEndpoint("gantry1")), startRaw_(std::move(startRaw)), gearZero_(gearZero)
    {
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        ControllerSettings::instance().set_robotGripper("");
        std::string file = RobotFile("ZELCAN", false);
        const std::string zero = "GearZero=\"0\"";
        for (std::size_t at = file.find(zero); at != std::string::npos; at = file.find(zero, at + 1))
            file.replace(at, zero.size(), "GearZero=\"" + std::to_string(gearZero) + "\"");
        root.Write("Data/Robots/gantry.xml", file);
        StartHub();
        rm = std::make_unique<RobotMaster>();
        rm->MotionInterpreter().replayMode.store(IPO::ReplayOnce);
        rm->Init("Cell", "Robots/Gantry", "gantry.xml");
        EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "na");
        rm->Protocol()->can.SetEndpoint(endpoint);
        EXPECT_TRUE(rm->Protocol()->Connect());
    }
    virtual ~FirstGenerationGantry()
    {
        rm.reset();
        StopHub();
        ProcessHealth::instance().set_opMode(opModeNormal);
    }

    // Starts the cycle, on clock when one is given.
    void Start(Clock* clock = nullptr)
    {
        if (clock != nullptr)
            rm->SetClock(clock);
        rm->FinishInit();
    }
    // A hub of its own under the same name, with modules fresh from power-up.
    void StartHub()
    {
        hub = std::make_unique<Sim::VirtualCanHub>(endpoint);
        hub->Start();
        runner = std::make_unique<Sim::SimBusRunner>(endpoint);
        modules.clear();
        for (int i = 0; i < 3; ++i)
            modules.push_back(&runner->Add<Sim::SimZelV1JointModule>(
                jointIds[i], static_cast<std::uint16_t>(startRaw_[i] + gearZero_)));
        runner->Start();
    }
    void StopHub()
    {
        if (runner)
            runner->Stop();
        runner.reset();
        hub.reset();
    }

    void Program(const std::string& statements)
    {
        root.Write("Data/Programs/move.xml", ProgramText(statements));
        ASSERT_EQ(rm->MotionInterpreter().LoadProgramSynchronous("move.xml", true), 0);
    }
    // Key "2".
    void ResetAndEnable()
    {
        rm->Operations().Reset();
        rm->Operations().EnableMotors(true);
    }
    // Fit, and the latch of an earlier fault is gone.
    bool Fit() const
    {
        return rm->GetRobotState().hardwareState == "NoError" && !RobotMasterTestAccess::FaultLatched(*rm).load();
    }
    void WaitPeriods(long long n)
    {
        const long long target = rm->Cycle().PeriodCount() + n;
        ASSERT_TRUE(WaitFor([&] { return rm->Cycle().PeriodCount() >= target; }));
    }
    void WaitMeasured()
    {
        ASSERT_TRUE(WaitFor([&] {
            for (int i = 0; i < 3; ++i)
                if (modules[i]->ReplyCount() < 3)
                    return false;
            return true;
        }));
        WaitPeriods(5);
    }
    float ModuleMm(int j) const
    {
        return (static_cast<float>(modules[j]->RawPosition()) - static_cast<float>(gearZero_)) / gearScale;
    }
    // Every position module j was told since the hub's log was last cleared, in mm.
    std::vector<float> Told(int j) const
    {
        return ToldPositions(*hub, jointIds[j], gearScale, static_cast<float>(gearZero_));
    }
    // Largest step between two positions module j was told.
    float LargestStep(int j) const { return GantryKit::LargestStep(Told(j)); }

    static constexpr float gearScale = 100.0f;

    TestSupport::ScratchDataRoot root;
    std::string endpoint;
    std::unique_ptr<Sim::VirtualCanHub> hub;
    std::unique_ptr<Sim::SimBusRunner> runner;
    std::vector<Sim::SimZelV1JointModule*> modules;
    std::unique_ptr<RobotMaster> rm;

private:
    std::vector<std::uint16_t> startRaw_;
    int gearZero_;
};

} // namespace GantryKit
