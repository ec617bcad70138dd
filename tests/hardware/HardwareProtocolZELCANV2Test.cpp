// The second-generation protocol against simulated modules on an in-process virtual bus: robot file, cyclic frames, replies, commands, shutdown, faults.
#include "foundation/ExternalAxis.h"
#include "foundation/PowerOff.h"
#include "foundation/ProcessHealth.h"
#include "foundation/RobotState.h"
#include "hardware/HardwareProtocolZELCANV2.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"
#include "support/TestKinematic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Hardware::CanFrame;
using Sim::SimZelV2JointModule;

// Real time, not the test clock: it only bounds how long a broken test can hang, since a wait ends
// as soon as its condition holds.
constexpr auto waitLimit = 5s;

// Bounded wait on a condition another thread makes true.
template <class Pred>
bool WaitUntil(Pred pred)
{
    // Uses the real clock because the test clock moves only when a test or the protocol moves it.
    // The condition is tested before the deadline, so one that already holds returns at once.
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Frames the protocol's CAN interface has filed, per identifier (its second receive hook runs
// after the table is written). One rig at a time uses it.
std::atomic<int> heardCount[256];

// A plain function that ignores its context argument, which is why the counters are global. They
// are atomic because a test reads them while the receive hook counts up, and the range check keeps
// an identifier outside 0..255 from writing past the array.
void countHeard(void*, int id, int, const char*, long, timespec)
{
    if (id >= 0 && id < 256)
        ++heardCount[id];
}

struct JointSpec {
    int id;
    std::string extra; // further attributes
};

// With GearScale 190 and GearZero 0 the raw position is simply 190 times the set-point, so 10
// degrees are 1900. The gear play is 0, so a test that wants compensation has to set it in the
// record.
std::string robotFile(const std::vector<JointSpec>& joints, const std::string& gap = "0",
                      const std::string& referencing = "<Referencing Mandatory=\"true\"/>")
{
    std::string t = "<?xml version=\"1.0\"?>\n<Robot>\n<BusConfiguration Protocol=\"ZELCANV2\" CycleTimeMS=\"10\" GapMS=\"" +
                    gap + "\">\n<Joints NrOfJoints=\"" + std::to_string(joints.size()) + "\"/>\n";
    for (std::size_t i = 0; i < joints.size(); ++i) {
        t += "<Joint" + std::to_string(i) + " ID=\"" + std::to_string(joints[i].id) +
             "\" GearScale=\"190\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" CurrentZero=\"0\" " +
             joints[i].extra + "/>\n";
    }
    t += "</BusConfiguration>\n" + referencing + "\n</Robot>\n";
    return t;
}

std::vector<JointSpec> sixJoints()
{
    return {{16, ""}, {32, ""}, {48, ""}, {64, ""}, {80, ""}, {96, ""}};
}

// Every call to the system shutdown, instead of powering off.
class PowerOffRecorder {
public:
    PowerOffRecorder()
    {
        // The function keeps a pointer to this object, so the recorder must stay where it is until
        // its destructor puts the previous function back.
        previous_ = PowerOff::SetPowerOffFunction([this](bool writeProject) {
            calls.push_back(writeProject);
        });
    }
    ~PowerOffRecorder() { PowerOff::SetPowerOffFunction(previous_); }
    std::vector<bool> calls; // only the control thread (the test) writes it

private:
    PowerOff::Function previous_;
};

// One robot on one bus: hub, simulated modules on the test clock, the protocol on the same clock.
class Rig {
public:
    // The order matters. The hub runs before anything joins it, and the simulation loads the same
    // robot file that Init reads, so both sides agree on the modules. The hook is installed before
    // Connect, so no reply escapes the count.
    explicit Rig(const std::vector<JointSpec>& jointSpecs, std::vector<int> dio = {}, const std::string& gap = "0")
        : hub(Sim::VirtualCanHub::UniqueEndpoint("zelv2")), protocol(nullptr, clock)
    {
        // ProcessHealth is one object for the whole process. A test that ended in serious failure
        // would otherwise leave its mode and reason behind for this one.
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        hub.Start();
        runner = std::make_unique<Sim::SimBusRunner>(hub.Endpoint(), clock);
        const std::string path = root.Write("Data/Robots/Robot.xml", robotFile(jointSpecs, gap));
        std::string error;
        // ADD_FAILURE because the fatal ASSERT macros return from the function and cannot be used
        // in a constructor. Construction therefore goes on after a failed load.
        if (!sim.Load(*runner, path, dio, &error))
            ADD_FAILURE() << error;
        runner->Start(1ms);
        protocol.can.SetEndpoint(hub.Endpoint());
        for (auto& count : heardCount)
            count = 0;
        protocol.can.SetSecondCallback(&countHeard);
        protocol.Init("Robot", "Test", path);
        for (int id : dio)
            protocol.InitDIOModules(id);
        // At this point the only peer is the runner with its simulated modules. The protocol joins
        // in Connect, which waits for two.
        hub.WaitForPeers(1, waitLimit);
    }

    void Connect()
    {
        ASSERT_TRUE(protocol.Connect());
        ASSERT_TRUE(hub.WaitForPeers(2, waitLimit));
    }

    // Holds only the modules loaded from the robot file and the DIO modules. One added through
    // runner->Add is not in the list, so its test has to wait for its replies itself.
    std::vector<Sim::SimZelV2Module*> Modules() const
    {
        std::vector<Sim::SimZelV2Module*> all(sim.joints.begin(), sim.joints.end());
        all.insert(all.end(), sim.dioModules.begin(), sim.dioModules.end());
        return all;
    }

    // Waits until the protocol's table holds every reply each listed module has sent.
    void WaitForRepliesHeard(const std::vector<Sim::SimZelV2Module*>& modules)
    {
        for (Sim::SimZelV2Module* m : modules) {
            // The number is taken once, before the wait, so replies sent meanwhile do not move the
            // goal. The comparison allows more because the counter goes up with each frame on that
            // identifier.
            const int sent = m->ReplyCount();
            ASSERT_TRUE(WaitUntil([&] { return heardCount[m->CanId() + 1].load() >= sent; }))
                << "reply of module " << m->CanId() << " not heard";
        }
    }

    // One control cycle; the modules' replies are in the protocol's table when it returns.
    void Cycle(const DataTypes::RobotState& state)
    {
        // SetJoints first reads the replies in the table and then sends, so the answers to this
        // call reach the records only in the next one. Tests that check a reaction of the modules
        // therefore run two cycles.
        protocol.SetJoints(state);
        // Read after SetJoints, when it holds the number that this cycle's frames carried; the
        // first cycle sends 1. Waiting for that number keeps an older reply from being taken for
        // the new one.
        const int counter = protocol.frameCounter.load();
        for (Sim::SimZelV2Module* m : Modules())
            ASSERT_TRUE(m->WaitForReply(counter, waitLimit)) << "module " << m->CanId();
        WaitForRepliesHeard(Modules());
    }

    // EnableMotors only sends its commands, so this waits until each simulated joint has acted on
    // them. Every joint gets its own limit of five seconds. The rig has to be connected first.
    void EnableAll()
    {
        protocol.EnableMotors(true);
        for (SimZelV2JointModule* j : sim.joints) {
            const auto deadline = std::chrono::steady_clock::now() + waitLimit;
            while (!j->Enabled()) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::sleep_for(200us);
            }
        }
    }

    // A snapshot of the hub's log without any waiting: call it after Cycle, when the frames are
    // known to have arrived. The second argument selects frames by their first data byte.
    std::vector<CanFrame> FramesTo(int id, std::uint8_t first) const
    {
        std::vector<CanFrame> frames;
        for (const auto& f : hub.FrameLog()) {
            if (f.frame.id == static_cast<std::uint32_t>(id) && f.frame.data[0] == first)
                frames.push_back(f.frame);
        }
        return frames;
    }

    TestSupport::ScratchDataRoot root;
    // Members are destroyed in reverse order, so the protocol goes first while the clock and the
    // hub it uses still exist. The modules reached through sim belong to the runner, which is why
    // sim is declared after it.
    TestSupport::TestClock clock;
    Sim::VirtualCanHub hub;
    std::unique_ptr<Sim::SimBusRunner> runner;
    Sim::SimZelV2Robot sim;
    HardwareProtocolZELCANV2 protocol;
};

// ---- robot file ----

struct ConfigCase {
    const char* name;
    const char* file; // null: no file at all
    const char* reason;
    const char* message;
};

void PrintTo(const ConfigCase& c, std::ostream* os)
{
    *os << c.name;
}

// MissingReferencingKeepsTheJointsRead picks its file from this table by index 16, so a new entry
// placed before NoReferencing breaks that test. GapsFillTheCycle defines no joint elements and
// still expects reason 65, so the gap check has to come before they are read.
const ConfigCase configCases[] = {
    {"NoFile", nullptr, "61 Protocol Ini file not found", "not available! Aborting read()"},
    {"NotXml", "<Robot><BusConfiguration", "62 Protocol Ini file not valid", "ProtocolZELCANV2: could not read ini correctly: "},
    {"NoRobot", "<Other/>", "63 Protocol Ini file not complete", "ProtocolZELCANV2: line Robot not found in project file!"},
    {"NoBus", "<Robot/>", "64 Protocol Ini file not complete", "ProtocolZELCANV2: line BusConfiguration not found in project file!"},
    {"NoGap", "<Robot><BusConfiguration/></Robot>", "65 Protocol Ini file not complete",
     "ProtocolZELCANV2: attribute GapMS not found in line BusConfiguration of project file!"},
    {"NegativeGap", "<Robot><BusConfiguration GapMS=\"-0.5\"/></Robot>", "65 Protocol Ini file not complete",
     "ProtocolZELCANV2: attribute GapMS not found in line BusConfiguration of project file!"},
    {"InfiniteGap", "<Robot><BusConfiguration GapMS=\"inf\"/></Robot>", "65 Protocol Ini file not complete",
     "ProtocolZELCANV2: attribute GapMS not found in line BusConfiguration of project file!"},
    {"NoJoints", "<Robot><BusConfiguration GapMS=\"1\"/></Robot>", "66 Protocol Ini file not complete",
     "ProtocolZELCANV2: line Joints not found in project file!"},
    {"NoJointCount", "<Robot><BusConfiguration GapMS=\"1\"><Joints/></BusConfiguration></Robot>",
     "67 Protocol Ini file not complete", "ProtocolZELCANV2: attribute NrOfJoints not found in line Joints of project file!"},
    {"SeventeenJoints", "<Robot><BusConfiguration GapMS=\"1\"><Joints NrOfJoints=\"17\"/></BusConfiguration></Robot>",
     "67 Protocol Ini file not complete", "ProtocolZELCANV2: attribute NrOfJoints not found in line Joints of project file!"},
    {"NoJointElement", "<Robot><BusConfiguration GapMS=\"1\"><Joints NrOfJoints=\"1\"/></BusConfiguration></Robot>",
     "68 Protocol Ini file not complete", "ProtocolZELCANV2: joint definition not found!"},
    {"NoId", "<Robot><BusConfiguration GapMS=\"1\"><Joints NrOfJoints=\"1\"/><Joint0 GearScale=\"1\" GearZero=\"0\"/>"
             "</BusConfiguration></Robot>",
     "69 Protocol Ini file not complete", "ProtocolZELCAN: joint ID not found!"},
    {"IdAbove252", "<Robot><BusConfiguration GapMS=\"1\"><Joints NrOfJoints=\"1\"/><Joint0 ID=\"253\" GearScale=\"1\" "
                   "GearZero=\"0\"/></BusConfiguration></Robot>",
     "69 Protocol Ini file not complete", "ProtocolZELCAN: joint ID not found!"},
    {"NoGearScale", "<Robot><BusConfiguration GapMS=\"1\"><Joints NrOfJoints=\"1\"/><Joint0 ID=\"16\" GearZero=\"0\"/>"
                    "</BusConfiguration></Robot>",
     "70 Protocol Ini file not complete", "ProtocolZELCAN: joint GearScale not found!"},
    {"GearScaleNotANumber", "<Robot><BusConfiguration GapMS=\"1\"><Joints NrOfJoints=\"1\"/><Joint0 ID=\"16\" "
                            "GearScale=\"nan\" GearZero=\"0\"/></BusConfiguration></Robot>",
     "70 Protocol Ini file not complete", "ProtocolZELCAN: joint GearScale not found!"},
    {"NoGearZero", "<Robot><BusConfiguration GapMS=\"1\"><Joints NrOfJoints=\"1\"/><Joint0 ID=\"16\" GearScale=\"1\"/>"
                   "</BusConfiguration></Robot>",
     "71 Protocol Ini file not complete", "ProtocolZELCAN: joint GearZero not found!"},
    {"NoReferencing", "<Robot><BusConfiguration GapMS=\"1\"><Joints NrOfJoints=\"1\"/><Joint0 ID=\"20\" GearScale=\"2\" "
                      "GearZero=\"5\"/></BusConfiguration></Robot>",
     "72 Protocol Ini file not complete", "ProtocolZELCAN: line Referencing not found in project file!"},
    // Three pauses of a second in a 10 ms cycle.
    {"GapsFillTheCycle", "<Robot><BusConfiguration CycleTimeMS=\"10\" GapMS=\"1000\"><Joints NrOfJoints=\"3\"/>"
                         "</BusConfiguration></Robot>",
     "65 Protocol Ini file not complete",
     "ProtocolZELCANV2: attribute GapMS in line BusConfiguration of project file leaves no time in CycleTimeMS!"},
};

class ZelCanV2Config : public ::testing::TestWithParam<ConfigCase> {};

// In this protocol a bad file does not end the process. Init returns, having stored a numbered
// reason and switched the process into serious failure, and the test reads both back.
TEST_P(ZelCanV2Config, FailureSetsReasonAndOperationMode)
{
    const ConfigCase& c = GetParam();
    TestSupport::ScratchDataRoot root;
    const std::string path = c.file ? root.Write("Data/Robots/R.xml", c.file) : root.Root() + "Data/Robots/Missing.xml";
    // Start values that differ from the expected ones, so a result left over from an earlier test
    // cannot pass for this one's.
    ProcessHealth::instance().set_seriousFailReason("na");
    ProcessHealth::instance().set_opMode(opModeNormal);
    TestSupport::LogCapture capture;
    HardwareProtocolZELCANV2 protocol(nullptr);
    protocol.Init("R", "T", path);

    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), c.reason);
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
    // Searched as a part of any error line, because a file may log further errors and some
    // messages go on with more detail after the compared text.
    bool found = false;
    for (const std::string& e : capture.ErrorTexts())
        found = found || e.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.message;
    // The receive hook is installed even when the file cannot be read, with this protocol object
    // as its context.
    EXPECT_EQ(protocol.can.FirstCallback().function, &HardwareProtocolZELCANV2::ReceiveCallback);
    EXPECT_EQ(protocol.can.FirstCallback().context, &protocol);
}

INSTANTIATE_TEST_SUITE_P(Files, ZelCanV2Config, ::testing::ValuesIn(configCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZelCanV2ConfigValues, ReadsJointsDefaultsAndReferencing)
{
    TestSupport::ScratchDataRoot root;
    // Init changes the mode only on failure here, so it must start as normal for the check after
    // Init to mean anything.
    ProcessHealth::instance().set_opMode(opModeNormal);
    TestSupport::LogCapture capture;
    const std::string path = root.Write(
        "Data/Robots/R.xml",
        "<Robot><BusConfiguration GapMS=\"1.5\"><Joints NrOfJoints=\"2\"/>"
        "<Joint0 ID=\"17\" GearScale=\"100\" GearZero=\"3\" GearPlay=\"0.5\" GearPlayInc=\"0.1\" CurrentScale=\"2\" "
        "CurrentZero=\"1\" TempScale=\"0.5\" TempZero=\"-10\"/>"
        "<Joint1 ID=\"252\" GearScale=\"-50\" GearZero=\"0\"/></BusConfiguration>"
        "<Referencing Mandatory=\"false\"/></Robot>");
    HardwareProtocolZELCANV2 protocol(nullptr);
    protocol.Init("R", "T", path);

    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeNormal);
    EXPECT_FLOAT_EQ(protocol.gapMs.load(), 1.5f);
    EXPECT_EQ(protocol.nrOfRobotJoints.load(), 2);
    EXPECT_EQ(protocol.nrOfModules.load(), 2);
    EXPECT_EQ(protocol.joints[0].canId.load(), 17);
    EXPECT_FLOAT_EQ(protocol.joints[0].gearZero.load(), 3.0f);
    EXPECT_FLOAT_EQ(protocol.joints[0].tempScale.load(), 0.5f);
    EXPECT_FLOAT_EQ(protocol.joints[0].currentScale.load(), 2.0f);
    EXPECT_EQ(protocol.joints[1].canId.load(), 252);
    // Joint1 gives no temperature or current attributes, so it shows the defaults: temperature
    // scale 0.3125, temperature zero -25.6 and current scale 0. Joint0 gives them all, which is
    // why each error line about a missing attribute is expected exactly once.
    EXPECT_FLOAT_EQ(protocol.joints[1].tempScale.load(), 0.3125f);
    EXPECT_FLOAT_EQ(protocol.joints[1].tempZero.load(), -25.6f);
    EXPECT_FLOAT_EQ(protocol.joints[1].currentScale.load(), 0.0f);
    EXPECT_FALSE(protocol.referencingMandatory.load());
    EXPECT_TRUE(capture.Contains("ProtocolZELCANV2: GapMS: 1.5"));
    EXPECT_TRUE(capture.Contains("Protocol ZELCANV2: 2 joints:"));
    EXPECT_TRUE(capture.Contains("Protocol ZELCANV2: Referencing mandatory: false"));
    EXPECT_EQ(capture.Count("ProtocolZELCANV2: joint CurrentScale not found!"), 1);
    EXPECT_EQ(capture.Count("ProtocolZELCAN: joint GearPlay not found!"), 1);
    EXPECT_TRUE(capture.Contains("   Joint 0: CAN ID 17 - GearScale 100.000 - GearZero 3.000 - GearPlay 0.500 - "
                                 "GearPlayInc 0.100 - TempScale 0.500 - TempZero -10.000"));
}

TEST(ZelCanV2ConfigValues, MissingReferencingKeepsTheJointsRead)
{
    TestSupport::ScratchDataRoot root;
    // Entry 16 is NoReferencing. Its joint is complete, and the missing line is noticed only after
    // the joints have been read, so ID 20 and scale 2 are in the record although Init fails.
    const std::string path = root.Write("Data/Robots/R.xml", configCases[16].file);
    HardwareProtocolZELCANV2 protocol(nullptr);
    protocol.Init("R", "T", path);
    EXPECT_EQ(protocol.joints[0].canId.load(), 20);
    EXPECT_FLOAT_EQ(protocol.joints[0].gearScale.load(), 2.0f);
    EXPECT_EQ(protocol.nrOfModules.load(), 1);
}

// ---- registration ----

TEST(ZelCanV2Registration, RecordsFollowOneOrderWhateverTheCallOrder)
{
    // Records are ordered as robot joints, tool, external axes, DIO modules. The calls below come
    // in another order, so a later registration has to move records already there: 0x90 is
    // registered first and ends up at index 5.
    Rig rig({{16, ""}, {32, ""}}, {});
    ExternalAxis axis;
    axis.ID = 0x70;
    axis.GearScale = 10.0;
    rig.protocol.InitDIOModules(0x90);
    rig.protocol.InitExternalJoint(axis);
    rig.protocol.InitTool(1, 0x60, 20.0f, 0.0f);
    // The same object is changed and registered again. Both 0x70 and 0x74 appear in the list
    // afterwards, so a record keeps the values of the moment of the call.
    axis.ID = 0x74;
    rig.protocol.InitExternalJoint(axis);

    std::vector<int> ids;
    for (int i = 0; i < rig.protocol.nrOfModules.load(); ++i)
        ids.push_back(rig.protocol.joints[i].canId.load());
    EXPECT_EQ(ids, (std::vector<int>{16, 32, 0x60, 0x70, 0x74, 0x90}));
    EXPECT_EQ(rig.protocol.joints[5].moduleType.load(), jointData::moduleDIO);
    EXPECT_FLOAT_EQ(rig.protocol.joints[2].gearScale.load(), 20.0f);
    EXPECT_FLOAT_EQ(rig.protocol.joints[3].tempScale.load(), 0.3125f);

    TestSupport::LogCapture capture;
    // Two external axes are registered already: this call makes three, and the next one exceeds
    // the limit and logs the error.
    rig.protocol.InitExternalJoint(axis);
    rig.protocol.InitExternalJoint(axis);
    EXPECT_TRUE(capture.Contains("Cannot add more then 3 External Joints!"));
    // With 0x90 in place, 0x91 and 0x92 fill the three places and 0x93 is refused. The identifier
    // 300 after that does not change the count either.
    rig.protocol.InitDIOModules(0x91);
    rig.protocol.InitDIOModules(0x92);
    rig.protocol.InitDIOModules(0x93);
    EXPECT_TRUE(capture.Contains("ERROR: Cannot add more than 3 DIO modules!"));
    rig.protocol.InitDIOModules(300);
    EXPECT_EQ(rig.protocol.nrOfDIOModules.load(), 3);
    unsigned char a = 0, b = 0, c = 0;
    rig.protocol.GetDIOModuleIDs(a, b, c);
    EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{0x90, 0x91, 0x92}));
    // Changes only the identifiers that GetDIOModuleIDs reports. The record at DIOStart() keeps
    // 0x90, the identifier it was registered with.
    rig.protocol.SetDIOModuleIDs(3, 4, 5);
    rig.protocol.GetDIOModuleIDs(a, b, c);
    EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(rig.protocol.joints[rig.protocol.DIOStart()].canId.load(), 0x90);
}

TEST(ZelCanV2Registration, JointModeChangesAreLogged)
{
    Rig rig(sixJoints());
    TestSupport::LogCapture capture;
    rig.protocol.SetJointMode(2, Hardware::ZeroTorque);
    rig.protocol.SetJointMode(2, Hardware::ZeroTorque);
    // There is no joint 40, and the complete list of log lines below shows that such a call leaves
    // no trace.
    rig.protocol.SetJointMode(40, Hardware::ZeroTorque);
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"Setting mode of joint 2 to 11",
                                                         "Not setting mode of joint 2 to 11, already set"}));
}

// ---- cyclic traffic ----

TEST(ZelCanV2Cycle, SetPointsReachTheModulesAsBytesWithTheFrameCounter)
{
    Rig rig({{16, ""}, {32, ""}}, {0x90});
    rig.Connect();
    rig.protocol.SetIO(1, 3, true);
    rig.protocol.SetRailIO(0, 6, true);
    rig.protocol.SetIO(5, 8, true); // no such channel
    DataTypes::RobotState state;
    state.jointSetpoints[0] = 10.0f;
    state.jointSetpoints[1] = -1.0f;
    rig.Cycle(state);
    rig.Cycle(state);

    const std::vector<CanFrame> frames = rig.FramesTo(16, 0x14);
    ASSERT_EQ(frames.size(), 2u);
    // The position takes four bytes, high byte first: 10 * 190 = 1900 = 0x0000076C. The counter
    // follows, here 2 for the second cycle, and then the output bits.
    const std::uint8_t expected[8] = {0x14, 0x80, 0x00, 0x00, 0x07, 0x6C, 2, 0x00};
    EXPECT_EQ(std::memcmp(frames[1].data, expected, 8), 0);
    EXPECT_EQ(frames[0].data[6], 1);
    // Negative positions travel as signed numbers: -1 * 190 = -190. Output channel 3 is bit 3 =
    // 0x08, and rail channel 6 is bit 6 = 0x40 on the DIO module.
    EXPECT_EQ(rig.sim.joints[1]->RawPosition(), -190);
    EXPECT_EQ(rig.sim.joints[1]->Outputs(), 0x08);
    EXPECT_EQ(rig.sim.dioModules[0]->Outputs(), 0x40);
    const std::vector<CanFrame> dio = rig.FramesTo(0x90, 0x14);
    ASSERT_EQ(dio.size(), 2u);
    // The counter goes up once per cycle and is shared by the modules of that cycle: the second
    // frame to the DIO module carries 2, the same as the second frame to joint 16.
    EXPECT_EQ(dio[1].data[6], 2);
}

TEST(ZelCanV2Cycle, SixModulesAreDrivenCycleByCycleAndReportOneCycleLater)
{
    Rig rig(sixJoints());
    rig.Connect();
    for (auto* m : rig.Modules())
        m->HoldReplies(true);
    DataTypes::RobotState state;
    float previous[6] = {};
    for (int cycle = 1; cycle <= 40; ++cycle) {
        // Gives each joint its own ramp, so mixed-up records would show. In cycle 1 joint 0 gets
        // 0.5 * 1 * 1 - 3 = -2.5 degrees, which is raw -475.
        for (int i = 0; i < 6; ++i)
            state.jointSetpoints[i] = 0.5f * static_cast<float>(cycle) * static_cast<float>(i + 1) - 3.0f;
        rig.protocol.SetJoints(state);
        for (auto* m : rig.Modules())
            ASSERT_TRUE(m->WaitForReply(cycle, waitLimit));
        DataTypes::RobotState measured;
        rig.protocol.GetJoints(&measured);
        for (int i = 0; i < 6; ++i) {
            // The raw value is cut to an integer, which can lose up to one step of 1/190 degree.
            // In cycle 1 the expected value is the initial 0.
            EXPECT_NEAR(measured.jointPositions[i], previous[i], 1.0 / 190.0) << "cycle " << cycle << " joint " << i;
            EXPECT_EQ(rig.sim.joints[i]->RawPosition(), static_cast<int>(std::trunc(state.jointSetpoints[i] * 190.0f)));
            previous[i] = state.jointSetpoints[i];
        }
        for (auto* m : rig.Modules())
            m->ReleaseReplies();
        // The released replies must be in the table before the next SetJoints, or that cycle would
        // still read the older ones.
        rig.WaitForRepliesHeard(rig.Modules());
    }
    EXPECT_EQ(rig.protocol.frameCounter.load(), 40);
}

TEST(ZelCanV2Cycle, FrameCounterWrapsAt255)
{
    Rig rig({{16, ""}});
    rig.Connect();
    // The counter runs from 0 to 254: after 254 comes 0, and 255 is not sent.
    rig.protocol.frameCounter = 254;
    DataTypes::RobotState state;
    rig.Cycle(state);
    EXPECT_EQ(rig.sim.joints[0]->LastCounter(), 0);
}

TEST(ZelCanV2Cycle, NothingIsSentBeforeConnectOrWhileCyclicTrafficIsSuspended)
{
    Rig rig({{16, ""}});
    DataTypes::RobotState state;
    rig.protocol.SetJoints(state);
    rig.Connect();
    rig.protocol.cyclicEnabled = false;
    rig.protocol.SetJoints(state);
    // Neither call so far may have sent anything, so the one cycle after this leaves exactly one
    // position frame in the log.
    rig.protocol.cyclicEnabled = true;
    rig.Cycle(state);
    EXPECT_EQ(rig.FramesTo(16, 0x14).size(), 1u);
}

TEST(ZelCanV2Cycle, GapPausesFollowEachFrameOnTheClock)
{
    Rig rig({{16, ""}, {32, ""}}, {0x90}, "3");
    rig.Connect();
    // Only the difference counts, so pauses made while connecting do not matter. Two joints and
    // one DIO module at 3 ms each make 9 ms, with the pause after the last frame included.
    const auto before = rig.clock.TotalSlept();
    DataTypes::RobotState state;
    rig.Cycle(state);
    EXPECT_EQ(rig.clock.TotalSlept() - before, 9ms);
}

struct GearPlayCase {
    const char* name;
    float play;
    float increment;
    bool statusGood;
    std::vector<float> targets;
    // Parallel to targets, in degrees: after cycle k the module must stand at targets[k] +
    // offsets[k].
    std::vector<float> offsets; // expected compensation per cycle
};

void PrintTo(const GearPlayCase& c, std::ostream* os)
{
    *os << c.name;
}

class ZelCanV2GearPlay : public ::testing::TestWithParam<GearPlayCase> {};

TEST_P(ZelCanV2GearPlay, OffsetFollowsTheDirection)
{
    const GearPlayCase& c = GetParam();
    std::vector<JointSpec> setup = {{16, ""}};
    Rig rig(setup);
    // Set in the record directly because the rig's robot file fixes the gear play at 0.
    rig.protocol.joints[0].gearPlay = c.play;
    rig.protocol.joints[0].gearPlayInc = c.increment;
    rig.Connect();
    if (c.statusGood)
        rig.EnableAll();
    DataTypes::RobotState state;
    std::string status;
    std::string code;
    for (std::size_t k = 0; k < c.targets.size(); ++k) {
        // Called once before each cycle because the status it settles decides whether compensation
        // applies. An error shows only from the third call on, so with motors left disabled cycles
        // 0 and 1 are still compensated and cycle 2 drops to 0.
        rig.protocol.GetError(status, code);
        state.jointSetpoints[0] = c.targets[k];
        rig.Cycle(state);
        const double raw = rig.sim.joints[0]->RawPosition();
        // One step is lost by cutting the raw value to an integer; the remaining half step allows
        // for float rounding.
        EXPECT_NEAR(raw / 190.0, c.targets[k] + c.offsets[k], 1.5 / 190.0) << "cycle " << k;
    }
}

// While the target rises the offset grows by the increment up to the play, 0.1 to 0.5, and then
// stays. When the target falls it shrinks by the same step, 0.4, 0.3, 0.2, instead of jumping. The
// first target of 0 already counts as rising.
const GearPlayCase gearPlayCases[] = {
    {"RisingGrowsToPlayThenFallingTurns", 0.5f, 0.1f, true,
     {0.0f, 0.05f, 0.1f, 0.15f, 0.2f, 0.25f, 0.3f, 0.2f, 0.1f, 0.0f},
     {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.5f, 0.5f, 0.4f, 0.3f, 0.2f}},
    {"NotAppliedWhileTheStatusIsBad", 0.5f, 0.1f, false, {0.0f, 0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.0f, 0.0f, 0.0f}},
    {"PlayOfExactly005IsNotCompensated", 0.05f, 0.1f, true, {0.0f, 0.1f, 0.2f}, {0.0f, 0.0f, 0.0f}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZelCanV2GearPlay, ::testing::ValuesIn(gearPlayCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZelCanV2Cycle, VelocityModeJointGetsLimitedVelocityWithoutGearPlay)
{
    Rig rig({{16, ""}});
    ExternalAxis axis;
    axis.ID = 0x70;
    axis.GearScale = 100.0;
    axis.VelMax = 20.0;
    axis.MotionMode = ExternalAxis::Velocity;
    // Axis 0x70 is not in the robot file, so its simulated module is added by hand. Cycle would
    // not wait for it, which is why this test calls SetJoints and waits itself.
    auto& module = rig.runner->Add<SimZelV2JointModule>(0x70);
    rig.protocol.InitExternalJoint(axis);
    rig.protocol.joints[1].gearPlay = 1.0f;
    rig.protocol.joints[1].gearPlayInc = 0.5f;
    rig.Connect();
    DataTypes::RobotState state;
    // In the state arrays the external axis sits at index 6 although the robot has a single joint,
    // while its record is number 1.
    state.jointVelocities[6] = 50.0f;
    state.overridePercent = 50.0f;
    rig.protocol.SetJoints(state);
    const int counter = rig.protocol.frameCounter.load();
    ASSERT_TRUE(module.WaitForReply(counter, waitLimit));
    EXPECT_EQ(module.LastCyclicKind(), 'V');
    EXPECT_EQ(module.RawVelocity(), 1000); // 100 * min(50, 20) * 50 %
    EXPECT_FLOAT_EQ(rig.protocol.joints[1].gearPlayOffset.load(), 0.0f);
    DataTypes::RobotState measured;
    // Set to 7 beforehand so that the 0 afterwards proves that GetJoints wrote this slot.
    measured.jointPositions[6] = 7.0f;
    rig.protocol.GetJoints(&measured);
    EXPECT_EQ(measured.jointPositions[6], 0.0f);
}

TEST(ZelCanV2Cycle, TorqueModesSendTheTorqueFrame)
{
    Rig rig({{16, ""}});
    rig.Connect();
    rig.protocol.SetJointMode(0, Hardware::ZeroTorque);
    DataTypes::RobotState state;
    rig.Cycle(state);
    EXPECT_EQ(rig.sim.joints[0]->LastCyclicKind(), 'T');
    EXPECT_FALSE(rig.protocol.GetMotorEnabled());
}

// ---- what comes back ----

TEST(ZelCanV2Status, ErrorsShowFromTheThirdCallAndSwitchTheLed)
{
    Rig rig({{16, ""}, {32, ""}});
    rig.Connect();
    rig.EnableAll();
    DataTypes::RobotState state;
    // The first cycle fetches replies from the enabled modules, the second brings them into the
    // records.
    rig.Cycle(state);
    rig.Cycle(state);
    std::string status;
    std::string code;
    rig.protocol.GetError(status, code);
    EXPECT_EQ(status, "Status: no error");
    EXPECT_EQ(code, "NoError");
    EXPECT_TRUE(rig.protocol.GetMotorEnabled());
    ASSERT_TRUE(rig.sim.led->WaitForCount(1, waitLimit));

    rig.sim.joints[1]->InjectErrorBits(0x10);
    rig.Cycle(state);
    rig.Cycle(state);
    // Two calls still report the old state, so a disturbance that is gone again by then would not
    // show; the third call reports it, clears statusOk and turns the LED red. The way back has no
    // such delay: one call after the reset is enough.
    rig.protocol.GetError(status, code);
    rig.protocol.GetError(status, code);
    EXPECT_EQ(code, "NoError");
    EXPECT_TRUE(rig.protocol.statusOk.load());
    rig.protocol.GetError(status, code);
    EXPECT_EQ(status, "Status:  - position lag");
    EXPECT_EQ(code, "_LAG");
    EXPECT_FALSE(rig.protocol.statusOk.load());
    ASSERT_TRUE(rig.sim.led->WaitForCount(2, waitLimit));
    rig.protocol.GetError(status, code); // unchanged: no further LED frame
    std::string texts[16];
    rig.protocol.GetError(texts);
    EXPECT_EQ(texts[0], "NoError");
    EXPECT_EQ(texts[1], "_LAG");
    int hex[16] = {};
    rig.protocol.GetErrorHexCode(hex);
    EXPECT_EQ(hex[1], 0x10);
    EXPECT_FALSE(rig.protocol.GetMotorEnabled());

    rig.protocol.ResetError();
    rig.Cycle(state);
    rig.Cycle(state);
    rig.protocol.GetError(status, code);
    EXPECT_EQ(code, "NoError");
    ASSERT_TRUE(rig.sim.led->WaitForCount(3, waitLimit));
    // Exactly three colours, one per change of state: the repeated GetError call with an unchanged
    // error sent no frame of its own.
    const auto colours = rig.sim.led->Colours();
    ASSERT_EQ(colours.size(), 3u);
    EXPECT_EQ(colours[0], (Sim::SimZelV2Led::Colour{0, 150, 0}));
    EXPECT_EQ(colours[1], (Sim::SimZelV2Led::Colour{150, 0, 0}));
    EXPECT_EQ(colours[2], (Sim::SimZelV2Led::Colour{0, 150, 0}));
}

TEST(ZelCanV2Status, MotorNotEnabledAloneIsAmber)
{
    Rig rig({{16, ""}});
    rig.Connect();
    DataTypes::RobotState state;
    rig.Cycle(state);
    rig.Cycle(state);
    std::string status;
    std::string code;
    // The first two calls hide the error, so the LED's first colour belongs to the state without
    // error and the second, at index 1, is the amber one.
    for (int k = 0; k < 3; ++k)
        rig.protocol.GetError(status, code);
    EXPECT_EQ(code, "_MNE");
    ASSERT_TRUE(rig.sim.led->WaitForCount(2, waitLimit));
    EXPECT_EQ(rig.sim.led->Colours()[1], (Sim::SimZelV2Led::Colour{220, 95, 0}));
}

TEST(ZelCanV2Status, TheCycleAndTheTelemetryMayAskForTheStatusAtOnce)
{
    Rig rig({{16, ""}});
    rig.Connect();
    DataTypes::RobotState state;
    rig.Cycle(state);
    // The status text flips between calls, so both threads log and replace the last status.
    std::atomic<bool> running{true};
    std::thread telemetry([&] {
        std::string status;
        std::string code;
        // Each thread passes its own strings, so only what the protocol keeps inside is shared
        // between the two callers.
        while (running)
            rig.protocol.GetError(status, code);
    });
    std::string status;
    std::string code;
    for (int k = 0; k < 2000; ++k) {
        rig.protocol.emergencyStopState = (k % 7 == 0) ? 1 : 3;
        rig.protocol.GetError(status, code);
        // Checked without a fatal ASSERT, since returning here would destroy a thread that is
        // still joinable and end the process. A text that does not start with the prefix would
        // mean a caller got a half-replaced status.
        EXPECT_EQ(0u, status.rfind("Status: ", 0));
    }
    running = false;
    telemetry.join();
}

TEST(ZelCanV2Status, InputsCurrentsTemperaturesAndSupplyReachTheRecords)
{
    Rig rig({{16, ""}, {32, ""}}, {0x90});
    rig.Connect();
    rig.sim.joints[0]->SetInputs(0x05);
    rig.sim.joints[1]->SetCurrentRaw(1234);
    rig.sim.joints[1]->SetTemperatureRaw(200);
    rig.sim.dioModules[0]->SetInputs(0x41);
    rig.sim.supply->SetSupply(47120, 700);
    rig.sim.supply->SetEmergencyStop(true, false);
    // The temperature frame goes out on the module's own tick.
    ASSERT_TRUE(rig.hub.WaitForFrame(
        [](const CanFrame& f) { return f.id == 35 && f.data[0] == 0x12 && f.data[7] == 200; }, waitLimit));
    // The hub's log shows only that a frame was sent; the protocol reads its own table, so that is
    // what must be waited for. Supply frames arrive on identifier 6 with the voltage in steps of
    // 10 mV: 47120 mV is sent as 4712, whose low byte is 0x68.
    ASSERT_TRUE(WaitUntil([&] {
        const CANFrameRecord r = rig.protocol.can.GetLastRecord(6);
        return r.data[3] == static_cast<unsigned char>(4712 & 0xFF) && r.data[7] == 0;
    }));
    ASSERT_TRUE(WaitUntil([&] { return rig.protocol.can.GetLastRecord(35).data[7] == 200; }));

    DataTypes::RobotState state;
    rig.Cycle(state);
    rig.Cycle(state);
    int value = 0;
    rig.protocol.GetDigitalIO(0, &value);
    EXPECT_EQ(value, 0x05);
    int currents[16] = {};
    rig.protocol.GetCurrentValues(currents);
    EXPECT_EQ(currents[1], 1234);
    bool inputs[64] = {};
    rig.protocol.GetDigitalIORail(inputs);
    // The inputs of the first DIO module start at index 20, so bits 0 and 6 of 0x41 appear at 20
    // and 26.
    EXPECT_TRUE(inputs[20]);
    EXPECT_FALSE(inputs[21]);
    EXPECT_TRUE(inputs[26]);
    EXPECT_EQ(rig.protocol.supplyVoltageMv.load(), 47120);
    EXPECT_EQ(rig.protocol.supplyCurrentMa.load(), 700);
    EXPECT_EQ(rig.protocol.emergencyStopState.load(), 1);
    std::string status;
    std::string code;
    for (int k = 0; k < 3; ++k)
        rig.protocol.GetError(status, code);
    EXPECT_NE(code.find("ESTOP"), std::string::npos);

    float temps[16] = {};
    rig.protocol.GetTempValues(temps);
    EXPECT_FLOAT_EQ(temps[1], -1.0f); // not read yet: every 101 cycles
    // Two cycles have run, so these 99 complete the 101 after which temperatures are read. Until
    // then the value is the placeholder -1; afterwards it is -25.6 + 0.3125 * 200 = 36.9.
    for (int k = 0; k < 99; ++k)
        rig.protocol.SetJoints(state);
    rig.protocol.GetTempValues(temps);
    EXPECT_NEAR(temps[1], -25.6f + 0.3125f * 200.0f, 1e-3);
}

TEST(ZelCanV2Status, LowSupplyVoltageIsAnError)
{
    Rig rig({{16, ""}});
    rig.Connect();
    // Without this the motor-not-enabled bit would join the status and the code would not be _LOWV
    // alone.
    rig.EnableAll();
    rig.protocol.supplyVoltageMin = 48000;
    rig.sim.supply->SetSupply(40000, 0);
    // 40000 mV is sent as 4000 in steps of 10 mV, and byte 2 holds its high part.
    ASSERT_TRUE(WaitUntil([&] { return rig.protocol.can.GetLastRecord(6).data[2] == (4000 >> 8); }));
    DataTypes::RobotState state;
    rig.Cycle(state);
    rig.Cycle(state);
    TestSupport::LogCapture capture;
    std::string status;
    std::string code;
    for (int k = 0; k < 3; ++k)
        rig.protocol.GetError(status, code);
    EXPECT_EQ(code, "_LOWV");
    // Three calls see the same low voltage, but the line is logged once.
    EXPECT_EQ(capture.Count("ProtocolZELCANV2: low supply due to supply voltage:  40000"), 1);
}

// ---- commands ----

TEST(ZelCanV2Commands, EachCommandSendsItsFramesInRecordOrder)
{
    Rig rig({{16, ""}, {32, ""}}, {});
    rig.protocol.InitDIOModules(0x90);
    ExternalAxis axis;
    axis.ID = 0x70;
    axis.GearScale = 10.0;
    rig.protocol.InitExternalJoint(axis);
    rig.protocol.InitTool(1, 0x60, 20.0f, 0.0f);
    rig.Connect();
    rig.hub.ClearLog();

    // Returns identifier and bytes after the leading 0x01 for the commands seen so far, leaving
    // out identifier 1, and then empties the log. Each check thus starts from nothing, provided
    // waitFrames has first seen all frames of the command.
    auto commands = [&] {
        std::vector<std::pair<int, std::vector<int>>> out;
        for (const auto& f : rig.hub.FrameLog()) {
            if (f.frame.data[0] != 0x01 || f.frame.id == 1)
                continue;
            out.push_back({static_cast<int>(f.frame.id), std::vector<int>(f.frame.data + 1, f.frame.data + f.frame.length)});
        }
        rig.hub.ClearLog();
        return out;
    };
    // The fatal check ends only this lambda, so after a timeout the test goes on and the
    // comparison that follows reports what is missing.
    auto waitFrames = [&](std::size_t n) {
        ASSERT_TRUE(WaitUntil([&] {
            std::size_t count = 0;
            for (const auto& f : rig.hub.FrameLog())
                count += f.frame.data[0] == 0x01 && f.frame.id != 1 ? 1 : 0;
            return count >= n;
        }));
    };

    rig.protocol.ResetError();
    waitFrames(5);
    EXPECT_EQ(commands(), (std::vector<std::pair<int, std::vector<int>>>{
                              {16, {6}}, {32, {6}}, {0x60, {6}}, {0x70, {6}}, {0x90, {6}}}));
    EXPECT_TRUE(rig.protocol.cyclicEnabled.load());

    rig.protocol.EnableMotors(false);
    waitFrames(5);
    EXPECT_EQ(commands().front(), (std::pair<int, std::vector<int>>{16, {0x0A}}));

    // Indexes count records and not robot joints: 2 is the tool 0x60 and 3 the external axis 0x70.
    // Each of these single-module commands is sent twice.
    rig.protocol.SetToZeroPos(2);
    waitFrames(2);
    EXPECT_EQ(commands(), (std::vector<std::pair<int, std::vector<int>>>{{0x60, {8, 0x7D, 0}}, {0x60, {8, 0x7D, 0}}}));

    rig.protocol.RestartMotorController(3);
    waitFrames(2);
    EXPECT_EQ(commands(), (std::vector<std::pair<int, std::vector<int>>>{{0x70, {0xCF}}, {0x70, {0xCF}}}));

    const auto slept = rig.clock.TotalSlept();
    rig.protocol.AlignMotors();
    waitFrames(4);
    const auto align = commands();
    // Only the two robot joints are aligned, each with two frames; tool, external axis and DIO
    // module get none. The 2010 ms per joint pass on the test clock.
    ASSERT_EQ(align.size(), 4u);
    EXPECT_EQ(align[0], (std::pair<int, std::vector<int>>{16, {0x0C, 0x3C, 0x96, 0x64, 0x32}}));
    EXPECT_EQ(align[3].first, 32);
    EXPECT_EQ(rig.clock.TotalSlept() - slept, 2 * 2010ms);

    // An index from outside the records does nothing at all.
    rig.protocol.ReferenceSingleJoint(-1);
    rig.protocol.ReferenceSingleJoint(5);
    rig.protocol.ReferenceSingleJoint(16);
    // Index 4 does have a record, that of the DIO module, and still neither command is sent. The
    // list below shows it: it holds nothing but the two reference frames for joint 1.
    rig.protocol.SetToZeroPos(4);
    rig.protocol.RestartMotorController(4);
    rig.protocol.ReferenceSingleJoint(1);
    waitFrames(2);
    EXPECT_EQ(commands(), (std::vector<std::pair<int, std::vector<int>>>{{32, {0x0B}}, {32, {0x0B}}}));
    EXPECT_TRUE(rig.protocol.IsReferencing());
}

TEST(ZelCanV2Commands, ReferencingEndsWhenTheModuleReportsIt)
{
    Rig rig({{16, ""}, {32, ""}});
    rig.Connect();
    DataTypes::RobotState state;
    for (int k = 0; k < 10; ++k)
        rig.Cycle(state);
    EXPECT_FALSE(rig.protocol.allReferenced.load());
    TestSupport::LogCapture capture;
    rig.protocol.ReferenceSingleJoint(0);
    rig.protocol.ReferenceSingleJoint(1);
    EXPECT_TRUE(rig.protocol.IsReferencing());
    // Joint 1 is commanded last, so once both of its frames have arrived joint 0 has its own too.
    // Advancing the clock earlier could start a reference run only after the jump.
    ASSERT_TRUE(WaitUntil([&] { return rig.sim.joints[1]->Commands().size() >= 2; }));
    // The simulated reference run ends by the test clock, so the time has to be moved for it to
    // finish.
    rig.clock.AdvanceMs(250);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim.joints[0]->Referenced() && rig.sim.joints[1]->Referenced(); }));
    for (int k = 0; k < 10; ++k)
        rig.Cycle(state);
    EXPECT_FALSE(rig.protocol.IsReferencing());
    EXPECT_TRUE(rig.protocol.allReferenced.load());
    bool referenced[16] = {};
    int all = 0;
    rig.protocol.GetReferenceStatus(referenced, &all);
    EXPECT_TRUE(referenced[0] && referenced[1]);
    EXPECT_EQ(all, 1);
    // The cycles go on after both joints are referenced, but the line belongs to the change and
    // appears once.
    EXPECT_EQ(capture.Count("ZELVCAN2 protocol: robot is referenced now"), 1);
}

TEST(ZelCanV2Commands, RestartedModulesGoSilentAndComeBackDisabled)
{
    Rig rig({{16, ""}});
    // Silent for longer than a reply may be old, all on the test's clock: the protocol sees the
    // module dead whatever the machine's load, and the module never answers before that cycle.
    rig.sim.joints[0]->SetRestartSilence(std::chrono::milliseconds(3000));
    rig.Connect();
    rig.EnableAll();
    DataTypes::RobotState state;
    rig.Cycle(state);
    rig.Cycle(state);
    EXPECT_EQ(rig.protocol.joints[0].errorCode.load(), 0);
    rig.protocol.RestartModules();
    // The request goes out twice; the second must have reached the module (silent by then)
    // before the clock moves past the silence, or it would restart the module once more.
    ASSERT_TRUE(WaitUntil([&] { return rig.sim.joints[0]->RestartRequestCount() >= 2; }));
    EXPECT_EQ(rig.sim.joints[0]->RestartCount(), 1);
    // 2001 ms exceeds the 2000 ms after which a module counts as dead, while the module's silence
    // of 3000 ms still lasts. The next 1000 ms bring the total to 3001 ms, so it answers again,
    // now with its motor disabled.
    rig.clock.AdvanceMs(2001);
    rig.protocol.SetJoints(state);
    EXPECT_EQ(rig.protocol.joints[0].errorCode.load(), HardwareProtocolZELCANV2::ErrModuleDead);
    rig.clock.AdvanceMs(1000);
    ASSERT_TRUE(WaitUntil([&] { return !rig.sim.joints[0]->Enabled(); }));
    // The first cycle makes the module reply again, the second reads that reply and replaces the
    // dead code.
    rig.Cycle(state);
    rig.Cycle(state);
    EXPECT_EQ(rig.protocol.joints[0].errorCode.load(), HardwareProtocolZELCANV2::ErrMotorNotEnabled);
}

// ---- shutdown request ----

class ZelCanV2Shutdown : public ::testing::Test {
protected:
    void SeeFrame(std::uint8_t stage)
    {
        ASSERT_TRUE(WaitUntil([&] {
            const CANFrameRecord r = rig.protocol.can.GetLastRecord(255);
            // The length rules out a record that has not received a frame yet. The wait is needed
            // because SetJoints judges the request by what the table holds at that moment.
            return r.length > 0 && r.data[1] == stage;
        }));
    }
    Rig rig{{{16, ""}}};
    PowerOffRecorder powerOff;
    // Created after the rig, so the lines logged while the robot file is read are not in it.
    TestSupport::LogCapture capture;
    DataTypes::RobotState state;
};

TEST_F(ZelCanV2Shutdown, TwoStagesPowerTheSystemOff)
{
    rig.Connect();
    rig.sim.supply->SendShutdownRequest(1);
    SeeFrame(0x0C);
    rig.Cycle(state);
    EXPECT_EQ(rig.protocol.shutdownStage.load(), 13);
    EXPECT_TRUE(capture.ContainsPart("ProtocolZELCANV2: Shutdown request stage 1 "));
    EXPECT_TRUE(powerOff.calls.empty());
    rig.sim.supply->SendShutdownRequest(2);
    SeeFrame(0x29);
    rig.Cycle(state);
    // The recorded true is the writeProject argument: exactly one call, and only after stage 2 has
    // followed stage 1. The stage returns to 0, so the request is finished.
    EXPECT_EQ(powerOff.calls, std::vector<bool>{true});
    EXPECT_EQ(rig.protocol.shutdownStage.load(), 0);
    EXPECT_TRUE(capture.ContainsPart("ProtocolZELCANV2: Shutdown request stage 2 final"));
}

TEST_F(ZelCanV2Shutdown, StageTwoAloneOrTooLateIsOutOfSequence)
{
    rig.Connect();
    rig.sim.supply->SendShutdownRequest(2);
    SeeFrame(0x29);
    rig.Cycle(state);
    EXPECT_EQ(capture.Count("ProtocolZELCANV2: Shutdown request - error in sequence"), 1);

    rig.sim.supply->SendShutdownRequest(1);
    SeeFrame(0x0C);
    rig.Cycle(state);
    // The 60 ms keep the cycles below from seeing the same stage 1 frame as a fresh request. The
    // stage then lapses during them, and stage 2 is out of sequence just as it was without any
    // stage 1.
    rig.clock.AdvanceMs(60); // the stage-1 frame is stale from now on
    for (int k = 0; k < 100; ++k)
        rig.protocol.SetJoints(state);
    rig.sim.supply->SendShutdownRequest(2);
    SeeFrame(0x29);
    rig.Cycle(state);
    EXPECT_EQ(capture.Count("ProtocolZELCANV2: Shutdown request - error in sequence"), 2);
    EXPECT_TRUE(powerOff.calls.empty());
}

TEST_F(ZelCanV2Shutdown, StaleOrMalformedFramesAreIgnored)
{
    rig.Connect();
    // Differs from a valid stage 1 request only in its last byte, 0x70 in place of 0x71, and must
    // leave the stage at 0.
    rig.sim.supply->SendShutdownFrame(0x01, 0x0C, 0x70);
    SeeFrame(0x0C);
    rig.Cycle(state);
    EXPECT_EQ(rig.protocol.shutdownStage.load(), 0);
    rig.sim.supply->SendShutdownRequest(1);
    // SeeFrame would return at once here, because the malformed frame already in the table has the
    // same second byte. The third byte tells the two apart.
    ASSERT_TRUE(WaitUntil([&] { return rig.protocol.can.GetLastRecord(255).data[2] == 0x71; }));
    rig.clock.AdvanceMs(51);
    rig.Cycle(state);
    EXPECT_EQ(rig.protocol.shutdownStage.load(), 0);
}

// ---- faults ----

TEST(ZelCanV2Faults, SilentModuleIsDeadAfterTwoSeconds)
{
    Rig rig({{16, ""}, {32, ""}});
    rig.Connect();
    rig.EnableAll();
    DataTypes::RobotState state;
    state.jointSetpoints[1] = 4.0f;
    rig.Cycle(state);
    rig.Cycle(state);
    rig.sim.joints[1]->GoSilent(true);
    state.jointSetpoints[1] = 8.0f;
    // The limit is tested from both sides: at 1999.9 ms the last reply still counts, and 0.1 ms
    // later, at exactly 2000 ms, the module is dead.
    rig.clock.Advance(std::chrono::microseconds(1999900));
    rig.protocol.SetJoints(state); // module 1's last reply is 1999.9 ms old
    EXPECT_EQ(rig.protocol.joints[1].errorCode.load(), 0);
    rig.clock.Advance(100us);
    rig.protocol.SetJoints(state);
    EXPECT_EQ(rig.protocol.joints[1].errorCode.load(), HardwareProtocolZELCANV2::ErrModuleDead);
    EXPECT_EQ(rig.protocol.joints[1].motorEnabled.load(), 0);
    DataTypes::RobotState measured;
    rig.protocol.GetJoints(&measured);
    // The dead module keeps its last reported position of 4 degrees; the set-point of 8 sent since
    // then does not appear as measured.
    EXPECT_NEAR(measured.jointPositions[1], 4.0f, 1.0 / 190.0);
    std::string status;
    std::string code;
    for (int k = 0; k < 3; ++k)
        rig.protocol.GetError(status, code);
    EXPECT_EQ(status, "Status:  - module dead");
    EXPECT_EQ(code, "_DEAD");
}

TEST(ZelCanV2Faults, AllModulesSilentForMoreThan100CyclesDisconnects)
{
    Rig rig({{16, ""}, {32, ""}});
    rig.Connect();
    for (auto* m : rig.sim.joints)
        m->GoSilent(true);
    // More than 2000 ms, so from the first cycle on every module counts as dead. 100 such cycles
    // keep the connection and the one after them drops it.
    rig.clock.AdvanceMs(2100);
    DataTypes::RobotState state;
    for (int k = 0; k < 100; ++k)
        rig.protocol.SetJoints(state);
    EXPECT_TRUE(rig.protocol.GetConnectionStatus());
    rig.protocol.SetJoints(state);
    EXPECT_FALSE(rig.protocol.GetConnectionStatus());
    EXPECT_FALSE(rig.protocol.can.IsConnected());
    std::string status;
    std::string code;
    // One call is enough: a lost connection is reported at once and not held back until the third
    // call as module errors are.
    rig.protocol.GetError(status, code);
    EXPECT_EQ(code, "NotConnected");
    EXPECT_EQ(status, "Status: not connected");
}

TEST(ZelCanV2Faults, ForeignPositionCommandStopsTheController)
{
    Rig rig({{16, ""}, {32, ""}});
    rig.Connect();
    TestSupport::LogCapture capture;
    rig.sim.joints[1]->SendForeignPositionFrame(1000);
    // No cycle is run in this test, so the foreign command has to be found by the receive hook
    // itself. The reason is read as soon as the mode changes, so the test relies on the reason
    // being stored before the mode.
    ASSERT_TRUE(WaitUntil([&] { return ProcessHealth::instance().get_opMode() == opModeSeriousFailure; }));
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "79 alien CAN msg");
    EXPECT_TRUE(capture.Contains("ERROR - alien position command detected - ABORT!"));
}

TEST(ZelCanV2Faults, EachProtocolChecksTheFramesOfItsOwnBus)
{
    // Two robots on two buses; the later one must not take over the first one's receive hook.
    Rig first({{16, ""}, {32, ""}});
    first.Connect();
    // Built while the first protocol is already connected, because its constructor and Init
    // install a hook of their own. It also sets the mode back to normal, so the failure awaited
    // below comes from the frame sent after it.
    Rig second({{48, ""}});
    second.Connect();
    TestSupport::LogCapture capture;
    first.sim.joints[1]->SendForeignPositionFrame(1000);
    ASSERT_TRUE(WaitUntil([&] { return ProcessHealth::instance().get_opMode() == opModeSeriousFailure; }));
    EXPECT_TRUE(capture.Contains("ERROR - alien position command detected - ABORT!"));
}

// A differential wrist: the held value of a silent wrist module is not converted twice.
class WristKinematic : public TestSupport::TestKinematic {
public:
    void AdaptJointsToMotors(float* v) override
    {
        const float a = v[4];
        const float b = v[5];
        v[4] = a - b;
        v[5] = a + b;
    }
    // Exact inverse of the conversion above: joints 10 and 4 become motors 6 and 14, and (6 + 14)
    // / 2 = 10 and (14 - 6) / 2 = 4 lead back.
    void AdaptMotorsToJoints(float* v) override
    {
        const float m = v[4];
        const float n = v[5];
        v[4] = (m + n) / 2.0f;
        v[5] = (n - m) / 2.0f;
    }
};

TEST(ZelCanV2Faults, SilentWristModuleKeepsItsPositionThroughTheMotorConversion)
{
    WristKinematic wrist;
    Rig rig(sixJoints());
    rig.protocol.kinematic = &wrist;
    rig.Connect();
    DataTypes::RobotState state;
    state.jointSetpoints[4] = 10.0f;
    state.jointSetpoints[5] = 4.0f;
    rig.Cycle(state);
    // The modules receive motor values: 10 - 4 = 6 and 10 + 4 = 14 degrees, each times 190.
    EXPECT_EQ(rig.sim.joints[4]->RawPosition(), 6 * 190);
    EXPECT_EQ(rig.sim.joints[5]->RawPosition(), 14 * 190);
    rig.Cycle(state);
    rig.sim.joints[4]->GoSilent(true);
    rig.clock.AdvanceMs(2100);
    // SetJoints alone, since Cycle would wait in vain for the silent module. Several cycles are
    // run because an error from converting the held value again would show from one to the next: a
    // joint value of 10 taken for the motor value 6 would give (10 + 14) / 2 = 12.
    for (int k = 0; k < 5; ++k)
        rig.protocol.SetJoints(state);
    DataTypes::RobotState measured;
    rig.protocol.GetJoints(&measured);
    EXPECT_NEAR(measured.jointPositions[4], 10.0f, 0.01);
    EXPECT_NEAR(measured.jointPositions[5], 4.0f, 0.01);
}

} // namespace
