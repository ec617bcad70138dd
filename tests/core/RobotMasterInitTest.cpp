// The controller's start-up from robot files on disk: failure reasons and defaults of its sections,
// kinematic and protocol by type key, the write-back that keeps foreign elements and keeps a change
// it could not write for a later try, the home position.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/HardwareProtocolFactory.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "hardware/HardwareProtocolNone.h"
#include "hardware/HardwareProtocolZELCAN.h"
#include "hardware/HardwareProtocolZELCANV2.h"
#include "kinematics/RobotKinematic.h"
#include "motion/PathGenerator.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"
#include "tests/kinematics/RobotFileBuilder.h"

namespace {

// The controller's sections and a gantry's, with any element replaced or left out.
struct File {
    // Text() joins the parts verbatim, so a test drops a section by clearing its string, and a
    // string may carry several elements. As it stands the bus part is complete: a known protocol
    // and a 10 ms period.
    std::string bus = "<BusConfiguration Protocol=\"None\" CycleTimeMS=\"10\"/>";
    std::string kinematic = "<Kinematic Type=\"Cartesian3Axis\"/>";
    // Port and button action differ from the values taken without this section ("/dev/ttyO1" and
    // "refall"), so a test can tell a section that was read from one that was missing.
    std::string velnor = "<Velnor DebugMode=\"true\" DisplayPort=\"/dev/ttyX\" FunctionButtonRefAll=\"settozero\" "
                         "IgnoreConsistencyCheck=\"true\"/>";
    // Limits, velocities and accelerations for three joints, matching the gantry kinematic. Tests
    // append further sections here, as this part is the last before the closing Robot tag.
    std::string rest = "<SoftwareMinMax A1Min=\"-5\" A1Max=\"500\" A2Min=\"-5\" A2Max=\"500\" A3Min=\"-5\" "
                       "A3Max=\"300\"/>\n<JointVelocities A1=\"100\" A2=\"100\" A3=\"100\"/>\n"
                       "<JointAccelerations A1=\"500\" A2=\"500\" A3=\"500\"/>\n";
    std::string Text() const
    {
        return "<?xml version=\"1.0\"?>\n<Robot>\n" + bus + "\n" + kinematic + "\n" + velnor + "\n" + rest +
               "</Robot>\n";
    }
};

// Members are constructed in the order root, log, rm and destroyed in reverse, so the controller
// goes first, while the log capture and the scratch directory still exist.
class Start : public ::testing::Test {
protected:
    // The settings and health singletons outlive a single test. Without this reset a failure
    // reason left by an earlier test would be read as this one's; "na" stands for no failure, and
    // the tests compare against it.
    Start()
    {
        // This local hides the LogCapture member of the same name inside the constructor; the test
        // bodies see the member.
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        ControllerSettings::instance().set_robotGripper("");
    }
    // The file has to be on disk before rm.Init reads it. Tests that need a missing, special or
    // oversized file call rm.Init themselves instead.
    void Init(const std::string& text, const std::string& name = "robot.xml")
    {
        root.Write("Data/Robots/" + name, text);
        rm.Init("Cell", "Robots/Gantry", name);
    }
    static std::string Reason() { return ProcessHealth::instance().get_seriousFailReason(); }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    RobotMaster rm;
};

// One way to spoil the robot file and the state it must leave. protocolKeyAfter shows how far the
// reading got before it stopped.
struct Broken {
    const char* name;
    std::string text;  // empty: no file at all
    const char* reason;
    const char* protocolKeyAfter;
};

class BrokenRobotFile : public Start, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenRobotFile, SetsItsReasonAndKeepsTheControllerUsable)
{
    const Broken& c = GetParam();
    // "missing.xml" is not written by this test, so the controller meets a path without a file.
    if (c.text.empty()) {
        rm.Init("Cell", "Robots/Gantry", "missing.xml");
    } else {
        Init(c.text);
    }
    EXPECT_EQ(Reason(), c.reason);
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
    // The key stays "ZELCAN" while no bus section has been found, becomes "ZELCANV2" when the
    // section lacks its Protocol attribute, and is "None" once that attribute has been read.
    EXPECT_EQ(rm.Settings().protocolKey, c.protocolKeyAfter);
    // Fallback objects, never a null protocol; no cycle time taken over.
    ASSERT_NE(rm.Kinematic(), nullptr);
    ASSERT_NE(rm.Protocol(), nullptr);
    // A completed start logs this line, as MissingOptionalSectionsTakeTheirDefaults checks with
    // "10ms cycle time". Its absence shows that the period was not accepted.
    EXPECT_FALSE(log.ContainsPart("ms cycle time"));
    EXPECT_NE(rm.MotionInterpreter().pathGenerator, nullptr);
    // Later sections unread: the construction values stay.
    EXPECT_TRUE(RobotMasterTestAccess::DebugMode(rm));
    // The file has no Velocities section, and reading on to that point would have set the jog
    // default of 200. The 100 therefore shows that the reading stopped earlier.
    EXPECT_FLOAT_EQ(rm.Jog().CartVelocity(0), 100.0f);
    EXPECT_TRUE(RobotMasterTestAccess::HardwareBusy(rm).load());
}

// Only the two names tested here have an effect; with another name the complete file comes back
// and the case would not fail as intended.
std::string Without(const std::string& element)
{
    File f;
    if (element == "BusConfiguration") f.bus.clear();
    if (element == "Kinematic") f.kinematic.clear();
    return f.Text();
}

std::string Bus(const std::string& bus)
{
    File f;
    f.bus = bus;
    return f.Text();
}

// The rows follow the order in which the file is read, so the reason numbers rise from 31 to 38,
// with 36 shared by a missing and an out-of-range cycle time. The row name becomes part of the
// test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Reasons, BrokenRobotFile,
    ::testing::Values(
        Broken{"NoFile", "", "31 Robot Ini file not found", "ZELCAN"},
        Broken{"NotXml", "<Robot><BusConfiguration>", "32 Robot Ini file not valid", "ZELCAN"},
        Broken{"NoRobot", "<?xml version=\"1.0\"?><Robo/>", "33 Robot Ini file not complete", "ZELCAN"},
        Broken{"NoBus", Without("BusConfiguration"), "34 Robot Ini file not complete", "ZELCAN"},
        Broken{"NoProtocol", Bus("<BusConfiguration CycleTimeMS=\"10\"/>"), "35 Robot Ini file not complete",
               "ZELCANV2"},
        Broken{"NoCycleTime", Bus("<BusConfiguration Protocol=\"None\"/>"), "36 Robot Ini file not complete", "None"},
        Broken{"ZeroCycleTime", Bus("<BusConfiguration Protocol=\"None\" CycleTimeMS=\"0\"/>"),
               "36 Robot Ini file not complete", "None"},
        Broken{"NegativeCycleTime", Bus("<BusConfiguration Protocol=\"None\" CycleTimeMS=\"-5\"/>"),
               "36 Robot Ini file not complete", "None"},
        // A period beyond any robot's: the joints unattended for as long, every stop waiting for it.
        Broken{"CycleTimeBeyondAnyRobot", Bus("<BusConfiguration Protocol=\"None\" CycleTimeMS=\"1000000\"/>"),
               "36 Robot Ini file not complete", "None"},
        Broken{"NoKinematic", Without("Kinematic"), "37 Robot Ini file not complete", "None"},
        Broken{"NoKinematicType", [] { File f; f.kinematic = "<Kinematic/>"; return f.Text(); }(),
               "38 Robot Ini file not complete", "None"}),
    [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

TEST_F(Start, ARobotFileThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    const std::string path = root.Root() + "Data/Robots/fifo.xml";
    // mkfifo does not create parent directories, and the fixture's Init, which would have written
    // a file there, is not used here.
    std::filesystem::create_directories(root.Root() + "Data/Robots");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    rm.Init("Cell", "Robots/Gantry", "fifo.xml"); // a FIFO nobody writes would hold this for ever
    // The same reason as for a missing file: whatever cannot be opened as a regular file counts as
    // not found.
    EXPECT_EQ(Reason(), "31 Robot Ini file not found");
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
}

TEST_F(Start, ARobotFileLargerThanAnyRealOneIsRefusedBeforeItIsRead)
{
    // The content is a valid robot file, so only the size can be the ground for refusal. Extending
    // it to maxReadBytes + 1 puts it one byte over the limit, which is the smallest size that must
    // be refused.
    root.Write("Data/Robots/huge.xml", File().Text());
    // Sparse: the file only claims its size.
    ASSERT_EQ(::truncate((root.Root() + "Data/Robots/huge.xml").c_str(), Filesystem::maxReadBytes + 1), 0);
    rm.Init("Cell", "Robots/Gantry", "huge.xml");
    EXPECT_EQ(Reason(), "31 Robot Ini file not found");
    // Reason 31 also stands for a missing file; the log line is what tells the two cases apart.
    EXPECT_TRUE(log.ContainsPart("bytes: refused"));
}

TEST_F(Start, ABusSectionWithFewerJointsThanTheKinematicIsRefused)
{
    // Both joints are fully described, so the section is valid by itself. It fails only when
    // compared with the Cartesian kinematic, which has three joints.
    File f;
    f.bus = "<BusConfiguration Protocol=\"ZELCAN\" CycleTimeMS=\"10\" GapMS=\"0\"><Joints NrOfJoints=\"2\"/>"
            "<Joint0 ID=\"16\" GearScale=\"100\" GearZero=\"0\"/><Joint1 ID=\"20\" GearScale=\"100\" "
            "GearZero=\"0\"/></BusConfiguration>";
    Init(f.Text());
    // The reason is shared with a missing bus section, so the log line below is needed to show
    // that the joint count caused it.
    EXPECT_EQ(Reason(), "34 Robot Ini file not complete");
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
    EXPECT_TRUE(log.Contains("RobotMaster: the bus section names 2 joints, the kinematic has 3: refused!"));
}

TEST_F(Start, MissingOptionalSectionsTakeTheirDefaults)
{
    // The base file already leaves out Brake, Velocities, AccelerationJog, PathGeneration and
    // ZeroTorque, so clearing Velnor is enough to have every optional value checked below come
    // from its default.
    File f;
    f.velnor.clear();
    Init(f.Text());
    EXPECT_EQ(Reason(), "na");
    // Without "Velnor" debug mode is off, not the construction value.
    EXPECT_FALSE(RobotMasterTestAccess::DebugMode(rm));
    EXPECT_EQ(rm.Settings().displayPort, "/dev/ttyO1");
    EXPECT_EQ(rm.Settings().functionButtonAction, "refall");
    // -1 means that no digital output drives the brake; 0 would be a real channel, as channels
    // count from zero.
    EXPECT_EQ(rm.Outputs().BrakeOutput(), -1);
    EXPECT_FLOAT_EQ(rm.Jog().CartVelocity(2), 200.0f);
    EXPECT_FLOAT_EQ(rm.Jog().OriVelocity(0), 45.0f);
    EXPECT_FLOAT_EQ(rm.Jog().JointVelocityFactor(), 1.0f);
    EXPECT_FALSE(rm.Settings().jogAccelerationActive);
    EXPECT_EQ(rm.Settings().pathLookAhead, 3);
    EXPECT_EQ(rm.Settings().pathGeneratorType, 0);
    EXPECT_FALSE(RobotMasterTestAccess::PreciseTiming(rm));
    EXPECT_EQ(RobotMasterTestAccess::CyclePriority(rm), RobotMaster::cyclePriorityDefault);
    EXPECT_EQ(RobotMasterTestAccess::CyclePollUs(rm), RobotMaster::cyclePollUsDefault);
    EXPECT_EQ(rm.CycleTimeMs(), 10);
    EXPECT_TRUE(log.Contains("RobotMaster: 10ms cycle time"));
    EXPECT_TRUE(log.Contains("Velnor DebugMode: Off"));
    EXPECT_TRUE(ControllerSettings::instance().get_pathGeneratorFlagOptimize());
    EXPECT_EQ(ControllerSettings::instance().get_pathGeneratorSlicingMS(), 50);
}

TEST_F(Start, CycleSchedulingValuesOutOfRangeTakeTheDefaults)
{
    // 120 lies above the range 0 to 99 and -3 below the range 0 to 2000, so one value leaves its
    // range at each end. Bad scheduling values do not fail the start: the reason stays "na".
    File f;
    f.bus = "<BusConfiguration Protocol=\"None\" CycleTimeMS=\"4\" CyclePriority=\"120\" CyclePollUS=\"-3\"/>";
    Init(f.Text());
    EXPECT_EQ(Reason(), "na");
    EXPECT_EQ(RobotMasterTestAccess::CyclePriority(rm), RobotMaster::cyclePriorityDefault);
    EXPECT_EQ(RobotMasterTestAccess::CyclePollUs(rm), RobotMaster::cyclePollUsDefault);
    // The log texts spell the defaults out as 49 and 50, while the checks above use the constants.
    // Changing a default means changing these texts too.
    EXPECT_TRUE(log.Contains("RobotMaster: CyclePriority must be 0 to 99, using 49"));
    EXPECT_TRUE(log.Contains("RobotMaster: CyclePollUS must be 0 to 2000, using 50"));
}

// A bus of a given size and period, with the log line expected from it. An overloaded bus is only
// reported; the start itself still succeeds.
struct BusLoadCase {
    const char* name;
    int modules;
    int cycleMs;
    const char* line;  // empty: the bus carries it, nothing is said
};

class BusLoad : public Start, public ::testing::WithParamInterface<BusLoadCase> {};

TEST_P(BusLoad, APeriodTheBusCannotCarryIsReportedOnceWithItsLoad)
{
    const BusLoadCase& c = GetParam();
    File f;
    // Builds a ZELCANV2 section with as many joints as the case asks for. The IDs start at 16 and
    // lie 4 apart, so six modules get 16, 20, 24, 28, 32 and 36.
    f.bus = "<BusConfiguration Protocol=\"ZELCANV2\" CycleTimeMS=\"" + std::to_string(c.cycleMs) +
            "\" GapMS=\"0\">\n<Joints NrOfJoints=\"" + std::to_string(c.modules) + "\"/>\n";
    for (int i = 0; i < c.modules; ++i) {
        f.bus += "<Joint" + std::to_string(i) + " ID=\"" + std::to_string(16 + 4 * i) +
                 "\" GearScale=\"100\" GearZero=\"0\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" "
                 "CurrentZero=\"0\"/>\n";
    }
    f.bus += "</BusConfiguration>";
    // The Referencing element travels in the kinematic string because Text() inserts it unchanged.
    // This kinematic type starts without a failure for four, five and six modules, so the cases
    // can vary the count without meeting the joint count refusal.
    f.kinematic = "<Referencing Mandatory=\"false\"/>\n<Kinematic Type=\"SeparateJointsLinear\"/>";
    Init(f.Text());
    EXPECT_EQ(Reason(), "na");
    // Messages are counted by their common beginning, so that one with unexpected numbers is
    // noticed too, also in the cases that expect silence.
    int said = 0;
    for (const std::string& text : log.ErrorTexts()) {
        // rfind with position 0 can match only at the start of the text, which makes it a prefix
        // test.
        said += text.rfind("RobotMaster: the bus cannot carry", 0) == 0 ? 1 : 0;
    }
    if (std::string(c.line).empty()) {
        EXPECT_EQ(said, 0);
    } else {
        // One message with the prefix and one with the full text together mean that the expected
        // line was the only report.
        EXPECT_EQ(said, 1);
        EXPECT_EQ(log.Count(c.line), 1);
    }
}

// The numbers follow from two frames per module and cycle: 6 modules at 1 ms give 6 * 2 * 1000 =
// 12000 frames/s, 150% of 8000. Four modules give exactly 8000, which is still accepted, and six
// at 2 ms need only 6000.
INSTANTIATE_TEST_SUITE_P(
    Rates, BusLoad,
    ::testing::Values(
        BusLoadCase{"SixModulesAt1ms", 6, 1,
                    "RobotMaster: the bus cannot carry a 1 ms cycle: 6 modules need 12000 frames/s, 150% of the "
                    "about 8000 frames/s of a 1 Mbit/s bus"},
        BusLoadCase{"FiveModulesAt1ms", 5, 1,
                    "RobotMaster: the bus cannot carry a 1 ms cycle: 5 modules need 10000 frames/s, 125% of the "
                    "about 8000 frames/s of a 1 Mbit/s bus"},
        BusLoadCase{"FourModulesAt1msFillTheBus", 4, 1, ""},
        BusLoadCase{"SixModulesAt2ms", 6, 2, ""}),
    [](const ::testing::TestParamInfo<BusLoadCase>& info) { return std::string(info.param.name); });

TEST_F(Start, SectionsAsWritten)
{
    File f;
    // "TRUE" in capitals must count as true here, and priority 0 is the lowest value in range, so
    // it must be kept and not be taken for a missing one.
    f.bus = "<BusConfiguration Protocol=\"None\" CycleTimeMS=\"4\" PreciseTiming=\"TRUE\" CyclePriority=\"0\" "
            "CyclePollUS=\"250\"/>";
    // The spellings and numbers are mixed on purpose of the checks below: "1" and "True" as flags,
    // a generator name in the wrong case, and a smoothing distance that parses to NaN.
    f.rest += "<Brake Active=\"true\" DOutChannel=\"4\"/>\n"
              "<PathGeneration Optimize=\"false\" SlicingMS=\"20\" LookAhead=\"5\" GeneratorType=\"02linear\" "
              "SmoothDistCart=\"50\" SmoothDistJoint=\"nan\"/>\n"
              "<Velocities JogCart=\"250\" JogOri=\"30\" JogJoint=\"0.5\"/>\n"
              "<AccelerationJog Active=\"1\" AccelJogJointDegPerSec2=\"80\" AJJA2=\"12\" DJJE0=\"7\"/>\n"
              "<ZeroTorque A3=\"True\" A4=\"1\"/>\n";
    Init(f.Text());
    EXPECT_EQ(Reason(), "na");
    EXPECT_TRUE(RobotMasterTestAccess::PreciseTiming(rm));
    EXPECT_EQ(RobotMasterTestAccess::CyclePriority(rm), 0);
    EXPECT_EQ(RobotMasterTestAccess::CyclePollUs(rm), 250);
    EXPECT_EQ(rm.Outputs().BrakeOutput(), 4);
    // The attribute and the setting count outputs from 0, the log counts them from 1, so channel 4
    // is reported as DOut 5.
    EXPECT_TRUE(log.Contains("Brake functionality activated on DOut 5"));
    EXPECT_EQ(rm.Settings().pathGeneratorType, 0);  // exact text only
    EXPECT_EQ(rm.Settings().pathLookAhead, 5);
    EXPECT_FLOAT_EQ(rm.Settings().smoothDistCart, 50.0f);
    EXPECT_FLOAT_EQ(rm.Settings().smoothDistJoint, 10.0f);  // a NaN is refused
    EXPECT_FALSE(ControllerSettings::instance().get_pathGeneratorFlagOptimize());
    EXPECT_FLOAT_EQ(rm.Jog().CartVelocity(1), 250.0f);
    EXPECT_TRUE(rm.Settings().jogAccelerationActive);
    // AccelJogJointDegPerSec2 fills the joints and the single attributes then override it. AJJA2
    // lands at index 2, so these names count from 0, and DJJE0 lands at index 6, the first place
    // after six arm joints.
    EXPECT_FLOAT_EQ(rm.Settings().jogAccelerationPerJoint[0], 80.0f);
    EXPECT_FLOAT_EQ(rm.Settings().jogAccelerationPerJoint[2], 12.0f);
    EXPECT_FLOAT_EQ(rm.Settings().jogFastDecelerationPerJoint[6], 7.0f);
    // DJJE0 changes its own joint only; the neighbour keeps the default of 360.
    EXPECT_FLOAT_EQ(rm.Settings().jogFastDecelerationPerJoint[5], 360.0f);
    // The ZeroTorque names count from 1, unlike those of AccelerationJog: A3 is index 2.
    EXPECT_TRUE(rm.Settings().zeroTorqueAllowed[2]);
    // "1" is not taken as true in this section, although AccelerationJog accepts it for Active.
    // Making the sections parse alike would change which joints may be moved without torque.
    EXPECT_FALSE(rm.Settings().zeroTorqueAllowed[3]);
    EXPECT_EQ(rm.Settings().displayPort, "/dev/ttyX");
    EXPECT_EQ(rm.Settings().functionButtonAction, "settozero");
    EXPECT_TRUE(rm.MotionInterpreter().flagIgnoreConsistencyCheck.load());
    // The 4 ms period reaches the jog ramp in seconds, so a change of the cycle time also changes
    // the step of the ramp.
    EXPECT_EQ(rm.Jog().JointRamp().cycleTime, 0.004);
}

TEST_F(Start, BrakeChannelsOutsideTheOutputsAreRefused)
{
    // The values lie just outside both ends of the range, 0 to 63.
    for (const char* channel : {"-1", "64"}) {
        File f;
        f.rest += std::string("<Brake Active=\"true\" DOutChannel=\"") + channel + "\"/>\n";
        root.Write("Data/Robots/brake.xml", f.Text());
        // A refused channel does not make the file invalid: 0 reports a successful read, and the
        // brake merely stays without an output.
        EXPECT_EQ(rm.ReadConfigFile(root.Root() + "Data/Robots/brake.xml"), 0);
        EXPECT_EQ(rm.Outputs().BrakeOutput(), -1) << channel;
    }
}

// A look-ahead of two thousand million statements had every interpreter's generator allocate slots
// for all of them at start-up, and the controller ran out of memory.
TEST_F(Start, LookAheadBeyondAnyPathIsRefusedAndTheGeneratorsKeepTheDefault)
{
    File f;
    f.rest += "<PathGeneration LookAhead=\"2000000000\" GeneratorType=\"02Linear\"/>\n";
    Init(f.Text());
    EXPECT_EQ(Reason(), "na");
    EXPECT_EQ(rm.Settings().pathLookAhead, 3);
    EXPECT_TRUE(log.Contains("RobotMaster: attribute \"LookAhead\" in line \"PathGeneration\" out of range (at most "
                             "100): 2000000000, keeping 3"));
    // The setting alone does not prove enough, as each interpreter holds its own generator,
    // created with the look-ahead in force at that moment.
    for (IPO* interpreter : {&rm.MotionInterpreter(), &rm.LogicInterpreter(), &rm.DirectInterpreter()}) {
        ASSERT_NE(interpreter->pathGenerator, nullptr);
        EXPECT_EQ(interpreter->pathGenerator->lookAhead, 3);
    }

    // The limit itself is allowed: 100 is taken over, so the range check must not be written as
    // "less than 100".
    File largest;
    largest.rest += "<PathGeneration LookAhead=\"100\"/>\n";
    root.Write("Data/Robots/largest.xml", largest.Text());
    EXPECT_EQ(rm.ReadConfigFile(root.Root() + "Data/Robots/largest.xml"), 0);
    EXPECT_EQ(rm.Settings().pathLookAhead, 100);
}

TEST_F(Start, KinematicKeysAreExactAndUnknownOnesFail)
{
    File f;
    f.kinematic = "<Kinematic Type=\"scara-rrr\"/>";
    Init(f.Text());
    EXPECT_EQ(Reason(), "10 robot type unknown");
    // An unknown robot type leaves neither object, unlike an unreadable file, which gets
    // fallbacks. Code that runs after such a start has to check both pointers for null.
    EXPECT_EQ(rm.Kinematic(), nullptr);
    EXPECT_EQ(rm.Protocol(), nullptr);
}

TEST_F(Start, UnknownProtocolKeyStillLeavesADoNothingProtocol)
{
    // The kinematic is created before the protocol key is judged, so it exists here although the
    // start fails.
    Init(Bus("<BusConfiguration Protocol=\"CANbus\" CycleTimeMS=\"10\"/>"));
    EXPECT_EQ(Reason(), "11 protocol type unknown");
    ASSERT_NE(rm.Kinematic(), nullptr);
    ASSERT_NE(rm.Protocol(), nullptr);
    EXPECT_NE(dynamic_cast<HardwareProtocolNone*>(rm.Protocol()), nullptr);
    EXPECT_TRUE(log.Contains("RobotMaster: could not recognize protocol type CANbus"));
    // The start ends at the protocol, before the Velnor settings are reported.
    EXPECT_FALSE(log.ContainsPart("Velnor DebugMode"));
}

// Calls the factory without a controller, so it must set the operating mode itself. The unknown
// key at the end puts the process into a failure state, and the last line takes the mode back to
// normal for the tests that follow.
TEST(ProtocolFactory, KeysAreComparedExactly)
{
    ProcessHealth::instance().set_opMode(opModeNormal);
    // Starts as false, so the first check proves that the factory writes the flag.
    bool recognised = false;
    auto none = HardwareProtocolFactory::Create("None", nullptr, &recognised);
    EXPECT_TRUE(recognised);
    EXPECT_NE(dynamic_cast<HardwareProtocolNone*>(none.get()), nullptr);
    auto v1 = HardwareProtocolFactory::Create("ZELCAN", nullptr, &recognised);
    EXPECT_TRUE(recognised);
    EXPECT_NE(dynamic_cast<HardwareProtocolZELCAN*>(v1.get()), nullptr);
    auto v2 = HardwareProtocolFactory::Create("ZELCANV2", nullptr, &recognised);
    EXPECT_TRUE(recognised);
    EXPECT_NE(dynamic_cast<HardwareProtocolZELCANV2*>(v2.get()), nullptr);
    // The four CANopen keys share one class.
    for (const char* key : {"CANopen", "CANopen_CSP", "CANopen_IPO", "CANopen_Position"}) {
        auto drive = HardwareProtocolFactory::Create(key, nullptr, &recognised);
        EXPECT_TRUE(recognised) << key;
        EXPECT_NE(dynamic_cast<Hardware::HardwareProtocolCANopen*>(drive.get()), nullptr) << key;
    }
    auto lower = HardwareProtocolFactory::Create("zelcanv2", nullptr, &recognised);
    // The flag still held true from the key before, so false shows that it is written for an
    // unknown key as well. The caller gets an object in either case and must look at the flag to
    // notice the failure.
    EXPECT_FALSE(recognised);
    EXPECT_NE(lower, nullptr);
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "11 protocol type unknown");
    ProcessHealth::instance().set_opMode(opModeNormal);
}

TEST_F(Start, WriteBackKeepsForeignElementsAndTheJointsBeyondTheRobot)
{
    // Replaces the whole part instead of appending, so that SoftwareMinMax can carry limits for a
    // fourth joint that the gantry does not have. The Customer element is one the controller does
    // not know.
    File f;
    f.rest = "<SoftwareMinMax A1Min=\"-5\" A1Max=\"500\" A2Min=\"-5\" A2Max=\"500\" A3Min=\"-5\" A3Max=\"300\" "
             "A4Min=\"-7\" A4Max=\"7\"/>\n<JointVelocities A1=\"100\" A2=\"100\" A3=\"100\"/>\n"
             "<JointAccelerations A1=\"500\" A2=\"500\" A3=\"500\"/>\n"
             "<Customer Line=\"3\"><Note>keep me</Note></Customer>\n";
    Init(f.Text());
    ASSERT_EQ(Reason(), "na");
    float limits[9][2];
    // SetMinMaxValues takes the full table, so the current values are read first and a single one
    // is changed: row 1, column 1 is the maximum of the second joint, A2Max.
    rm.Kinematic()->GetMinMaxValues(limits);
    limits[1][1] = 420.0f;
    ASSERT_TRUE(rm.Kinematic()->SetMinMaxValues(limits));
    // The file has no Brake section, so the write-back has to add the element and not just change
    // an attribute.
    rm.Outputs().SetBrakeOutput(7);
    // The first try happens within this call; the file is read again right after it.
    rm.QueueUpdateRobotFile();

    // The result is parsed and compared by element, since printing the document may change its
    // white space.
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile((root.Root() + "Data/Robots/robot.xml").c_str()), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    ASSERT_NE(robot, nullptr);
    const tinyxml2::XMLElement* minMax = robot->FirstChildElement("SoftwareMinMax");
    ASSERT_NE(minMax, nullptr);
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A2Max"), 420.0f);
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A4Min"), -7.0f);  // beyond the three joints: untouched
    const tinyxml2::XMLElement* brake = robot->FirstChildElement("Brake");
    ASSERT_NE(brake, nullptr);
    EXPECT_STREQ(brake->Attribute("Active"), "True");
    EXPECT_EQ(brake->IntAttribute("DOutChannel"), 7);
    const tinyxml2::XMLElement* note = robot->FirstChildElement("Customer");
    ASSERT_NE(note, nullptr);
    EXPECT_STREQ(note->FirstChildElement("Note")->GetText(), "keep me");
    // The new content goes through a temporary file beside the original, and a successful update
    // must not leave it behind.
    EXPECT_FALSE(root.Exists("Data/Robots/robot.xml.tmp"));
    EXPECT_TRUE(log.ContainsPart("RobotMaster: robot configuration file "));
}

TEST_F(Start, WriteBackNeverCreatesOrTruncatesAFile)
{
    // The start needs a valid file; it is spoiled afterwards, so the write-back finds something on
    // disk that it cannot parse and must leave byte for byte.
    Init(File().Text());
    root.Write("Data/Robots/robot.xml", "<Robot><Broken");
    EXPECT_FALSE(rm.UpdateConfigurationFile());
    EXPECT_EQ(root.Read("Data/Robots/robot.xml"), "<Robot><Broken");
}

// A write-back that fails keeps the change pending: tried again after the retry interval, and at exit.
class PendingWriteBack : public Start {
protected:
    // The members are constructed before this body runs, so the controller gets a pointer to a
    // finished clock. The tests then let the retry interval pass by advancing it, without waiting.
    PendingWriteBack() { rm.SetClock(&clock); }
    // Counts successful write-backs by their log line. The path is part of the text, so Init must
    // have run first.
    int Updated() const { return log.Count("RobotMaster: robot configuration file " + path + " updated"); }
    // Hides the fixture's two-argument Init. A failed ASSERT leaves only this helper, not the test
    // that called it.
    void Init(const std::string& name)
    {
        Start::Init(File().Text(), name);
        path = root.Root() + "Data/Robots/" + name;
        ASSERT_EQ(Reason(), "na");
    }

    TestSupport::TestClock clock;
    std::string path;
};

TEST_F(PendingWriteBack, ARepairedFileGetsThePendingChangeAtTheNextTryAfterTheInterval)
{
    Init("robot.xml");
    root.Write("Data/Robots/robot.xml", "<Robot><Broken");
    rm.Outputs().SetBrakeOutput(7);
    // The first try is made at once and fails on the broken file. The return value says so, and
    // the change stays pending.
    EXPECT_FALSE(rm.QueueUpdateRobotFile());
    EXPECT_TRUE(rm.RobotFileUpdatePending());
    EXPECT_EQ(root.Read("Data/Robots/robot.xml"), "<Robot><Broken");

    root.Write("Data/Robots/robot.xml", File().Text());
    // One millisecond short of the interval: the file is valid again, yet no try may be made. The
    // next millisecond reaches the interval exactly, and that is enough.
    clock.AdvanceMs(RobotMaster::robotFileRetryMs - 1);
    EXPECT_FALSE(rm.UpdateConfiguration());
    EXPECT_EQ(root.Read("Data/Robots/robot.xml"), File().Text()) << "not before the interval";
    clock.AdvanceMs(1);
    EXPECT_TRUE(rm.UpdateConfiguration());
    EXPECT_FALSE(rm.RobotFileUpdatePending());
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(root.Read("Data/Robots/robot.xml").c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(doc.FirstChildElement("Robot")->FirstChildElement("Brake")->IntAttribute("DOutChannel"), 7);
    EXPECT_EQ(Updated(), 1);

    // Nothing pending: no further write.
    clock.AdvanceMs(10 * RobotMaster::robotFileRetryMs);
    // The argument lifts the wait for the interval, as at exit, but with nothing pending there is
    // nothing to write, and the call still reports success.
    EXPECT_TRUE(rm.UpdateConfiguration(true));
    EXPECT_EQ(Updated(), 1);
}

TEST_F(PendingWriteBack, AFileThatCannotBeReplacedIsLeftAsItWasAndTriedAgainAtExit)
{
    // The temporary file's name beside it exceeds the longest name the file system takes.
    const std::string name = std::string(240, 'r') + ".xml";
    Init(name);
    const std::string before = root.Read("Data/Robots/" + name);
    // The expected text is built with strerror, so it follows the platform's wording for this
    // error.
    const std::string failed =
        "RobotMaster: Updating robot configuration: Could not write " + path + ": " + std::strerror(ENAMETOOLONG);
    rm.Outputs().SetBrakeOutput(4);
    EXPECT_FALSE(rm.QueueUpdateRobotFile());
    EXPECT_EQ(log.Count(failed), 1);
    EXPECT_TRUE(rm.RobotFileUpdatePending());
    // The clock has not moved since the failed try, so this call only reports that the change is
    // still pending and logs nothing new.
    EXPECT_FALSE(rm.UpdateConfiguration());
    EXPECT_EQ(log.Count(failed), 1) << "not before the interval";
    // With true the try is made in spite of the interval. It fails for the same reason, so the
    // message appears a second time and the change is still not dropped.
    EXPECT_FALSE(rm.UpdateConfiguration(true));
    EXPECT_EQ(log.Count(failed), 2);
    EXPECT_TRUE(rm.RobotFileUpdatePending());
    EXPECT_EQ(root.Read("Data/Robots/" + name), before);
    // The robot file must be the only entry. Counting the directory finds a leftover under
    // whatever name the temporary file had.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.Path() / "Data/Robots"),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left";
}

TEST_F(PendingWriteBack, AFileThatWouldNotReadBackOncePrintedIsLeftAsItWas)
{
    Init("robot.xml");
    // Text after the root element reads, but printed back it would not.
    const std::string spoiled = File().Text() + "Name=\"M\"/></Robot>\n";
    // Written only after the start, which needs a good file; the spoiled text is met by the
    // write-back alone.
    root.Write("Data/Robots/robot.xml", spoiled);
    rm.Outputs().SetBrakeOutput(5);
    // Parsing the file succeeds here, so the refusal comes from the later step that reads the
    // printed result back before the original is replaced.
    EXPECT_FALSE(rm.QueueUpdateRobotFile());
    EXPECT_EQ(log.Count("RobotMaster: Updating robot configuration: the updated " + path +
                        " would not read back, the file is left as it was"),
              1);
    EXPECT_TRUE(rm.RobotFileUpdatePending());
    EXPECT_EQ(root.Read("Data/Robots/robot.xml"), spoiled);
}

TEST_F(Start, HomePositionStaysInUserForm)
{
    // A six-axis arm: its third joint has an internal offset of 90 degrees.
    KinTest::RobotFile f;
    f.busConfiguration = "<BusConfiguration Protocol=\"None\" CycleTimeMS=\"10\"/>";
    Init(f.Text());
    ASSERT_EQ(Reason(), "na");
    // Before a home position is set, the setpoints are zero in user form. An offset of 90 degrees
    // leaking in from the internal form would show up at the third joint.
    for (float v : RobotMasterTestAccess::CommandedState(rm).jointSetpoints) {
        EXPECT_EQ(v, 0.0f);
    }
    // The third joint is given 30, which has to come back as 30 from both the commanded state and
    // the kinematic, without the offset. The array has nine places, of which the arm uses the
    // first six.
    const double home[9] = {10, -20, 30, 0, 45, 0, 0, 0, 0};
    rm.SetHomePos(home);
    float joints[9];
    rm.Kinematic()->GetJoints(joints);
    for (int j = 0; j < 6; ++j) {
        EXPECT_NEAR(RobotMasterTestAccess::CommandedState(rm).jointSetpoints[j], home[j], 1e-4) << j;
        EXPECT_NEAR(joints[j], home[j], 1e-4) << j;
    }
    // The pose is that of the home joints, its angles recomputed from the matrix.
    DataTypes::RobotState s;
    rm.Kinematic()->GetPosition(&s);
    EXPECT_FLOAT_EQ(RobotMasterTestAccess::CommandedState(rm).pose(2, 3), s.pose(2, 3));
}

TEST_F(Start, EmptyGripperNameReadsNoToolFile)
{
    // The fixture's constructor has set the gripper name to empty, and that decides the path taken
    // here.
    Init(File().Text());
    EXPECT_TRUE(log.Contains("No gripper attached to the robot (to change set type in project file)."));
    EXPECT_FALSE(log.ContainsPart("Tool: reading ini file"));
}

TEST_F(Start, LimitsAndTheVirtualBoxChangedAtRunTimeReachEveryKinematicCopy)
{
    Init(File().Text());
    rm.FinishInit();
    // Four copies are collected: the one of the program memory and one for each interpreter's path
    // generator. The pointers are borrowed, so the controller must outlive the list.
    std::vector<RobotKinematic*> copies{RobotMasterTestAccess::ProgramMemoryKinematic(rm).get()};
    for (IPO* interpreter : {&rm.MotionInterpreter(), &rm.LogicInterpreter(), &rm.DirectInterpreter()}) {
        ASSERT_NE(interpreter->pathGenerator, nullptr);
        copies.push_back(interpreter->pathGenerator->kinematic);
    }
    float limits[9][2];
    // Every joint gets its own pair, for example -14 and 24 at index 4, so a copy with mixed-up
    // rows or columns would be noticed.
    for (int j = 0; j < 9; ++j) {
        limits[j][0] = -10.0f - j;
        limits[j][1] = 20.0f + j;
    }
    ASSERT_TRUE(rm.SetJointLimits(limits));
    ASSERT_TRUE(rm.SetVirtualBox(true, DataTypes::Vector3(-1, -2, -3), DataTypes::Vector3(4, 5, 6)));
    // Only one value is invalid, the others are zeros that would pass. The whole table must be
    // refused, or these zeros would replace the limits checked below.
    float refused[9][2] = {};
    refused[4][1] = std::nanf("");
    EXPECT_FALSE(rm.SetJointLimits(refused));
    // This call would also switch the box off. The copies must still have it active afterwards, so
    // a refused call may not apply even its valid parts.
    EXPECT_FALSE(rm.SetVirtualBox(false, DataTypes::Vector3(std::nanf(""), 0, 0), DataTypes::Vector3()));
    for (RobotKinematic* copy : copies) {
        ASSERT_NE(copy, nullptr);
        // A copy that was the main kinematic itself would pass the checks below without any
        // distribution having taken place.
        ASSERT_NE(copy, rm.Kinematic());
        float seen[9][2];
        copy->GetMinMaxValues(seen);
        for (int j = 0; j < 9; ++j) {
            EXPECT_FLOAT_EQ(seen[j][0], limits[j][0]) << j;
            EXPECT_FLOAT_EQ(seen[j][1], limits[j][1]) << j;
        }
        bool active = false;
        DataTypes::Vector3 min, max;
        copy->GetVirtualBox(&active, &min, &max);
        EXPECT_TRUE(active);
        EXPECT_FLOAT_EQ(min.z, -3.0f);
        EXPECT_FLOAT_EQ(max.y, 5.0f);
    }
}

TEST_F(Start, BusyUntilFinishInit)
{
    // Init alone leaves the hardware marked busy even when it succeeds; only FinishInit releases
    // it, so it must follow before the controller is used.
    Init(File().Text());
    EXPECT_TRUE(RobotMasterTestAccess::HardwareBusy(rm).load());
    rm.FinishInit();
    EXPECT_FALSE(RobotMasterTestAccess::HardwareBusy(rm).load());
}

} // namespace
