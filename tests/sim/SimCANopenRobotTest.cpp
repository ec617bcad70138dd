// The CANopen nodes of a robot file as velnor-bussim starts them: the controller's CANopen protocol runs against them, and files that do not say which nodes there are are refused.
#include "sim/SimCANopenRobot.h"

#include "core/HardwareProtocolFactory.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "sim/VirtualCanHub.h"
#include "support/CANopenRobotRig.h"
#include "support/ScratchDataRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using TestSupport::CANopenRobotOptions;
using TestSupport::CANopenRobotRig;

// One continuous run: start-up, enabling, a move of all six joints, then one output and one input
// of the I/O module. Each stage builds on the state the one before it left behind.
TEST(SimCANopenRobot, ProtocolConnectsEnablesAndDrivesTheLoadedNodes)
{
    CANopenRobotOptions options;
    options.ioModuleNode = 20;
    options.nodesFromRobotFile = true;
    CANopenRobotRig rig(options);
    ASSERT_EQ(rig.drives.size(), 6u);
    ASSERT_NE(rig.io, nullptr);
    // The names are read one character per answer during the start-up's pauses: real pauses, so a
    // loaded machine still answers within them.
    rig.clock.SetCap(std::chrono::milliseconds(25));
    rig.clock.SetFloor(std::chrono::milliseconds(25));
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.Connect());
    // The floor goes down before the cap. The other order would leave a floor of 25 ms above a cap
    // of 10 ms for a moment.
    rig.clock.SetFloor(std::chrono::milliseconds(0));
    rig.clock.SetCap(std::chrono::milliseconds(10));
    Hardware::HardwareProtocolCANopen& p = *rig.protocol;
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(rig.drives[j]->NodeId(), j + 1);
        EXPECT_EQ(rig.drives[j]->NmtState(), Sim::CANopenDeviceSim::nmtOperational) << j;
        EXPECT_EQ(std::string(p.joints[j].deviceName), Sim::SimCANopenRobot::driveName) << j;
    }

    rig.EnableAndReference();
    ASSERT_TRUE(p.GetMotorEnabled());
    DataTypes::RobotState state;
    // The setpoints move in five equal steps and not in one jump. For j = 2 they run -4.5, -9,
    // -13.5, -18, -22.5.
    for (int step = 1; step <= 5; ++step) {
        for (int j = 0; j < 6; ++j)
            state.jointSetpoints[j] = -1.5f * step * (j + 1);
        rig.Cycle(state);
    }
    // state still holds the last setpoints, so cycling goes on towards them. The final value is
    // -1.5 * 5 * (j + 1), that is -7.5 for the first joint and -45 for the last, and adding 7.5 *
    // (j + 1) leaves the remaining error.
    ASSERT_TRUE(rig.CycleUntil(state, [&] {
        for (int j = 0; j < 6; ++j)
            if (std::fabs(state.jointPositions[j] + 7.5f * (j + 1)) > 1e-3f)
                return false;
        return true;
    }));
    // The drives count 100 steps per unit of joint position here: -7.5 becomes -750 and -45
    // becomes -4500.
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(rig.drives[j]->Position(), -750 * (j + 1)) << j;

    // Output 3 alone gives the mask 1 << 3 = 0x08. In the other direction 0x02 sets bit 1, which
    // is expected at index 21 of the input array. Both are awaited in one condition because they
    // need not arrive in the same cycle.
    p.SetRailIO(0, 3, true);
    rig.io->SetInputs(0x02);
    bool inputs[64] = {};
    EXPECT_TRUE(rig.CycleUntil(state, [&] {
        p.GetDigitalIORail(inputs);
        return rig.io->Outputs() == 0x08 && inputs[21];
    }));
}

// The loader knows the same CANopen keys as the controller's protocol factory.
TEST(SimCANopenRobot, KnowsTheKeysTheFactoryRunsAsCANopen)
{
    for (const char* key : {"CANopen", "CANopen_CSP", "CANopen_IPO", "CANopen_Position", "ZELCAN", "ZELCANV2", "None",
                            "canopen", "CANopen_CSV"}) {
        bool recognised = false;
        auto protocol = HardwareProtocolFactory::Create(key, nullptr, &recognised);
        // The expected answer comes from the factory itself, so a change there shows up here
        // without a second list to maintain. A null protocol makes the cast yield null, and the
        // key then counts as not CANopen.
        const bool canopen = recognised && dynamic_cast<Hardware::HardwareProtocolCANopen*>(protocol.get()) != nullptr;
        EXPECT_EQ(Sim::SimCANopenRobot::IsCANopenProtocol(key), canopen) << key;
    }
    // ProcessHealth is a single instance for the whole process, so anything the created protocols
    // may have reported is reset before other tests run.
    ProcessHealth::instance().set_opMode(opModeNormal);
    ProcessHealth::instance().set_seriousFailReason("");
}

// One input that Load must refuse. errorPart is searched for as a substring, so a case can name
// just the decisive words; ioNodes is passed beside the file, not through it.
struct RefusedCase {
    const char* name;
    const char* robotFile;
    std::vector<int> ioNodes;
    const char* errorPart;
};

// GoogleTest finds this overload through the argument's namespace and shows the case name in place
// of the raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SimCANopenRobotRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SimCANopenRobotRefuses, StartsNoNodeAndSaysWhy)
{
    const RefusedCase& c = GetParam();
    TestSupport::ScratchDataRoot root;
    const std::string path = root.Write("Robot.xml", c.robotFile);
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("simcanopen"));
    // The hub is already running, so a missing bus cannot be the reason why Load fails.
    hub.Start();
    Sim::SimCANopenRobot robot;
    std::string error;
    EXPECT_FALSE(robot.Load(hub.Endpoint(), path, c.ioNodes, &error));
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    // A refusal must leave nothing behind, even when the fault comes late: in MissingJoint, Joint0
    // is valid and only Joint1 is at fault, yet no drive may remain.
    EXPECT_TRUE(robot.drives.empty());
    EXPECT_TRUE(robot.ioModules.empty());
}

// Adjacent string literals are joined at compile time, so the argument has to be a literal too.
// The protocol key is the same in every use, which leaves the joints or the I/O nodes as the only
// thing at fault.
#define BUS(joints) "<Robot><BusConfiguration Protocol=\"CANopen_CSP\">" joints "</BusConfiguration></Robot>"

// The values sit just beyond the limits: IDs 0 and 128 around 1 to 127, and 10 joints where 9 is
// the most. The last argument turns each name into part of the test's name, so names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, SimCANopenRobotRefuses,
    ::testing::Values(
        RefusedCase{"NotXml", "<Robot>", {}, "cannot read"},
        RefusedCase{"NoJoints", BUS(""), {}, "NrOfJoints (0 to 9)"},
        RefusedCase{"TooManyJoints", BUS("<Joints NrOfJoints=\"10\"/>"), {}, "NrOfJoints (0 to 9)"},
        RefusedCase{"MissingJoint", BUS("<Joints NrOfJoints=\"2\"/><Joint0 ID=\"1\"/>"), {}, "Joint1 has no node ID"},
        RefusedCase{"NodeZero", BUS("<Joints NrOfJoints=\"1\"/><Joint0 ID=\"0\"/>"), {}, "Joint0 has no node ID of 1 to 127"},
        RefusedCase{"NodeAbove127", BUS("<Joints NrOfJoints=\"1\"/><Joint0 ID=\"128\"/>"), {}, "Joint0 has no node ID"},
        RefusedCase{"SharedNode", BUS("<Joints NrOfJoints=\"2\"/><Joint0 ID=\"3\"/><Joint1 ID=\"3\"/>"), {},
                    "Joint1 shares node ID 3"},
        RefusedCase{"IoNodeOutOfRange", BUS("<Joints NrOfJoints=\"1\"/><Joint0 ID=\"1\"/>"), {128},
                    "I/O module node ID 128 is not 1 to 127"},
        RefusedCase{"IoNodeOnADrive", BUS("<Joints NrOfJoints=\"1\"/><Joint0 ID=\"1\"/>"), {1},
                    "I/O module node ID 1 is taken"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
