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
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---------------------------------------------------------------- the bus section

struct GoodFile {
    const char* name;
    BusFile file;
    float gapMs;
    std::vector<int> ids;
    std::vector<float> scales;
    std::vector<float> zeros;
    std::vector<float> currentScales;
    std::vector<float> currentZeros;
    std::vector<std::string> errorLines;
};

void PrintTo(const GoodFile& c, std::ostream* os) { *os << c.name; }

BusFile WithJoints(std::vector<std::string> joints, const std::string& busAttributes = "Protocol=\"ZELCAN\" GapMS=\"0.5\"")
{
    BusFile f;
    f.busAttributes = busAttributes;
    f.jointsElement = "<Joints NrOfJoints=\"" + std::to_string(joints.size()) + "\"/>";
    f.joints = std::move(joints);
    return f;
}

std::vector<GoodFile> GoodFiles()
{
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back("ID=\"" + std::to_string(100 + i) + "\" GearScale=\"-2.5\" GearZero=\"-7\" CurrentScale=\"1\" "
                       "CurrentZero=\"0\"");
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
         std::vector<float>(9, -2.5f), std::vector<float>(9, -7.0f), std::vector<float>(9, 1.0f),
         std::vector<float>(9, 0.0f), {}},
    };
}

class ZelcanConfigTest : public ::testing::TestWithParam<GoodFile> {};

TEST_P(ZelcanConfigTest, ReadsEveryJointOfTheBusSection)
{
    TestSupport::LogCapture log;
    Bus bus(GetParam().file);
    HardwareProtocolZELCAN& p = bus.protocol;
    const GoodFile& c = GetParam();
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
        EXPECT_EQ(p.joints[i].errorCode.load(), HardwareProtocolZELCAN::errorBusDead);
    }
    EXPECT_EQ(log.ErrorTexts(), c.errorLines);
    EXPECT_FALSE(p.referencingMandatory.load()) << "these modules cannot reference";
    EXPECT_FALSE(p.cyclicEnabled.load());
}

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
    HardwareProtocolZELCAN fresh(nullptr);
    EXPECT_EQ(fresh.nrOfRobotJoints.load(), 3);
    EXPECT_FALSE(fresh.referencingMandatory.load());
    EXPECT_FALSE(fresh.GetConnectionStatus());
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
    const char* error;
};

void PrintTo(const BrokenFile& c, std::ostream* os) { *os << c.name; }

std::string WithBus(const std::string& busAttributes, const std::string& inside)
{
    return "<Robot><BusConfiguration " + busAttributes + ">" + inside + "</BusConfiguration></Robot>";
}

const std::string goodJoint0 = "<Joint0 ID=\"16\" GearScale=\"190\" GearZero=\"32000\"/>";

std::vector<BrokenFile> BrokenFiles()
{
    const std::string gap = "GapMS=\"1\"";
    const std::string one = "<Joints NrOfJoints=\"1\"/>";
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
    };
}

class ZelcanConfigDeathTest : public ::testing::TestWithParam<BrokenFile> {};

TEST_P(ZelcanConfigDeathTest, LogsTheErrorAndEndsWithStatus46)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    TestSupport::ScratchDataRoot root;
    const std::string path = GetParam().text.empty() ? root.Root() + "Data/Robots/absent.xml"
                                                     : root.Write("Data/Robots/r.xml", GetParam().text);
    HardwareProtocolZELCAN protocol(nullptr);
    EXPECT_EXIT(protocol.Init("robot", "t", path), ::testing::ExitedWithCode(HardwareProtocolZELCAN::exitStatus),
                HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Files, ZelcanConfigDeathTest, ::testing::ValuesIn(BrokenFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
