// The console's "sdo" line served by the main loop: on a CANopen bus it writes the object on the
// simulated drive and reads it back; with any other protocol it is dropped without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/MainLoop.h"
#include "core/OperatorCommandController.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "hardware/HardwareProtocolNone.h"
#include "interfaces/KeyboardInput.h"
#include "support/CANopenRobotRig.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/TestClock.h"

namespace {

using namespace std::chrono_literals;

TEST(KeyboardSdoOnTheBus, TheLineWritesTheObjectOnTheDriveAndReadsItBack)
{
    TestSupport::CANopenRobotOptions options;
    options.joints = 2;
    TestSupport::CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    TestSupport::LogCapture log;
    RobotMaster rm;
    // The protocol is moved out of the rig only after Init and Connect have used it. From here the
    // robot master owns it, while the rig keeps the simulated drives.
    RobotMasterTestAccess::OwnedProtocol(rm) = std::move(rig.protocol);
    ProjectManager pm;
    OperatorCommandController target(rm, pm);
    TestSupport::TestClock clock;
    MainLoop loop(rm, pm, target, clock);
    // The loop is built with the target, so the target can learn of the loop only afterwards.
    target.loop = &loop;
    KeyboardInput keys;
    loop.mergedInputs = {&keys};

    // Drives are indexed from 0 and devices numbered from 1, so device 2 is drives[1].
    Sim::CANopenDriveSim& drive = *rig.drives[1];
    // Forgets the frames of the connection phase, so a match below can only stem from the typed
    // line.
    drive.ClearReceived();
    keys.HandleLine("sdo 2 0x607D 2 250000");
    ASSERT_TRUE(loop.Pass());
    EXPECT_TRUE(log.Contains("Sending requested SDO message"));
    EXPECT_TRUE(TestSupport::CANopenRobotRig::WaitUntil([&] { return drive.Value(0x607D, 2) == 250000u; }));
    // The read of the same object follows the write.
    EXPECT_TRUE(drive.WaitForReceived(
        [](const Hardware::CanFrame& f) {
            // An SDO read request to node 2: identifier 0x600 + 2, command 0x40, then the index
            // 0x607D with its low byte first, then subindex 2.
            return f.id == 0x602 && f.data[0] == 0x40 && f.data[1] == 0x7D && f.data[2] == 0x60 && f.data[3] == 2;
        },
        10s));
    EXPECT_FALSE(keys.TakeSdoRequest(nullptr));
    // The same object on the other drive is untouched, so the device number was respected.
    EXPECT_EQ(rig.drives[0]->Value(0x607D, 2), 0u);
}

TEST(KeyboardSdoOnTheBus, AnotherProtocolDropsTheRequestSilently)
{
    TestSupport::LogCapture log;
    RobotMaster rm;
    RobotMasterTestAccess::OwnedProtocol(rm) = std::make_unique<HardwareProtocolNone>(nullptr);
    ProjectManager pm;
    OperatorCommandController target(rm, pm);
    TestSupport::TestClock clock;
    MainLoop loop(rm, pm, target, clock);
    target.loop = &loop;
    KeyboardInput keys;
    loop.mergedInputs = {&keys};
    keys.HandleLine("sdo 2 0x6040 0 15");
    ASSERT_TRUE(loop.Pass());
    // The pass took the request although it couldn't be sent, so it won't go out later.
    EXPECT_FALSE(keys.TakeSdoRequest(nullptr));
    EXPECT_FALSE(log.Contains("Sending requested SDO message"));
}

} // namespace
