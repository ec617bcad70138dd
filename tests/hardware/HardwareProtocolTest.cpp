// The protocol base: referencing state, the PLC reference reset, the short error code and the defaults protocols start from.
#include "foundation/ControllerSettings.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolNone.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the base operations ReferenceReset drives, in order.
class StubProtocol : public HardwareProtocol {
public:
    explicit StubProtocol(Clock& clock) : HardwareProtocol(nullptr, clock) {}
    void ReferenceSingleJoint(int joint) override { calls.push_back("ref " + std::to_string(joint)); }
    void ResetError() override { calls.push_back("reset"); }
    void GetError(std::string& status, std::string& shortCode) override
    {
        status = "all fine";
        shortCode = "NoError";
    }
    std::vector<std::string> calls;
};

class ProtocolBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NoSequence();
    }
    void TearDown() override { NoSequence(); }
    static void NoSequence()
    {
        ControllerSettings::instance().update_plcInterface([](PLCInterfaceConfig& plc) {
            for (int& j : plc.JointToRef)
                j = -1;
        });
    }
    TestSupport::TestClock clock;
    TestSupport::LogCapture log;
};

struct ReferencingCase {
    int robotJoints;
    int dioModules;
    int referencingRecord; // -1: none
    bool expected;
};

class IsReferencingTest : public ProtocolBaseTest, public ::testing::WithParamInterface<ReferencingCase> {};

TEST_P(IsReferencingTest, LooksOnlyAtJointModules)
{
    const ReferencingCase c = GetParam();
    StubProtocol protocol(clock);
    protocol.nrOfRobotJoints = c.robotJoints;
    protocol.nrOfDIOModules = c.dioModules;
    protocol.nrOfModules = c.robotJoints + c.dioModules;
    if (c.referencingRecord >= 0)
        protocol.joints[c.referencingRecord].referencing = true;
    EXPECT_EQ(c.expected, protocol.IsReferencing());
}

INSTANTIATE_TEST_SUITE_P(Modules, IsReferencingTest,
                         ::testing::Values(ReferencingCase{0, 0, -1, false},
                                           ReferencingCase{0, 2, 0, false}, // DIO modules only
                                           ReferencingCase{6, 0, -1, false},
                                           ReferencingCase{6, 0, 0, true},
                                           ReferencingCase{6, 0, 5, true},
                                           ReferencingCase{6, 1, 6, false}, // the DIO record
                                           ReferencingCase{20, 0, 15, true} // more than fit: the 16 records only
                                           ));

TEST_F(ProtocolBaseTest, ReferenceResetWalksThePlcSequenceThenResetsErrors)
{
    ControllerSettings::instance().update_plcInterface([](PLCInterfaceConfig& plc) {
        plc.JointToRef[0] = 2;
        plc.JointToRef[3] = 0;
        plc.JointToRef[8] = 5;
    });
    StubProtocol protocol(clock);
    protocol.ReferenceReset();
    EXPECT_EQ((std::vector<std::string>{"ref 2", "ref 0", "ref 5", "reset"}), protocol.calls);
    EXPECT_EQ((std::vector<std::string>{"Resetting ref status of joint 2", "Resetting ref status of joint 0",
                                        "Resetting ref status of joint 5"}),
              log.Texts());
    EXPECT_EQ((std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(20)}), clock.Sleeps());
}

TEST_F(ProtocolBaseTest, ReferenceResetWithoutASequenceOnlyWaitsAndResets)
{
    StubProtocol protocol(clock);
    protocol.ReferenceReset();
    EXPECT_EQ((std::vector<std::string>{"reset"}), protocol.calls);
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_EQ(std::chrono::nanoseconds(std::chrono::milliseconds(20)), clock.TotalSlept());
}

TEST_F(ProtocolBaseTest, TheShortErrorCodeComesFromGetError)
{
    StubProtocol stub(clock);
    EXPECT_EQ("NoError", stub.GetErrorShort());
    HardwareProtocolNone none(nullptr, clock);
    EXPECT_EQ("", none.GetErrorShort());
}

TEST_F(ProtocolBaseTest, AProtocolWithoutModulesAnswersLikeAnIdleBus)
{
    HardwareProtocolNone none(nullptr, clock);
    EXPECT_FALSE(none.Connect());
    EXPECT_FALSE(none.GetConnectionStatus());
    EXPECT_FALSE(none.GetMotorEnabled());
    EXPECT_FALSE(none.IsReferencing());
    EXPECT_EQ(0.0f, none.GetSupplyVoltage());
    none.supplyVoltageMv = 24100;
    EXPECT_EQ(24100.0f, none.GetSupplyVoltage());
    unsigned char a = 0, b = 0, c = 0;
    none.GetDIOModuleIDs(a, b, c);
    EXPECT_EQ(0, a + b + c);
    none.Disconnect();
}

TEST_F(ProtocolBaseTest, ModuleRecordsStartAsProtocolsExpect)
{
    HardwareProtocolNone none(nullptr, clock);
    EXPECT_TRUE(none.referencingMandatory);
    EXPECT_FALSE(none.allReferenced);
    EXPECT_EQ(0, none.nrOfModules);
    for (const jointData& j : none.joints) {
        EXPECT_EQ(Hardware::Position, j.jointMode);
        EXPECT_EQ("na", j.stateText.get());
        EXPECT_EQ(1.0f, j.currentScale);
        EXPECT_EQ(-1.0f, j.temperature);
        EXPECT_TRUE(j.gearPlayRising);
        EXPECT_EQ(255, j.nmtState);
        EXPECT_EQ(-1, j.limitSwitchErrorOption);
        EXPECT_EQ(Hardware::ProfileNone, j.targetProfile);
        EXPECT_EQ('\0', j.deviceName[0]);
    }
    EXPECT_EQ("error", none.can.GetState());
}

} // namespace
