// A CANopen robot on simulated nodes: setting joints to zero, a velocity-mode external joint, I/O without PDOs, and I/O modules moved to other nodes.
#include "foundation/ExternalAxis.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "sim/CANopenDriveSim.h"
#include "sim/CANopenIOModuleSim.h"
#include "support/CANopenRobotRig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Hardware::HardwareProtocolCANopen;
using TestSupport::CANopenRobotOptions;
using TestSupport::CANopenRobotRig;

bool Near(float a, float b) { return std::fabs(a - b) < 1e-3f; }

TEST(CANopenSetToZero, PresentPositionBecomesZeroAndTheJointMovesFromThereAfterReset)
{
    CANopenRobotOptions options;
    options.joints = 2;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    HardwareProtocolCANopen& p = *rig.protocol;
    ASSERT_TRUE(rig.EnableMotors());
    DataTypes::RobotState state;
    state.jointSetpoints[0] = 3.0f;
    state.jointSetpoints[1] = 5.0f;
    ASSERT_TRUE(rig.CycleUntil(state, [&] { return Near(state.jointPositions[0], 3.0f) && Near(state.jointPositions[1], 5.0f); }));

    p.SetToZeroPos(1);
    bool referenced[2] = {};
    int overall = -1;
    p.GetReferenceStatus(referenced, &overall);
    EXPECT_FALSE(referenced[0]);
    EXPECT_TRUE(referenced[1]);
    EXPECT_EQ(overall, 0);
    EXPECT_FALSE(p.allReferenced);
    // The drive homes on the spot; the joint reads zero there while the other keeps its place.
    ASSERT_TRUE(rig.CycleUntil(state, [&] { return Near(state.jointPositions[1], 0.0f); }));
    EXPECT_EQ(rig.drives[1]->Position(), 0);
    EXPECT_EQ(rig.drives[1]->Value(0x6098, 0), 35u);
    EXPECT_TRUE(Near(state.jointPositions[0], 3.0f));
    EXPECT_EQ(rig.drives[0]->Position(), 300);

    p.SetToZeroPos(0);
    p.GetReferenceStatus(referenced, &overall);
    EXPECT_EQ(overall, 1);
    EXPECT_TRUE(p.allReferenced);
    ASSERT_TRUE(rig.CycleUntil(state, [&] { return Near(state.jointPositions[0], 0.0f); }));

    // The reset brings both back into their mode where they stand; set-points from zero move them.
    p.ResetError();
    ASSERT_TRUE(rig.WaitUntil([&] {
        return p.GetMotorEnabled() && p.joints[0].targetProfile == options.profile && p.joints[1].targetProfile == options.profile;
    }));
    state.jointSetpoints[0] = 1.0f;
    state.jointSetpoints[1] = -2.0f;
    ASSERT_TRUE(rig.CycleUntil(state, [&] { return Near(state.jointPositions[0], 1.0f) && Near(state.jointPositions[1], -2.0f); }));
    EXPECT_EQ(rig.drives[0]->Position(), 100);
    EXPECT_EQ(rig.drives[1]->Position(), -200);
    p.GetReferenceStatus(referenced, &overall);
    EXPECT_EQ(overall, 1);
}

TEST(CANopenSetToZero, IndexBeyondTheJointsChangesNothing)
{
    CANopenRobotOptions options;
    options.joints = 1;
    options.ioModuleNode = 20;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    rig.io->ClearReceived();
    rig.protocol->SetToZeroPos(1); // the I/O module's record
    rig.protocol->SetToZeroPos(-1);
    EXPECT_FALSE(rig.protocol->joints[1].referenced);
    EXPECT_TRUE(rig.io->ReceivedOn(0x600 + 20).empty());
    EXPECT_TRUE(rig.protocol->busActive);
}

// An external joint in velocity mode: driven by the state's joint velocity, capped at its maximum,
// and measured as 0, beside robot joints in position mode.
TEST(CANopenExternalJoint, VelocityModeJointFollowsTheCappedVelocityAndHaltsWhenNotReady)
{
    CANopenRobotOptions options;
    options.joints = 1;
    CANopenRobotRig rig(options);
    Sim::CANopenDriveSim rail(rig.hub.Endpoint(), 7);
    ASSERT_TRUE(rig.Init());
    ExternalAxis axis;
    axis.ID = 7;
    axis.MotionMode = ExternalAxis::Velocity;
    axis.GearScale = 100.0;
    axis.VelMax = 50.0;
    rig.protocol->InitExternalJoint(axis);
    ASSERT_TRUE(rig.Connect());
    HardwareProtocolCANopen& p = *rig.protocol;
    EXPECT_EQ(p.joints[1].targetProfile, Hardware::ProfileVelocity);
    EXPECT_EQ(rail.Mode(), 3);
    ASSERT_TRUE(rig.EnableMotors());

    DataTypes::RobotState state;
    state.jointSetpoints[0] = 2.0f;
    state.jointVelocities[6] = 80.0f;
    state.overridePercent = 100.0f;
    ASSERT_TRUE(rig.CycleUntil(state, [&] { return rail.Position() > 0 && Near(state.jointPositions[0], 2.0f); }));
    EXPECT_EQ(rail.Value(0x60FF, 0), 50u);
    EXPECT_FLOAT_EQ(p.joints[1].velocityCommand, 50.0f);
    EXPECT_EQ(state.jointPositions[6], 0.0f);

    // A robot drive leaving operation makes the drives not ready: the rail is halted at velocity 0.
    p.SetControlWord(p.joints[0], Hardware::CW_SWITCHED_ON);
    ASSERT_TRUE(rig.CycleUntil(state, [&] { return rail.Value(0x60FF, 0) == 0u; }));
    EXPECT_NE(rail.Value(0x6040, 0).value_or(0) & 0x0100u, 0u);
    const std::int32_t stopped = rail.Position();
    for (int i = 0; i < 5; ++i)
        rig.Cycle(state);
    EXPECT_EQ(rail.Position(), stopped);
}

// Without PDOs the outputs go out and the inputs come back by SDO in every cycle.
TEST(CANopenIO, WithoutPdosOutputsAndInputsGoBySdo)
{
    CANopenRobotOptions options;
    options.joints = 1;
    options.usePDOs = false;
    options.ioModuleNode = 20;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    HardwareProtocolCANopen& p = *rig.protocol;
    // The group counts are filed when the module's answers arrive, which a slow machine delays.
    EXPECT_TRUE(rig.WaitUntil([&] { return p.joints[1].inputBytes == 2 && p.joints[1].outputBytes == 2; }))
        << int(p.joints[1].inputBytes) << " " << int(p.joints[1].outputBytes);
    EXPECT_EQ(rig.io->Value(0x1A00, 0), 0u); // no mapping written
    EXPECT_EQ(rig.io->Value(0x1600, 0), 0u);

    p.SetRailIO(0, 9, true);
    p.SetRailIO(0, 0, true);
    rig.io->SetInputs(0x0301);
    DataTypes::RobotState state;
    bool inputs[64] = {};
    ASSERT_TRUE(rig.CycleUntil(state, [&] {
        p.GetDigitalIORail(inputs);
        return rig.io->Outputs() == 0x201 && inputs[20] && inputs[28] && inputs[29];
    }));
    EXPECT_EQ(rig.io->Value(0x6200, 2), 0x02u); // output 9 is bit 1 of the second group
    EXPECT_FALSE(inputs[21]);
    EXPECT_TRUE(rig.io->ReceivedOn(0x200 + 20).empty()) << "an output PDO went out";

    p.SetRailIO(0, 9, false);
    rig.io->SetInputs(0x0001);
    ASSERT_TRUE(rig.CycleUntil(state, [&] {
        p.GetDigitalIORail(inputs);
        return rig.io->Outputs() == 0x001 && inputs[20] && !inputs[28] && !inputs[29];
    }));
}

// I/O module IDs set from a client take effect at the next connection: the new nodes are set up and
// served, the old one is no longer heard.
TEST(CANopenIO, ModuleIdsSetWhileRunningServeTheNewNodesAfterReconnect)
{
    CANopenRobotOptions options;
    options.joints = 1;
    options.ioModuleNode = 20;
    CANopenRobotRig rig(options);
    Sim::CANopenIOModuleSim second(rig.hub.Endpoint(), 21);
    Sim::CANopenIOModuleSim third(rig.hub.Endpoint(), 22);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    HardwareProtocolCANopen& p = *rig.protocol;
    rig.protocol->EnableMotors(true);

    p.SetDIOModuleIDs(21, 22, 0);
    unsigned char a = 0, b = 0, c = 9;
    p.GetDIOModuleIDs(a, b, c);
    EXPECT_EQ(a, 21);
    EXPECT_EQ(b, 22);
    EXPECT_EQ(c, 0);

    p.Disconnect();
    ASSERT_TRUE(rig.Connect());
    EXPECT_EQ(second.NmtState(), Sim::CANopenDeviceSim::nmtOperational);
    EXPECT_EQ(second.Value(0x1A00, 0), 2u); // mapped at this connection
    EXPECT_EQ(third.Value(0x1A00, 0), 2u);
    p.SetRailIO(0, 1, true);
    p.SetRailIO(1, 10, true);
    second.SetInputs(0x01);
    third.SetInputs(0x04);
    rig.io->SetInputs(0xFF);
    DataTypes::RobotState state;
    bool inputs[64] = {};
    ASSERT_TRUE(rig.CycleUntil(state, [&] {
        p.GetDigitalIORail(inputs);
        return second.Outputs() == 0x002 && third.Outputs() == 0x400 && inputs[20] && inputs[32];
    }));
    EXPECT_FALSE(inputs[21]) << "the module no longer registered was heard";
    EXPECT_EQ(rig.io->Outputs(), 0u);
}

} // namespace
