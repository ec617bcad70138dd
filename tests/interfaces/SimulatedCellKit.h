// A controller on the virtual bus with simulated gantry joint modules, run by a main loop whose passes the test drives, and one text client.
#pragma once

#include "foundation/ControllerSettings.h"
#include "foundation/ProcessHealth.h"
#include "tests/interfaces/TextServerKit.h"

#include <cmath>
#include <memory>

#include "core/OperatorCommandController.h"
#include "hardware/HardwareProtocol.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"
#include "support/ScratchDataRoot.h"
#include "tests/core/GantryKit.h"

namespace SimulatedCellKit {

using namespace std::chrono_literals;
using TestSupport::KvtClient;
using TestSupport::WaitFor;

class SimulatedCell : public ::testing::Test {
protected:
    // The endpoint is unique so that cells do not meet on one bus. Construction goes from the bus
    // outwards: hub, modules, robot, main loop, server, client.
    SimulatedCell() : hub(Sim::VirtualCanHub::UniqueEndpoint("text-cmd"))
    {
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        // These singletons and the stop flag live as long as the process, so what an earlier test
        // left in them is reset before the controller is built.
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        ControllerSettings::instance().set_robotGripper("");
        flagStop.store(false);
        const std::string file = root.Write("Data/Robots/gantry.xml", GantryKit::RobotFile("ZELCANV2", true));
        hub.Start();
        // The modules read the same robot file as the controller below, so both sides agree on the
        // joints, and they are running before the controller connects.
        runner = std::make_unique<Sim::SimBusRunner>(hub.Endpoint());
        std::string error;
        EXPECT_TRUE(modules.Load(*runner, file, {}, &error)) << error;
        runner->Start();
        rm = std::make_unique<RobotMaster>();
        // With one replay the program comes to an end, which the tests see as EXECEND; a repeating
        // program would keep them waiting.
        rm->MotionInterpreter().replayMode.store(IPO::ReplayOnce);
        rm->Init("Cell", "Robots/Gantry", "gantry.xml");
        // The endpoint has to be set before Connect, which opens the bus.
        rm->Protocol()->can.SetEndpoint(hub.Endpoint());
        EXPECT_TRUE(rm->Protocol()->Connect());
        rm->FinishInit();
        target = std::make_unique<OperatorCommandController>(*rm, pm);
        loop = std::make_unique<MainLoop>(*rm, pm, *target, clock);
        // Target and loop need each other: the loop takes the target by reference in its
        // constructor, so the target is built first and gets its pointer to the loop afterwards.
        target->loop = loop.get();
        // The client's requests also run between the passes the test runs, as in the main loop's pauses.
        commandRunner = std::make_unique<TestSupport::CommandRunner>(*rm);
        ServerSettings settings;
        settings.listenAddress = "127.0.0.1";
        // Port 0 lets the system choose a free one. BoundPort stays 0 until the server listens,
        // hence the wait before the client connects.
        settings.textPort = 0;
        manager.Configure(settings);
        manager.Init(rm.get(), &pm, nullptr);
        manager.SetOperatorTarget(target.get());
        manager.Start();
        loop->activeClient = &manager.ActiveClient();
        loop->participants.push_back(&manager.Participant());
        EXPECT_TRUE(WaitFor([this] { return manager.BoundPort() != 0; }));
        client = std::make_unique<KvtClient>(manager.BoundPort());
        // Status telegrams come from main-loop passes, and here the test makes those passes. Just
        // waiting for one without running passes would time out.
        EXPECT_TRUE(PassUntil([&] { return client->Count("STATUS ") > 0; }));
    }
    // Torn down against the order of use: the client and the server go first, then the command
    // runner, which works on the robot, then the robot itself. The bus runner stops last, so the
    // modules are still served while the controller shuts down.
    ~SimulatedCell() override
    {
        client.reset();
        manager.Stop();
        commandRunner.reset();
        rm->StopMainLoop();
        rm.reset();
        runner->Stop();
    }
    // One main-loop pass with the command runner held off: while it runs, the test's thread is the
    // main loop's.
    bool Pass()
    {
        const auto hold = commandRunner->Hold();
        return loop->Pass();
    }
    bool PassUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The condition is tested before the deadline, so one that already holds costs no pass,
        // and the result of the last pass still counts when time has run out.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            Pass();
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::string LogDump() const
    {
        std::string all;
        for (const std::string& t : log.Texts()) {
            // The position lines are left out, as they would bury the messages that explain a
            // failure.
            if (t.rfind("Pos: ", 0) != 0) {
                all += t + "\n";
            }
        }
        return all;
    }
    bool ModulesAt(float a1, float a2, float a3) const
    {
        const auto at = [&](int j, float v) {
            // Raw positions are hundredths of the unit: 2000 is 20.00. The tolerance accepts 2004
            // (20.04) and refuses 2006 (20.06).
            return std::fabs(static_cast<float>(modules.joints[j]->RawPosition()) / 100.0f - v) < 0.05f;
        };
        return at(0, a1) && at(1, a2) && at(2, a3);
    }
    // Uses frame counter 1, so tests go on with higher ones. It returns void because ASSERT_TRUE
    // needs that; a failure leaves this method, not the calling test.
    void EnableJoints()
    {
        client->SendFrame(1, "CMD Enable");
        // The main loop executes the reset and enable; the modules then report no error.
        ASSERT_TRUE(PassUntil([&] {
            return log.ContainsPart("Enabling Motors") && rm->GetRobotState().hardwareState == "NoError";
        })) << LogDump();
    }

    TestSupport::LogCapture log;
    TestSupport::ScratchDataRoot root;
    Sim::VirtualCanHub hub;
    std::unique_ptr<Sim::SimBusRunner> runner;
    // Declared after the runner and so destroyed before it, which is why the destructor stops the
    // runner explicitly while the modules still exist.
    Sim::SimZelV2Robot modules;
    std::unique_ptr<RobotMaster> rm;
    ProjectManager pm;
    TestSupport::TestClock clock;
    std::unique_ptr<OperatorCommandController> target;
    std::unique_ptr<MainLoop> loop;
    ComServerManager manager;
    std::unique_ptr<TestSupport::CommandRunner> commandRunner;
    std::unique_ptr<KvtClient> client;
};

} // namespace SimulatedCellKit
