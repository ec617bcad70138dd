// A three-axis gantry on first-generation joint modules, driven end to end: robot file, protocol, virtual bus, simulated modules.
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocolZELCAN.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV1Robot.h"
#include "tests/hardware/ZelcanTestKit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;
using ZelcanTest::Eventually;
using ZelcanTest::waitLimit;

// The demo data root's gantry, as a fixture of its own: the test shows both drive the same way.
const char* const gantryFile = R"(<?xml version="1.0"?>
<Robot>
  <BusConfiguration Protocol="ZELCAN" CycleTimeMS="10" PreciseTiming="false" GapMS="0.5">
    <Joints NrOfJoints="3"/>
    <Joint0 ID="16" GearScale="50" GearZero="32000" CurrentScale="0.1" CurrentZero="0"/>
    <Joint1 ID="32" GearScale="50" GearZero="32000" CurrentScale="0.1" CurrentZero="0"/>
    <Joint2 ID="48" GearScale="100" GearZero="32000" CurrentScale="0.1" CurrentZero="0"/>
  </BusConfiguration>
  <Kinematic Type="Cartesian3Axis" xOffset="0" yOffset="0" zOffset="0" dirA1="1 0 0" dirA2="0 1 0" dirA3="0 0 -1"/>
  <SoftwareMinMax A1Min="0" A1Max="600" A2Min="0" A2Max="400" A3Min="0" A3Max="250"/>
  <JointVelocities A1="250" A2="250" A3="150"/>
  <JointAccelerations A1="1000" A2="1000" A3="800"/>
  <JointAccelerationIncs A1="5000" A2="5000" A3="4000"/>
  <CartVelocities VelTrans="250" VelOri="90"/>
  <CartAccelerations AccLin="1000" AccLinInc="5000" AccOri="360" AccOriInc="1800"/>
  <ManufacturerJointConfig zOffset="0"/>
</Robot>
)";

// The robot type names its file: "Data/Robots/" + type + "/" + type + ".xml".
const std::string robotType = "ZELGantry";
const std::string robotFile = "Data/Robots/" + robotType + "/" + robotType + ".xml";

// Absolute, from the build: a path made from __FILE__ is relative to the build folder, not to
// the folder the test runs in.
std::string DemoRoot()
{
    return std::string(VELNOR_DEMO_ROOT) + "/";
}

struct Source {
    const char* name;
    bool demo;
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

class ZelcanGantryTest : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override
    {
        ProcessHealth::instance().set_seriousFailReason("na");
        const std::string path = GetParam().demo ? DemoRoot() + robotFile : root.Write(robotFile, gantryFile);
        kinematic.Init("gantry", robotType, path, 0);
        ASSERT_EQ(ProcessHealth::instance().get_seriousFailReason(), "na") << "the kinematic reads the same file";
        protocol.Init("gantry", robotType, path);
        ASSERT_TRUE(Sim::SimZelV1Robot::IsFirstGeneration(path));
        hub.Start();
        runner = std::make_unique<Sim::SimBusRunner>(hub.Endpoint());
        std::string error;
        ASSERT_TRUE(gantry.Load(*runner, path, &error)) << error;
        ASSERT_EQ(gantry.joints.size(), 3u);
        runner->Start();
        protocol.can.SetEndpoint(hub.Endpoint());
        ASSERT_TRUE(hub.WaitForPeers(1, waitLimit));
        ASSERT_TRUE(protocol.Connect());
        ASSERT_TRUE(hub.WaitForPeers(2, waitLimit));
        // Modules not yet measured get nothing while the protocol listens for another master;
        // then each reports its position, without which it is not enabled.
        for (int i = 0; i < HardwareProtocolZELCAN::listenCycles; ++i)
            protocol.SetJoints(state);
        Cycle();
        Cycle();
    }
    void TearDown() override
    {
        protocol.Disconnect();
        if (runner)
            runner->Stop();
    }

    // One control cycle; returns once every speaking module's answer is in the last-frame table.
    void Cycle()
    {
        const int first = protocol.frameCounter.load();
        protocol.SetJoints(state);
        for (int i = 0; i < 3; ++i) {
            Sim::SimZelV1JointModule* m = gantry.joints[i];
            ASSERT_TRUE(m->WaitForCounter((first + i) % 100, waitLimit)) << "module " << i;
            if (silent[i])
                continue;
            // Every reply the module sent has reached the table (the same bytes again are a new reply).
            ASSERT_TRUE(Eventually([&] {
                const CANFrameRecord r = protocol.can.GetLastRecord(m->CanId() + 1);
                return r.length == 8 && static_cast<int>(r.count) == m->ReplyCount();
            }));
        }
    }
    // Two cycles on the same set-points: the second reads the answers to the first.
    void Drive(float x, float y, float z)
    {
        state.jointSetpoints[0] = x;
        state.jointSetpoints[1] = y;
        state.jointSetpoints[2] = z;
        Cycle();
        Cycle();
    }
    std::vector<float> Measured()
    {
        DataTypes::RobotState measured;
        protocol.GetJoints(&measured);
        return std::vector<float>(measured.jointPositions, measured.jointPositions + 3);
    }

    TestSupport::ScratchDataRoot root;
    TestSupport::TestClock clock;
    RobotKinematicCartesian3Axis kinematic;
    HardwareProtocolZELCAN protocol{&kinematic, clock};
    Sim::VirtualCanHub hub{Sim::VirtualCanHub::UniqueEndpoint("gantry")};
    std::unique_ptr<Sim::SimBusRunner> runner;
    Sim::SimZelV1Robot gantry;
    DataTypes::RobotState state;
    bool silent[3] = {false, false, false};
};

TEST_P(ZelcanGantryTest, ThreeModulesFollowTheSetPointsOnceEnabled)
{
    EXPECT_FALSE(protocol.referencingMandatory.load()) << "programs and Cartesian jog need no referencing";
    Drive(30.0f, 20.0f, 10.0f);
    EXPECT_EQ(protocol.GetErrorShort(), "MNE");
    EXPECT_FALSE(protocol.GetMotorEnabled());
    EXPECT_THAT(Measured(), ::testing::ElementsAre(0.0f, 0.0f, 0.0f)) << "a disabled module stays at its zero";

    protocol.EnableMotors(true);
    for (int step = 1; step <= 10; ++step)
        Drive(10.0f * step, 5.0f * step, 2.0f * step);
    EXPECT_EQ(protocol.GetErrorShort(), "NoError");
    EXPECT_TRUE(protocol.GetMotorEnabled());
    EXPECT_EQ(gantry.joints[0]->RawPosition(), 32000 + 100 * 50);
    EXPECT_EQ(gantry.joints[1]->RawPosition(), 32000 + 50 * 50);
    EXPECT_EQ(gantry.joints[2]->RawPosition(), 32000 + 20 * 100);
    const std::vector<float> measured = Measured();
    EXPECT_THAT(measured, ::testing::Pointwise(::testing::FloatNear(0.02f), std::vector<float>{100.0f, 50.0f, 20.0f}));

    // The measured joints put the tool where the gantry's axes say: z points down.
    float joints[9] = {measured[0], measured[1], measured[2]};
    kinematic.SetJoints(joints, true);
    DataTypes::RobotState pose;
    kinematic.GetPosition(&pose);
    EXPECT_NEAR(pose.pose(0, 3), 100.0f, 0.02f);
    EXPECT_NEAR(pose.pose(1, 3), 50.0f, 0.02f);
    EXPECT_NEAR(pose.pose(2, 3), -20.0f, 0.02f);
}

TEST_P(ZelcanGantryTest, OutputsInputsAndCurrentTravelWithTheCyclicFrames)
{
    protocol.EnableMotors(true);
    protocol.SetIO(2, 1, true);
    protocol.SetIO(0, 3, true);
    gantry.joints[1]->SetInputs(0x0A);
    gantry.joints[1]->SetCurrentRaw(40);
    Drive(1.0f, 1.0f, 1.0f);
    EXPECT_EQ(gantry.joints[0]->Outputs(), 0x08);
    EXPECT_EQ(gantry.joints[1]->Outputs(), 0x00);
    EXPECT_EQ(gantry.joints[2]->Outputs(), 0x02);
    EXPECT_EQ(gantry.joints[0]->VelocityByte(), 0x80);
    EXPECT_EQ(protocol.joints[1].digitalInputs.load(), 0x0Au);
    EXPECT_FLOAT_EQ(protocol.joints[1].current.load(), 4.0f);
    EXPECT_FLOAT_EQ(protocol.joints[0].current.load(), 0.0f);
}

TEST_P(ZelcanGantryTest, ErrorsShowUntilResetAndCommandsReachEveryModule)
{
    protocol.EnableMotors(true);
    gantry.joints[1]->InjectErrorBits(0x10);
    Drive(5.0f, 5.0f, 5.0f);
    std::string status, shortCode;
    protocol.GetError(status, shortCode);
    EXPECT_EQ(status, "Status:  - position lag");
    EXPECT_EQ(shortCode, "_LAG");
    EXPECT_FALSE(protocol.GetMotorEnabled());

    protocol.ResetError();
    Drive(5.0f, 5.0f, 5.0f);
    EXPECT_EQ(protocol.GetErrorShort(), "NoError");
    for (auto* m : gantry.joints)
        EXPECT_THAT(m->Commands(), ::testing::ElementsAre(0x09, 0x06));

    protocol.SetToZeroPos(0);
    EXPECT_TRUE(Eventually([&] { return gantry.joints[0]->ZeroCount() == 2; }));
    EXPECT_EQ(gantry.joints[0]->RawPosition(), Sim::SimZelV1JointModule::zeroPosition);
    EXPECT_EQ(gantry.joints[1]->ZeroCount(), 0);

    protocol.EnableMotors(false);
    Drive(50.0f, 50.0f, 50.0f);
    EXPECT_EQ(protocol.GetErrorShort(), "MNE");
    EXPECT_THAT(Measured(), ::testing::ElementsAre(0.0f, 5.0f, 5.0f)) << "disabled modules do not move";
}

// A module that stops answering is no longer measured: after three cycles and the time without a
// new reply it reads as a CAN error and its last measured position stands.
TEST_P(ZelcanGantryTest, ASilentModuleReadsAsCanErrorAfterThreeCyclesAndTheTime)
{
    protocol.EnableMotors(true);
    Drive(10.0f, 10.0f, 10.0f);
    gantry.joints[2]->GoSilent(true);
    silent[2] = true;
    Drive(40.0f, 40.0f, 40.0f);
    EXPECT_EQ(protocol.GetErrorShort(), "NoError") << "cycles without a new reply, the time not passed";
    clock.Advance(HardwareProtocolZELCAN::staleAfter);
    Drive(40.0f, 40.0f, 40.0f);
    EXPECT_THAT(Measured(), ::testing::ElementsAre(40.0f, 40.0f, 10.0f));
    EXPECT_EQ(protocol.joints[2].errorCode.load(), HardwareProtocolZELCAN::ErrCan);
    EXPECT_EQ(protocol.GetErrorShort(), "_CAN");
    EXPECT_FALSE(protocol.GetMotorEnabled());

    gantry.joints[2]->GoSilent(false);
    silent[2] = false;
    Drive(40.0f, 40.0f, 40.0f);
    EXPECT_EQ(protocol.GetErrorShort(), "NoError") << "a new reply is a measurement again";
}

INSTANTIATE_TEST_SUITE_P(Files, ZelcanGantryTest,
                         ::testing::Values(Source{"Fixture", false}, Source{"DemoDataRoot", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
