// CANopen drives whose answers come late, as on a busy bus: the controller still ends where it asked.
#include "support/CANopenRobotRig.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using TestSupport::CANopenRobotOptions;
using TestSupport::CANopenRobotRig;

// SDO answers of the drives (0x581..) held back 30 ms, three times the pause the state walk takes.
std::chrono::microseconds SlowSdoAnswers(const Hardware::CanFrame& frame)
{
    const unsigned id = frame.id & Hardware::canStandardMask;
    return (id > 0x580 && id < 0x600) ? std::chrono::microseconds(30000) : std::chrono::microseconds(0);
}

TEST(CANopenSlowAnswers, ReferencedDrivesGoBackIntoOperationWhenTheirStatusComesLate)
{
    CANopenRobotOptions options;
    options.joints = 2;
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    Hardware::HardwareProtocolCANopen& p = *rig.protocol;
    rig.EnableAndReference();
    ASSERT_TRUE(p.GetMotorEnabled());

    // Referencing left both drives in homing; the reset takes them back into their mode. With the
    // old state still on record the walk saw nothing to do and left them switched on.
    for (int j = 0; j < 2; ++j) {
        p.ReferenceSingleJoint(j);
        DataTypes::RobotState state;
        ASSERT_TRUE(rig.CycleUntil(state, [&] { return p.joints[j].referenced.load(); }));
    }
    rig.hub.SetDelayRule(&SlowSdoAnswers);
    p.ResetError();
    EXPECT_TRUE(CANopenRobotRig::WaitUntil([&] {
        return p.joints[0].stateText.get() == "operation_enabled" && p.joints[1].stateText.get() == "operation_enabled";
    })) << p.joints[0].stateText.get() << " " << p.joints[1].stateText.get();
    rig.hub.SetDelayRule({});
}

TEST(CANopenSlowAnswers, DeviceNamesAndFirmwareAreReadWholeWhenTheAnswersComeLate)
{
    CANopenRobotOptions options;
    options.joints = 2;
    options.firmware = "FIR-v1650";
    CANopenRobotRig rig(options);
    ASSERT_TRUE(rig.Init());
    // Each character is asked for only once the last one came; with the answers later than the
    // pause between requests the texts used to end after their first characters.
    rig.hub.SetDelayRule(&SlowSdoAnswers);
    ASSERT_TRUE(rig.Connect());
    rig.hub.SetDelayRule({});
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(std::string(rig.protocol->joints[j].deviceName), "SimDrive402") << j;
        EXPECT_EQ(std::string(rig.protocol->joints[j].firmwareVersion), "FIR-v1650") << j;
    }
}

} // namespace
