// The first-generation joint-module protocol: its bus section, set-points as frames, replies into the records, commands.
#include "hardware/HardwareProtocolZELCAN.h"
#include "sim/VirtualCanPeer.h"
#include "tests/hardware/ZelcanTestKit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ZelcanTest::Bus;
using ZelcanTest::BusFile;
using ZelcanTest::Bytes;
using ZelcanTest::WithoutLogLines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---------------------------------------------------------------- the bus section

struct GoodFile {
    const char* name;
    BusFile file;
    float gapMs;
    // This vector and the four after it run parallel: entry i of each belongs to joint i. The size
    // of ids alone gives the expected number of joints and bounds the loop, so a shorter neighbour
    // would be read past its end.
    std::vector<int> ids;
    std::vector<float> scales;
    std::vector<float> zeros;
    std::vector<float> currentScales;
    std::vector<float> currentZeros;
    // Compared as a whole and in order, so an empty list demands that no error line is logged at
    // all.
    std::vector<std::string> errorLines;
};

// GoogleTest picks this overload by argument type when it prints a parameter; without it a failing
// case would be shown as a dump of the object's bytes.
void PrintTo(const GoodFile& c, std::ostream* os) { *os << c.name; }

// NrOfJoints is derived from the number of attribute strings, so the section built here agrees
// with itself. Cases that need a wrong count write their XML by hand through WithBus.
BusFile WithJoints(std::vector<std::string> joints, const std::string& busAttributes = "Protocol=\"ZELCAN\" GapMS=\"0.5\"")
{
    BusFile f;
    f.busAttributes = busAttributes;
    // The size has to be taken before the next line moves the vector away; in the other order the
    // count could come out as 0.
    f.jointsElement = "<Joints NrOfJoints=\"" + std::to_string(joints.size()) + "\"/>";
    f.joints = std::move(joints);
    return f;
}

std::vector<GoodFile> GoodFiles()
{
    std::vector<std::string> nine;
    // Gives IDs 100 to 108. Nine joints is the largest number that loads; the TenJoints case below
    // shows ten ending the process.
    for (int i = 0; i < 9; ++i)
        nine.push_back("ID=\"" + std::to_string(100 + i) + "\" GearScale=\"-2.5\" GearZero=\"7\" CurrentScale=\"1\" "
                       "CurrentZero=\"0\"");
    // CurrentDefaults covers both ways to lose a current attribute: absent, or text that is no
    // number. Either gives scale 1 and zero 30, costs one error line per attribute and lets
    // loading go on, so two joints without usable values log four lines. In ThreeJoints, 254 is
    // the highest identifier that loads, since 255 is refused further down.
    return {
        {"ThreeJoints", WithJoints({"ID=\"16\" GearScale=\"190\" GearZero=\"32000\" CurrentScale=\"0.25\" CurrentZero=\"-3\"",
                                    "ID=\"32\" GearScale=\"50.5\" GearZero=\"100\" CurrentScale=\"2\" CurrentZero=\"1\"",
                                    "ID=\"254\" GearScale=\"1\" GearZero=\"0\" CurrentScale=\"1\" CurrentZero=\"0\""}),
         0.5f, {16, 32, 254}, {190.0f, 50.5f, 1.0f}, {32000.0f, 100.0f, 0.0f}, {0.25f, 2.0f, 1.0f}, {-3.0f, 1.0f, 0.0f}, {}},
        {"CurrentDefaults", WithJoints({"ID=\"0\" GearScale=\"10\" GearZero=\"5\"", "ID=\"7\" GearScale=\"20\" GearZero=\"6\" CurrentScale=\"x\""}),
         0.5f, {0, 7}, {10.0f, 20.0f}, {5.0f, 6.0f}, {1.0f, 1.0f}, {30.0f, 30.0f},
         {"ProtocolZELCANV2: joint CurrentScale not found!", "ProtocolZELCANV2: joint CurrentZero not found!",
          "ProtocolZELCANV2: joint CurrentScale not found!", "ProtocolZELCANV2: joint CurrentZero not found!"}},
        {"NoJoints", WithJoints({}), 0.5f, {}, {}, {}, {}, {}, {}},
        {"NineJoints", WithJoints(nine, "GapMS=\"-0.5\""), -0.5f, {100, 101, 102, 103, 104, 105, 106, 107, 108},
         std::vector<float>(9, -2.5f), std::vector<float>(9, 7.0f), std::vector<float>(9, 1.0f),
         std::vector<float>(9, 0.0f), {}},
    };
}

class ZelcanConfigTest : public ::testing::TestWithParam<GoodFile> {};

TEST_P(ZelcanConfigTest, ReadsEveryJointOfTheBusSection)
{
    // Has to exist before the Bus, because the robot file is read while the Bus is constructed and
    // its error lines would otherwise be missed.
    TestSupport::LogCapture log;
    Bus bus(GetParam().file);
    HardwareProtocolZELCAN& p = bus.protocol;
    const GoodFile& c = GetParam();
    // Fatal on purpose: with a wrong count the loop would compare records that the file never
    // filled.
    ASSERT_EQ(p.nrOfRobotJoints.load(), static_cast<int>(c.ids.size()));
    EXPECT_EQ(p.nrOfModules.load(), static_cast<int>(c.ids.size()));
    EXPECT_FLOAT_EQ(p.gapMs.load(), c.gapMs);
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.joints[i].canId.load(), c.ids[i]);
        EXPECT_FLOAT_EQ(p.joints[i].gearScale.load(), c.scales[i]);
        EXPECT_FLOAT_EQ(p.joints[i].gearZero.load(), c.zeros[i]);
        EXPECT_FLOAT_EQ(p.joints[i].currentScale.load(), c.currentScales[i]);
        EXPECT_FLOAT_EQ(p.joints[i].currentZero.load(), c.currentZeros[i]);
        // No cycle has run yet, so each configured record still carries the bus-dead code that
        // loading leaves in it. The first cycle replaces it by a reply's error byte, or by the CAN
        // error if the module has not been heard.
        EXPECT_EQ(p.joints[i].errorCode.load(), HardwareProtocolZELCAN::ErrBusDead);
    }
    EXPECT_EQ(log.ErrorTexts(), c.errorLines);
    EXPECT_FALSE(p.referencingMandatory.load()) << "these modules cannot reference";
    EXPECT_FALSE(p.cyclicEnabled.load());
}

// The generator turns the case's name into part of the test name, which GoogleTest requires to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, ZelcanConfigTest, ::testing::ValuesIn(GoodFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZelcanConfigLogTest, LogsTheGapAndEachJoint)
{
    TestSupport::LogCapture log;
    Bus bus(WithJoints({"ID=\"16\" GearScale=\"190\" GearZero=\"32000\" CurrentScale=\"1\" CurrentZero=\"0\""}));
    EXPECT_TRUE(log.Contains("ProtocolZELCAN: GapMS: 0.5"));
    EXPECT_TRUE(log.Contains("Protocol ZELCAN: 1 joints:"));
    EXPECT_TRUE(log.Contains("   Joint 0: CAN ID 16 - GearScale 190.000 - GearZero 32000.000"));
}

TEST(ZelcanConfigLogTest, TheDefaultsOfTheConstructorAndOfInitBeforeTheFile)
{
    // Init is not called on this object, so the checks up to the module identifiers see what the
    // constructor alone sets.
    HardwareProtocolZELCAN fresh(nullptr);
    EXPECT_EQ(fresh.nrOfRobotJoints.load(), 3);
    EXPECT_FALSE(fresh.referencingMandatory.load());
    EXPECT_FALSE(fresh.GetConnectionStatus());
    // Non-zero start values prove that the call writes its outputs. The three are unsigned, so a
    // sum of 0 means that each one is 0.
    unsigned char a = 1, b = 2, c = 3;
    fresh.GetDIOModuleIDs(a, b, c);
    EXPECT_EQ(a + b + c, 0);
    // The fourth record keeps Init's default identifier when the file names three joints.
    Bus bus;
    EXPECT_EQ(bus.protocol.joints[3].canId.load(), 8);
    EXPECT_FLOAT_EQ(bus.protocol.joints[3].gearScale.load(), 190.0f);
}

// ---------------------------------------------------------------- broken bus sections end the process

struct BrokenFile {
    const char* name;
    std::string text; // whole file; empty: no file at all
    // Looked for as a part of what the child process writes to standard error, so the message may
    // stand inside a longer log line.
    const char* error;
};

void PrintTo(const BrokenFile& c, std::ostream* os) { *os << c.name; }

std::string WithBus(const std::string& busAttributes, const std::string& inside)
{
    return "<Robot><BusConfiguration " + busAttributes + ">" + inside + "</BusConfiguration></Robot>";
}

// The current attributes are left out because they have defaults and do not end the process. A
// case built on this joint therefore fails for its own fault and not for the joint.
const std::string goodJoint0 = "<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"32000\"/>";

// Each section is valid up to its one fault, so the expected message can only come from that
// fault. Values that cannot be used, such as a gap of nan or an ID of -1, are reported with the
// same text as a missing attribute.
std::vector<BrokenFile> BrokenFiles()
{
    const std::string gap = "GapMS=\"1\"";
    const std::string one = "<Joints NrOfJoints=\"1\"/>";
    // GapsFillTheCycle names three joints but defines only Joint0. It still expects the message
    // about the gap, so that check has to come before the joint elements are read; otherwise the
    // missing Joint1 would be reported first. The sum is 3 * 4 ms = 12 ms against a cycle of 10
    // ms.
    return {
        {"NoFile", "", "ProtocolZELCAN: could not read ini correctly: "},
        {"NotXml", "<Robot><BusConfiguration>", "ProtocolZELCAN: could not read ini correctly: "},
        {"NoRobot", "<Other/>", "ProtocolZELCAN: line Robot not found in project file!"},
        {"NoBusConfiguration", "<Robot><Kinematic/></Robot>", "ProtocolZELCAN: line BusConfiguration not found in project file!"},
        {"NoGap", WithBus("", one + goodJoint0), "ProtocolZELCAN: attribute GapMS not found in line BusConfiguration of project file!"},
        {"GapMinusOne", WithBus("GapMS=\"-1\"", one + goodJoint0), "ProtocolZELCAN: attribute GapMS not found in line BusConfiguration of project file!"},
        {"GapNotANumber", WithBus("GapMS=\"nan\"", one + goodJoint0), "ProtocolZELCAN: attribute GapMS not found in line BusConfiguration of project file!"},
        {"GapBeyondAnyBus", WithBus("GapMS=\"1e9\"", one + goodJoint0), "ProtocolZELCAN: attribute GapMS not found in line BusConfiguration of project file!"},
        {"NoJoints", WithBus(gap, goodJoint0), "ProtocolZELCAN: line Joints not found in project file!"},
        {"NoNrOfJoints", WithBus(gap, "<Joints/>" + goodJoint0), "ProtocolZELCAN: attribute NrOfJoints not found in line Joints of project file!"},
        {"NrOfJointsMinusOne", WithBus(gap, "<Joints NrOfJoints=\"-1\"/>"), "ProtocolZELCAN: attribute NrOfJoints not found in line Joints of project file!"},
        {"TenJoints", WithBus(gap, "<Joints NrOfJoints=\"10\"/>" + goodJoint0), "ProtocolZELCAN: attribute NrOfJoints in line Joints of project file is above 9!"},
        {"ThirdJointMissing", WithBus(gap, "<Joints NrOfJoints=\"3\"/>" + goodJoint0 + "<Joint1 ID=\"32\" GearScale=\"1\" GearZero=\"0\"/>"), "ProtocolZELCAN: joint definition not found!"},
        {"NoId", WithBus(gap, one + "<Joint0 GearScale=\"190\" GearZero=\"32000\"/>"), "ProtocolZELCAN: joint ID not found!"},
        {"NegativeId", WithBus(gap, one + "<Joint0 ID=\"-1\" GearScale=\"190\" GearZero=\"32000\"/>"), "ProtocolZELCAN: joint ID not found!"},
        {"IdAbove254", WithBus(gap, one + "<Joint0 ID=\"255\" GearScale=\"190\" GearZero=\"32000\"/>"), "ProtocolZELCAN: joint ID above 254!"},
        {"NoGearScale", WithBus(gap, one + "<Joint0 ID=\"16\" GearZero=\"32000\"/>"), "ProtocolZELCAN: joint GearScale not found!"},
        {"GearScaleText", WithBus(gap, one + "<Joint0 ID=\"16\" GearScale=\"x\" GearZero=\"32000\"/>"), "ProtocolZELCAN: joint GearScale not found!"},
        {"GearScaleZero", WithBus(gap, one + "<Joint0 ID=\"16\" GearScale=\"0\" GearZero=\"32000\"/>"), "ProtocolZELCAN: joint GearScale not found!"},
        {"GearScaleInfinite", WithBus(gap, one + "<Joint0 ID=\"16\" GearScale=\"inf\" GearZero=\"32000\"/>"), "ProtocolZELCAN: joint GearScale not found!"},
        {"NoGearZero", WithBus(gap, one + "<Joint0 ID=\"16\" GearScale=\"190\"/>"), "ProtocolZELCAN: joint GearZero not found!"},
        // A zero outside the module's 16 bits puts every set-point at one end of its range.
        {"GearZeroBeyondTheRange", WithBus(gap, one + "<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"1e30\"/>"),
         "ProtocolZELCAN: joint GearZero outside the module's range 0..65535!"},
        {"GearZeroNegative", WithBus(gap, one + "<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"-1\"/>"),
         "ProtocolZELCAN: joint GearZero outside the module's range 0..65535!"},
        // Three pauses of 4 ms leave nothing of a 10 ms cycle.
        {"GapsFillTheCycle", WithBus("CycleTimeMS=\"10\" GapMS=\"4\"", "<Joints NrOfJoints=\"3\"/>" + goodJoint0),
         "ProtocolZELCAN: attribute GapMS in line BusConfiguration of project file leaves no time in CycleTimeMS!"},
    };
}

class ZelcanConfigDeathTest : public ::testing::TestWithParam<BrokenFile> {};

TEST_P(ZelcanConfigDeathTest, LogsTheErrorAndEndsWithStatus46)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // In the threadsafe style the child process runs this test again from its first line up to the
    // death statement, so folder, file and protocol are made once more there.
    TestSupport::ScratchDataRoot root;
    // For the case without a file the path lies in the fresh scratch folder, where nothing has
    // been written, so opening it must fail.
    const std::string path = GetParam().text.empty() ? root.Root() + "Data/Robots/absent.xml"
                                                     : root.Write("Data/Robots/r.xml", GetParam().text);
    HardwareProtocolZELCAN protocol(nullptr);
    // Has to stand before EXPECT_EXIT, because the child is started there. The child leaves
    // through an exit and does not run the destructors of its local objects.
    const TestSupport::ScopedTemporaryFolder childFolders(root.Path());
    // Init runs in the child only. The parent compares the exit status and searches the child's
    // standard error, so a process that ends with the right status but without the message still
    // fails.
    EXPECT_EXIT(protocol.Init("robot", "t", path), ::testing::ExitedWithCode(HardwareProtocolZELCAN::exitStatus),
                HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Files, ZelcanConfigDeathTest, ::testing::ValuesIn(BrokenFiles()),
                         [](const auto& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------- set-points as frames

struct SetPointCase {
    const char* name;
    float setPoint;
    // Scale and zero are text because they are pasted into the robot file as they stand, which
    // sends them through the real parser.
    const char* gearScale;
    const char* gearZero;
    int high; // bytes 2 and 3 of the frame
    int low;
};

void PrintTo(const SetPointCase& c, std::ostream* os) { *os << c.name; }

class ZelcanSetPointTest : public ::testing::TestWithParam<SetPointCase> {};

TEST_P(ZelcanSetPointTest, IsSentAsTheModulePositionInTwoBytes)
{
    const SetPointCase& c = GetParam();
    Bus bus(WithJoints({std::string("ID=\"16\" GearScale=\"") + c.gearScale + "\" GearZero=\"" + c.gearZero +
                        "\" CurrentScale=\"1\" CurrentZero=\"0\""}, "GapMS=\"0\""));
    ASSERT_TRUE(bus.Connect());
    bus.state.jointSetpoints[0] = c.setPoint;
    bus.protocol.SetJoints(bus.state);
    const auto frames = bus.FramesTo({16}, 1);
    ASSERT_EQ(frames.size(), 1u);
    // The two zeros at the end are the frame counter, still 0 in the first frame after connecting,
    // and the output bits, none of which is set.
    EXPECT_THAT(Bytes(frames[0]), ElementsAre(0x04, 0x80, c.high, c.low, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Values, ZelcanSetPointTest,
    ::testing::Values(SetPointCase{"TenDegrees", 10.0f, "190", "32000", 0x84, 0x6C},
                      SetPointCase{"TenDegreesWithoutZero", 10.0f, "190", "0", 0x07, 0x6C},
                      SetPointCase{"Zero", 0.0f, "190", "32000", 0x7D, 0x00},
                      SetPointCase{"Truncated", 0.999f, "1", "100", 0x00, 0x64},
                      SetPointCase{"NegativeScale", 10.0f, "-190", "32000", 0x75, 0x94},
                      // Beyond the 16 bits the module would read a position far away: held at the end.
                      SetPointCase{"BelowTheRange", -200.0f, "190", "32000", 0x00, 0x00},
                      SetPointCase{"AboveTheRange", 200.0f, "190", "32000", 0xFF, 0xFF},
                      SetPointCase{"LastInRange", 65535.0f, "1", "0", 0xFF, 0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

// The counter moves with each frame, not with each cycle. 34 cycles of three modules give 102
// frames, just enough to pass the wrap: frame 99 carries 99 and frame 100, which goes to module 32
// in the middle of a cycle, carries 0 again.
TEST(ZelcanCyclicTest, TheFrameCounterRunsAcrossModulesAndCyclesModulo100)
{
    Bus bus;
    ASSERT_TRUE(bus.Connect());
    for (int cycle = 0; cycle < 34; ++cycle)
        bus.protocol.SetJoints(bus.state);
    const auto frames = bus.FramesTo({16, 32, 48}, 102);
    ASSERT_EQ(frames.size(), 102u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].id, std::vector<unsigned>({16, 32, 48})[i % 3]) << "modules in record order";
        EXPECT_EQ(frames[i].length, 6);
        EXPECT_EQ(frames[i].data[4], i % 100);
    }
}

// Converting NaN to an integer is undefined in C++, so the value must be stopped before the
// conversion. The second frame repeats 33900 = 0x846C from the first cycle, and the record's
// set-point stays at 10.
TEST(ZelcanCyclicTest, ANonFiniteSetPointKeepsTheLastOneSent)
{
    Bus bus;
    ASSERT_TRUE(bus.Connect());
    bus.state.jointSetpoints[1] = 10.0f;
    bus.protocol.SetJoints(bus.state);
    bus.state.jointSetpoints[1] = std::numeric_limits<float>::quiet_NaN();
    bus.protocol.SetJoints(bus.state);
    const auto frames = bus.FramesTo({32}, 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].data[2], 0x84);
    EXPECT_EQ(frames[1].data[3], 0x6C);
    EXPECT_FLOAT_EQ(bus.protocol.joints[1].setPoint.load(), 10.0f);
}

// Three modules give three pauses of 2.5 ms, so the last frame of a cycle is followed by a pause
// as well. The pauses are read from the test clock and not measured.
TEST(ZelcanCyclicTest, PausesTheGapAfterEachFrameOnTheClock)
{
    BusFile file;
    file.busAttributes = "GapMS=\"2.5\"";
    Bus bus(file);
    ASSERT_TRUE(bus.Connect());
    bus.protocol.SetJoints(bus.state);
    EXPECT_THAT(bus.clock.Sleeps(), ElementsAre(2500us, 2500us, 2500us));
}

// Of the three SetJoints calls only the last may send. Its first frame carrying 0 shows that the
// two calls before it left the counter alone as well as the bus.
TEST(ZelcanCyclicTest, NothingIsSentBeforeConnectingNorWhileCyclicTrafficIsHeldBack)
{
    Bus bus;
    bus.protocol.SetJoints(bus.state);
    ASSERT_TRUE(bus.Connect());
    bus.protocol.cyclicEnabled = false;
    bus.protocol.SetJoints(bus.state);
    bus.protocol.cyclicEnabled = true;
    bus.protocol.SetJoints(bus.state);
    const auto frames = bus.FramesTo({16, 32, 48}, 3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data[4], 0) << "the counter did not move before";
}

// Channel n is bit n of the output byte: channels 2 and 3 give 0x04 + 0x08 = 0x0C, and clearing
// channel 3 leaves 0x04. Had the call before connecting counted, channel 1 would add 0x02; had
// channel 5 been taken, module 0 would show 0x20.
TEST(ZelcanCyclicTest, OutputsGoOutWithTheNextFrameOfTheirModule)
{
    Bus bus;
    bus.protocol.SetIO(1, 1, true); // not connected: no change
    ASSERT_TRUE(bus.Connect());
    bus.protocol.SetIO(0, 5, true);  // channels 0..3 only
    bus.protocol.SetIO(9, 0, true);  // modules 0..8 only
    bus.protocol.SetIO(-1, 0, true);
    bus.protocol.SetIO(1, 2, true);
    bus.protocol.SetIO(1, 3, true);
    bus.protocol.SetJoints(bus.state);
    bus.protocol.SetIO(1, 3, false);
    bus.protocol.SetJoints(bus.state);
    const auto frames = bus.FramesTo({16, 32, 48}, 6);
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0].data[5], 0x00);
    EXPECT_EQ(frames[1].data[5], 0x0C);
    EXPECT_EQ(frames[2].data[5], 0x00);
    EXPECT_EQ(frames[4].data[5], 0x04);
}

// ---------------------------------------------------------------- replies into the records

class ZelcanReplyTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with a bus that is not connected.
    void SetUp() override { ASSERT_TRUE(bus.Connect()); }

    // A reply from module i as a module sends it; read by the next cycle.
    void Answer(int i, std::initializer_list<std::uint8_t> bytes)
    {
        // A module answers on its own identifier plus one, so module 16 replies on 17.
        const int id = bus.protocol.joints[i].canId.load() + 1;
        module.Send(id, bytes);
        // SetJoints works on the newest frame in the receive table. Without this wait the next
        // cycle could run before the reply has arrived. A failure here leaves only Answer, not the
        // test that called it.
        ASSERT_TRUE(bus.TableHolds(id, std::vector<int>(bytes.begin(), bytes.end())));
    }

    Bus bus;
    // Declared after bus because it is initialised from the bus's hub; being destroyed first, it
    // also leaves while that hub still exists.
    Sim::VirtualCanPeer module{bus.hub.Endpoint()};
    std::string status;
    std::string shortCode;
};

// Byte 0 holds the error bits, byte 1 the velocity offset by 127, so 0x80 is 1 and 0x7E is -1.
// Bytes 2 and 3 hold the position: (0x846C - 32000) / 190 = 10. Byte 4 is the current, zero +
// scale * raw, here 2 + 0.5 * 16 = 10, and byte 7 the digital inputs.
TEST_F(ZelcanReplyTest, AHealthyReplyFillsTheRecord)
{
    Answer(0, {0x00, 0x7F, 0x7D, 0x00, 0x10, 0, 0, 0x05});
    Answer(1, {0x00, 0x80, 0x84, 0x6C, 0x00, 0, 0, 0xFF});
    Answer(2, {0x00, 0x7E, 0x75, 0x94, 0xFF, 0, 0, 0x00});
    // Replies reach the records only in SetJoints, so one cycle has to run before the records are
    // checked.
    bus.protocol.SetJoints(bus.state);
    const jointData* j = bus.protocol.joints;
    EXPECT_EQ(j[0].errorCode.load(), 0);
    EXPECT_FLOAT_EQ(j[0].velocity.load(), 0.0f);
    EXPECT_FLOAT_EQ(j[0].position.load(), 0.0f);
    EXPECT_FLOAT_EQ(j[0].current.load(), 2.0f + 0.5f * 16);
    EXPECT_EQ(j[0].digitalInputs.load(), 5u);
    EXPECT_EQ(j[0].motorEnabled.load(), 1);
    EXPECT_EQ(j[0].stateText.get(), "NoError");
    EXPECT_FLOAT_EQ(j[1].velocity.load(), 1.0f);
    EXPECT_FLOAT_EQ(j[1].position.load(), 10.0f);
    EXPECT_EQ(j[1].digitalInputs.load(), 0xFFu);
    EXPECT_FLOAT_EQ(j[2].velocity.load(), -1.0f);
    EXPECT_FLOAT_EQ(j[2].position.load(), -10.0f);
    EXPECT_FLOAT_EQ(j[2].current.load(), 2.0f + 0.5f * 255);
    EXPECT_TRUE(bus.protocol.GetMotorEnabled());

    DataTypes::RobotState measured;
    bus.protocol.GetJoints(&measured);
    EXPECT_THAT(std::vector<float>(measured.jointPositions, measured.jointPositions + 4),
                ElementsAre(0.0f, 10.0f, -10.0f, 0.0f));
    bus.protocol.GetError(status, shortCode);
    EXPECT_EQ(status, "Status: no error");
    EXPECT_EQ(shortCode, "NoError");
}

TEST_F(ZelcanReplyTest, ErrorBitsReachTheRecordsAndTheStatus)
{
    TestSupport::LogCapture log;
    Answer(0, {0x00, 0x7F, 0x7D, 0x00, 0, 0, 0, 0});
    Answer(1, {0x12, 0x7F, 0x7D, 0x00, 0, 0, 0, 0});
    Answer(2, {0x40, 0x7F, 0x7D, 0x00, 0, 0, 0, 0});
    bus.protocol.SetJoints(bus.state);
    EXPECT_EQ(bus.protocol.joints[1].stateText.get(), "VLAG_LAG");
    // Code 0x12 does not contain the motor-not-enabled bit 0x04, yet the record counts the motor
    // as not enabled.
    EXPECT_EQ(bus.protocol.joints[1].motorEnabled.load(), 0);
    EXPECT_FALSE(bus.protocol.GetMotorEnabled());
    int codes[16] = {};
    bus.protocol.GetErrorHexCode(codes);
    EXPECT_THAT(std::vector<int>(codes, codes + 4), ElementsAre(0x00, 0x12, 0x40, 0));
    std::string texts[3];
    bus.protocol.GetError(texts);
    EXPECT_THAT(texts, ElementsAre("NoError", "VLAG_LAG", "_OC"));

    // The status joins the bits of all modules: 0x00, 0x12 and 0x40 give 0x52, decoded from the
    // lowest bit up into velLag, position lag and over current.
    bus.protocol.GetError(status, shortCode);
    EXPECT_EQ(status, "Status:  - velLag - position lag - over current");
    EXPECT_EQ(shortCode, "VLAG_LAG_OC");
    bus.protocol.GetError(status, shortCode);
    EXPECT_EQ(log.Count("CAN Status:  - velLag - position lag - over current"), 1) << "logged when it changes only";
    EXPECT_EQ(bus.protocol.GetErrorShort(), "VLAG_LAG_OC");
}

// Module 1 has sent nothing since connecting. One silent module is enough to put the CAN error
// into the overall status, although the two others are healthy.
TEST_F(ZelcanReplyTest, AModuleNeverHeardReadsAsCanError)
{
    Answer(0, {0x00, 0x7F, 0x7D, 0x00, 0, 0, 0, 0});
    Answer(2, {0x00, 0x7F, 0x7D, 0x00, 0, 0, 0, 0});
    bus.protocol.SetJoints(bus.state);
    EXPECT_EQ(bus.protocol.joints[1].errorCode.load(), HardwareProtocolZELCAN::ErrCan);
    EXPECT_EQ(bus.protocol.GetErrorShort(), "_CAN");
}

TEST_F(ZelcanReplyTest, NotConnectedIsTheStatusOnceTheBusIsGone)
{
    bus.protocol.Disconnect();
    EXPECT_FALSE(bus.protocol.GetConnectionStatus());
    bus.protocol.GetError(status, shortCode);
    EXPECT_EQ(status, "Status: not connected");
    EXPECT_EQ(shortCode, "NotConnected");
}

struct DecodeCase {
    int code;
    const char* longText;
    const char* shortCode;
};

class ZelcanDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ZelcanDecodeTest, AppendsTheTextsOfEachBitFromBitZeroUp)
{
    // Both strings start with old text to show that the decoder replaces what the caller passes
    // in. Short codes are joined without a separator, so VLAG and _LAG become VLAG_LAG. Code 0x400
    // has no text of its own and reads as no error.
    std::string longText = "old";
    std::string shortCode = "old";
    HardwareProtocolZELCAN::DecodeErrorCode(GetParam().code, &longText, &shortCode);
    EXPECT_EQ(longText, GetParam().longText);
    EXPECT_EQ(shortCode, GetParam().shortCode);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, ZelcanDecodeTest,
    ::testing::Values(DecodeCase{0x000, "no error", "NoError"}, DecodeCase{0x001, " - brown out or watch dog", "BOWD"},
                      DecodeCase{0x002, " - velLag", "VLAG"}, DecodeCase{0x004, " - motor not enabled", "MNE"},
                      DecodeCase{0x008, " - comm watch dog", "_COM"}, DecodeCase{0x010, " - position lag", "_LAG"},
                      DecodeCase{0x020, " - encoder error", "_ENC"}, DecodeCase{0x040, " - over current", "_OC"},
                      DecodeCase{0x080, " - CAN error", "_CAN"}, DecodeCase{0x100, " - bus dead", "_BUS"},
                      DecodeCase{0x200, " - module dead", "_DEAD"},
                      DecodeCase{0x012, " - velLag - position lag", "VLAG_LAG"},
                      DecodeCase{0x400, "no error", "NoError"}));

// ---------------------------------------------------------------- commands

class ZelcanCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.Connect());
        // Drops whatever was sent while connecting, so that Sent returns only what the test itself
        // causes.
        bus.hub.ClearLog();
    }
    // Each entry is the identifier followed by the data bytes of one frame. Cyclic frames are
    // included too, so a test that runs SetJoints has to count them or clear the log.
    std::vector<std::vector<int>> Sent(std::size_t atLeast)
    {
        std::vector<std::vector<int>> sent;
        for (const auto& f : bus.FramesTo({16, 32, 48}, atLeast)) {
            std::vector<int> bytes = Bytes(f);
            bytes.insert(bytes.begin(), static_cast<int>(f.id));
            sent.push_back(bytes);
        }
        return sent;
    }
    Bus bus;
};

TEST_F(ZelcanCommandTest, ResetGoesToEveryModuleHalfAMillisecondApart)
{
    bus.protocol.ResetError();
    EXPECT_THAT(Sent(3), ElementsAre(ElementsAre(16, 0x01, 0x06), ElementsAre(32, 0x01, 0x06), ElementsAre(48, 0x01, 0x06)));
    // The pause also follows the last module, hence three entries for three modules.
    EXPECT_THAT(bus.clock.Sleeps(), ElementsAre(500us, 500us, 500us));
    EXPECT_TRUE(bus.protocol.cyclicEnabled.load());
}

TEST_F(ZelcanCommandTest, EnableAndDisableGoToEveryModuleTwoMillisecondsApart)
{
    TestSupport::LogCapture log;
    // Each module has reported its position: only then is it enabled.
    Sim::VirtualCanPeer modules(bus.hub.Endpoint());
    for (int id : {17, 33, 49}) {
        // Error code 0x04, motor not enabled, is the normal state before enabling and does not
        // make the reported position invalid.
        modules.Send(id, {0x04, 0x7F, 0x7D, 0x00, 0, 0, 0, 0});
        ASSERT_TRUE(bus.TableHolds(id, {0x04, 0x7F, 0x7D, 0x00}));
    }
    bus.protocol.SetJoints(bus.state); // reads them; its frames to the modules go before the log is cleared
    // Module 48 comes last in record order, so its cyclic frame marks the end of the cycle.
    // Clearing the log before it has arrived would let it turn up among the commands.
    ASSERT_TRUE(bus.hub.WaitForFrame([](const Hardware::CanFrame& f) { return f.id == 48 && f.data[0] == 0x04; },
                                     ZelcanTest::waitLimit));
    bus.hub.ClearLog();
    EXPECT_TRUE(bus.protocol.EnableMotors(true));
    EXPECT_TRUE(bus.protocol.EnableMotors(false));
    EXPECT_THAT(Sent(6), ElementsAre(ElementsAre(16, 0x01, 0x09), ElementsAre(32, 0x01, 0x09), ElementsAre(48, 0x01, 0x09),
                                     ElementsAre(16, 0x01, 0x0A), ElementsAre(32, 0x01, 0x0A), ElementsAre(48, 0x01, 0x0A)));
    EXPECT_THAT(bus.clock.Sleeps(), ElementsAreArray(std::vector<std::chrono::nanoseconds>(6, 2ms)));
    EXPECT_THAT(log.Texts(), ::testing::IsSupersetOf({"Enabling motors", "Disabling motors"}));
    EXPECT_TRUE(bus.protocol.cyclicEnabled.load());
}

TEST_F(ZelcanCommandTest, AModuleThatHasNotReportedItsPositionIsNotEnabled)
{
    TestSupport::LogCapture log;
    Sim::VirtualCanPeer modules(bus.hub.Endpoint());
    modules.Send(33, {0x04, 0x7F, 0x7D, 0x00, 0, 0, 0, 0});
    // 0x24 is the encoder error 0x20 together with motor not enabled 0x04. The frame does carry
    // position bytes, but with an encoder error they do not count as a reported position.
    modules.Send(49, {0x24, 0x7F, 0x00, 0x01, 0, 0, 0, 0}); // an encoder error: no position
    ASSERT_TRUE(bus.TableHolds(49, {0x24}));
    ASSERT_TRUE(bus.TableHolds(33, {0x04}));
    bus.protocol.SetJoints(bus.state);
    bus.protocol.EnableMotors(true);
    bus.protocol.EnableMotors(false); // to every module: the end of the enable's frames
    // Seven frames are due: three cyclic ones from SetJoints, one enable for module 32 and three
    // disables. The disables go to every module, so their arrival shows that no further enable is
    // on its way.
    const auto commands = Sent(7);
    auto enables = [&](int id) {
        return std::count(commands.begin(), commands.end(), std::vector<int>{id, 0x01, 0x09});
    };
    EXPECT_EQ(enables(32), 1);
    EXPECT_EQ(enables(16), 0);
    EXPECT_EQ(enables(48), 0);
    EXPECT_TRUE(log.Contains("ProtocolZELCAN: joint 0 has not reported its position yet: not enabled"));
    EXPECT_TRUE(log.Contains("ProtocolZELCAN: joint 2 has not reported its position yet: not enabled"));
}

// The raw position in the frame is 0x7D00 = 32000. The single pause of 1 ms lies between the two
// frames, and the indexes 3 and -1 add neither a frame, a pause nor a printed line.
TEST_F(ZelcanCommandTest, SetToZeroSendsItsFrameTwiceToOneModule)
{
    ::testing::internal::CaptureStdout();
    bus.protocol.SetToZeroPos(1);
    bus.protocol.SetToZeroPos(3);  // beyond the three joints
    bus.protocol.SetToZeroPos(-1);
    const std::string printed = WithoutLogLines(::testing::internal::GetCapturedStdout());
    EXPECT_THAT(Sent(2), ElementsAre(ElementsAre(32, 0x01, 0x08, 0x7D, 0x00), ElementsAre(32, 0x01, 0x08, 0x7D, 0x00)));
    EXPECT_THAT(bus.clock.Sleeps(), ElementsAre(1ms));
    EXPECT_EQ(printed, "Setting joint 1 to zero pos\n");
    EXPECT_TRUE(bus.protocol.cyclicEnabled.load());
}

// The empty list of pauses shows that the call returned before its sending sequence, which sleeps
// once when connected.
TEST(ZelcanCommandOfflineTest, SetToZeroBeforeConnectingOnlySaysSo)
{
    Bus bus;
    ::testing::internal::CaptureStdout();
    bus.protocol.SetToZeroPos(0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "cannot set to zero pos before connecting.\n");
    EXPECT_TRUE(bus.clock.Sleeps().empty());
}

} // namespace
