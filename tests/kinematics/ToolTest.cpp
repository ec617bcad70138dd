/*
 * Checks how a tool is read from its XML file and how its gripper moves. Init looks for the name
 * below Data/Tools of the working directory, takes the lines in a fixed order and reports the
 * first one missing through the process-wide reason and mode. What was read before a failure stays
 * in force, and values that are not usable leave the defaults. The gripper has an opening from 0
 * to 100 and a hardware position, linked by hardware = opening * scale + motionMin; Update moves
 * the opening towards its target in steps of motionVel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <atomic>
#include <thread>

#include <sys/stat.h>

#include "foundation/ProcessHealth.h"
#include "kinematics/Tool.h"
#include "foundation/LogSingleton.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"

namespace {

// Each test gets its own data root and tool. The root is declared first and so destroyed last,
// after the log capture and the tool.
class ToolTest : public ::testing::Test {
protected:
    ToolTest()
    {
        LogSingleton& l = LogSingleton::instance();
        l.SetWorkingDirectory(root.Path().string());
        // Reason and mode live in a singleton that outlasts a test, so they are reset here;
        // otherwise a failure provoked by one test would show up in the next.
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
    }
    // Puts the XML declaration in front, so the bodies in the tests start at the root element.
    void WriteTool(const std::string& name, const std::string& body)
    {
        root.Write("Data/Tools/" + name, "<?xml version=\"1.0\"?>\n" + body);
    }
    std::string Reason() const { return ProcessHealth::instance().get_seriousFailReason(); }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    Tool tool;
};

TEST_F(ToolTest, ReadsTheFileAndBuildsTheFrames)
{
    WriteTool("gripper.xml",
              "<Tool><OFFSET OffsetX=\"10\" OffsetY=\"20\" OffsetZ=\"30\" OffsetA=\"90\" OffsetB=\"0\" OffsetC=\"0\"/>"
              "<KINEMATIC Motion=\"RotationalTwoFinger\" MotionMin=\"5\" MotionMax=\"45\" MotionVel=\"2\"/>"
              "<INTERFACE Protocol=\"BUS\" BusID=\"113\" GearScale=\"-11\" GearZero=\"200\"/></Tool>");
    tool.Init("gripper.xml");
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeNormal);
    // Motion and Protocol are stored in lower case, whatever the file uses, so later comparisons
    // need one spelling only.
    EXPECT_EQ(tool.motion, "rotationaltwofinger");
    EXPECT_EQ(tool.interface, "bus");
    EXPECT_EQ(tool.busID, 113);
    EXPECT_FLOAT_EQ(tool.gearScale, -11);
    EXPECT_FLOAT_EQ(tool.motionMin, 5);
    EXPECT_FLOAT_EQ(tool.motionMax, 45);
    // The scale is the travel per unit of opening: (45 - 5) / 100 = 0.4.
    EXPECT_FLOAT_EQ(tool.scale, 0.4f);
    // OffsetA turns about x: rotation Rz(C) Ry(B) Rx(A) = Rx(90).
    EXPECT_NEAR(tool.toolFrame(2, 1), 1, 1e-6);
    EXPECT_NEAR(tool.toolFrame(1, 2), -1, 1e-6);
    EXPECT_FLOAT_EQ(tool.toolFrame(0, 3), 10);
    EXPECT_FLOAT_EQ(tool.toolFrame(2, 3), 30);
    const DataTypes::Matrix44 identity;
    EXPECT_TRUE(tool.toolFrame * tool.toolFrameInverse == identity);
    EXPECT_TRUE(log.Contains("Tool: reading ini file \"" + root.Root() + "Data/Tools/gripper.xml\""));
    EXPECT_TRUE(log.Contains("   Offsets: x: 10.0  y: 20.0  z: 30.0  -   a: 90.0  b: 0.0  c: 0.0"));
    EXPECT_TRUE(log.Contains("  RotationalTwoFinger : motionVel 2.0 - motionMin 5.0 - motionMax 45.0"));
}

// With Motion "none" the other motion attributes are not read, so the 9s in the file leave the
// defaults 0, 70 and 3. Likewise a digital interface takes its channels but not the BusID, which
// stays at 112.
TEST_F(ToolTest, MotionNoneAndDigitalInterface)
{
    WriteTool("t.xml", "<Tool><OFFSET OffsetZ=\"100\"/><KINEMATIC Motion=\"none\" MotionMin=\"9\" MotionVel=\"9\"/>"
                       "<INTERFACE Protocol=\"Digital\" ChannelEnable=\"3\" ChannelOpenClose=\"4\" BusID=\"1\"/></Tool>");
    tool.Init("t.xml");
    EXPECT_FLOAT_EQ(tool.motionMin, 0);
    EXPECT_FLOAT_EQ(tool.motionMax, 70);
    EXPECT_FLOAT_EQ(tool.motionVel, 3);
    EXPECT_EQ(tool.channelEnable, 3);
    EXPECT_EQ(tool.channelOpenClose, 4);
    EXPECT_EQ(tool.busID, 112);
    EXPECT_FLOAT_EQ(tool.toolFrame(2, 3), 100);
}

struct Broken {
    const char* name;
    const char* file;  // null: no file
    // A text ending in a space is completed with the path of the tool file, which is known only at
    // run time.
    const char* error;
    const char* reason;
};

// Takes the parameter through WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base beside the one from ToolTest.
class ToolFileFailureTest : public ToolTest, public ::testing::WithParamInterface<Broken> {};

TEST_P(ToolFileFailureTest, SetsReasonAndKeepsWhatWasRead)
{
    if (GetParam().file != nullptr) {
        WriteTool("t.xml", GetParam().file);
    }
    tool.Init("t.xml");
    std::string error = GetParam().error;
    if (error.back() == ' ') {
        error += root.Root() + "Data/Tools/t.xml";
    }
    EXPECT_EQ(log.ErrorTexts().back(), error);
    EXPECT_EQ(Reason(), GetParam().reason);
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
    // Even after a failure the two frames have to be inverse to each other, since later
    // calculations use them as a pair.
    EXPECT_TRUE(tool.toolFrame * tool.toolFrameInverse == DataTypes::Matrix44());
}

const char* kOffset = "<OFFSET OffsetX=\"1\" OffsetY=\"2\" OffsetZ=\"3\"/>";

// The files get one element further from case to case, so the reasons 41 to 48 follow the order in
// which Init reads. The function at the end supplies the case names, which GoogleTest requires to
// be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ToolFileFailureTest,
    ::testing::Values(
        Broken{"Missing", nullptr, "Tool: could not find tool ini file: ", "41 Tool Ini file not found"},
        Broken{"Invalid", "<Tool><OFFSET></Tool>", "Tool: could not read tool ini file XML code correctly: ",
               "42 Tool Ini file not valid"},
        Broken{"NoRoot", "<Tol/>", "Tool: line \"Tool\" not found in tool ini file!", "43 Tool Ini file not complete"},
        Broken{"NoOffset", "<Tool><KINEMATIC Motion=\"none\"/></Tool>", "Tool: line \"OFFSET\" not found in .ini file!",
               "44 Tool Ini file not complete"},
        Broken{"NoKinematic", "<Tool><OFFSET/></Tool>", "Tool: line \"KINEMATIC\" not found in ini file!",
               "45 Tool Ini file not complete"},
        Broken{"NoMotion", "<Tool><OFFSET/><KINEMATIC/></Tool>",
               "Tool: attribute \"Motion\" not found in line \"Kinematic\" of tool file!", "46 Tool Ini file not complete"},
        Broken{"NoInterface", "<Tool><OFFSET/><KINEMATIC Motion=\"linear\"/></Tool>",
               "Tool: line \"INTERFACE\" not found in ini file!", "47 Tool Ini file not complete"},
        Broken{"NoProtocol", "<Tool><OFFSET/><KINEMATIC Motion=\"linear\"/><INTERFACE/></Tool>",
               "Tool: attribute \"Protocol\" not found in line \"INTERFACE\" of tool file!",
               "48 Tool Ini file not complete"}),
    [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

// The missing INTERFACE line is noticed only after offsets and motion were taken, so these apply
// although Init fails: the scale is (60 - 10) / 100 = 0.5.
TEST_F(ToolTest, ValuesReadBeforeAFailureStillApply)
{
    WriteTool("t.xml", std::string("<Tool>") + kOffset +
                           "<KINEMATIC Motion=\"Linear\" MotionMin=\"10\" MotionMax=\"60\" MotionVel=\"4\"/></Tool>");
    tool.Init("t.xml");
    EXPECT_EQ(Reason(), "47 Tool Ini file not complete");
    EXPECT_EQ(tool.motion, "linear");
    EXPECT_FLOAT_EQ(tool.toolFrame(1, 3), 2);
    EXPECT_FLOAT_EQ(tool.scale, 0.5f);
    EXPECT_FLOAT_EQ(tool.motionVel, 4);
}

TEST_F(ToolTest, NamesOutsideTheToolFolderAreRefused)
{
    // A readable file outside the folder with an offset of 5; if a name led to it, toolFrame would
    // show the 5 instead of 0.
    root.Write("Data/secret.xml", "<Tool><OFFSET OffsetZ=\"5\"/></Tool>");
    for (const char* name : {"../secret.xml", "/etc/passwd", "a/../../secret.xml"}) {
        EXPECT_FALSE(Tool::CheckConfigFileExists(name)) << name;
        tool.Init(name);
        EXPECT_EQ(Reason(), "41 Tool Ini file not found") << name;
        EXPECT_FLOAT_EQ(tool.toolFrame(2, 3), 0);
    }
    // Subfolders of the tool folder are allowed; it is leaving the folder that is refused, not the
    // slash.
    WriteTool("sub/t.xml", "<Tool/>");
    EXPECT_TRUE(Tool::CheckConfigFileExists("sub/t.xml"));
    EXPECT_FALSE(Tool::CheckConfigFileExists("none.xml"));
}

// A tool named through a link is neither taken by the client's check nor read at the next start,
// wherever the link leads, as programs and uploads refuse links.
struct LinkCase {
    const char* name;
    const char* tool;    // the name given
    const char* link;    // below Data/Tools
    bool toOutside;      // the link leads out of the data root, else to Data/Tools/real
    bool linkIsFolder;
};

// A second data root gives the links a target that is outside the first but exists and is
// readable.
class ToolLink : public ToolTest, public ::testing::WithParamInterface<LinkCase> {
protected:
    TestSupport::ScratchDataRoot outside;
};

TEST_P(ToolLink, IsRefusedAndNotReadThrough)
{
    const LinkCase& c = GetParam();
    const std::string body = "<?xml version=\"1.0\"?>\n<Tool>" + std::string(kOffset) + "</Tool>";
    outside.Write("real/t.xml", body);
    // Also creates Data/Tools, which must exist before a link can be placed in it.
    WriteTool("real/t.xml", std::string("<Tool>") + kOffset + "</Tool>");
    // In each case the link leads to a valid tool file or its folder, so a refusal comes from the
    // link and not from a missing target. For the folder case, away/t.xml resolves to real/t.xml
    // in the other root.
    const std::filesystem::path target = (c.toOutside ? outside.Path() : root.Path() / "Data/Tools") / "real";
    std::filesystem::create_symlink(c.linkIsFolder ? target : target / "t.xml", root.Path() / "Data/Tools" / c.link);

    EXPECT_FALSE(Tool::CheckConfigFileExists(c.tool));
    tool.Init(c.tool);
    EXPECT_EQ(Reason(), "41 Tool Ini file not found");
    // Reading through the link would give the Z offset of 3 from kOffset.
    EXPECT_FLOAT_EQ(tool.toolFrame(2, 3), 0) << "nothing read through the link";
}

INSTANTIATE_TEST_SUITE_P(
    Links, ToolLink,
    ::testing::Values(LinkCase{"FileLinkedOutside", "linktool.xml", "linktool.xml", true, false},
                      LinkCase{"FileLinkedInside", "alias.xml", "alias.xml", false, false},
                      LinkCase{"FolderLinkedOutside", "away/t.xml", "away", true, true}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Opening a FIFO for reading blocks until somebody writes to it. Init must recognise that this is
// no regular file before such an open, or the start would hang, and this test with it.
TEST_F(ToolTest, AFifoInPlaceOfTheToolFileIsRefusedWithoutWaiting)
{
    // Written only so that the folder exists, as mkfifo does not create parent folders.
    root.Write("Data/Tools/.keep", "");
    ASSERT_EQ(::mkfifo((root.Root() + "Data/Tools/t.xml").c_str(), 0600), 0);
    EXPECT_FALSE(Tool::CheckConfigFileExists("t.xml"));
    tool.Init("t.xml");
    EXPECT_EQ(log.ErrorTexts().back(), "Tool: could not find tool ini file: " + root.Root() + "Data/Tools/t.xml");
    EXPECT_EQ(Reason(), "41 Tool Ini file not found");
}

TEST_F(ToolTest, NamesWithControlCharactersAreRefused)
{
    // The file does exist under this name, so the refusal is due to the line break. Names are
    // written to the log, where it would start a second line.
    WriteTool("t.xml\nforged", "<Tool/>");
    EXPECT_FALSE(Tool::CheckConfigFileExists("t.xml\nforged"));
}

// A bad attribute is dropped by itself and its neighbours still count: OffsetX stays 0 while
// OffsetY becomes 7.
TEST_F(ToolTest, NonFiniteNumbersAreRefused)
{
    WriteTool("t.xml", "<Tool><OFFSET OffsetX=\"nan\" OffsetY=\"7\"/><KINEMATIC Motion=\"linear\" MotionVel=\"-2\" "
                       "MotionMax=\"inf\"/><INTERFACE Protocol=\"none\"/></Tool>");
    tool.Init("t.xml");
    EXPECT_FLOAT_EQ(tool.toolFrame(0, 3), 0);
    EXPECT_FLOAT_EQ(tool.toolFrame(1, 3), 7);
    EXPECT_FLOAT_EQ(tool.motionMax, 70);
    EXPECT_FLOAT_EQ(tool.motionVel, 3) << "a negative step is refused";
    // The setters refuse such values too and keep the previous state. Clamping alone would not do,
    // as comparisons with NaN are false.
    tool.SetTargetValue(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(tool.targetValue, 30);
    tool.SetHWPosition(std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(tool.hwPosition, 0);
}

TEST_F(ToolTest, ValuesBeyondAnyToolAreRefused)
{
    // Motion limits of +-3e38 made the gripper set-point infinite.
    WriteTool("t.xml", "<Tool><OFFSET OffsetX=\"3e38\" OffsetY=\"7\" OffsetZ=\"-2e5\" OffsetA=\"1e6\"/>"
                       "<KINEMATIC Motion=\"linear\" MotionMin=\"-3e38\" MotionMax=\"3e38\" MotionVel=\"1e30\"/>"
                       "<INTERFACE Protocol=\"bus\" GearScale=\"3e38\" GearZero=\"99999\"/></Tool>");
    tool.Init("t.xml");
    EXPECT_FLOAT_EQ(tool.toolFrame(0, 3), 0);
    EXPECT_FLOAT_EQ(tool.toolFrame(1, 3), 7);
    EXPECT_FLOAT_EQ(tool.toolFrame(2, 3), 0);
    EXPECT_FLOAT_EQ(tool.orientationOffset.x, 0);
    EXPECT_FLOAT_EQ(tool.motionMin, 0);
    EXPECT_FLOAT_EQ(tool.motionMax, 70);
    EXPECT_FLOAT_EQ(tool.motionVel, 3);
    EXPECT_FLOAT_EQ(tool.gearScale, -10);
    EXPECT_FLOAT_EQ(tool.gearZero, 99999) << "within the bound";
    EXPECT_TRUE(log.ContainsPart("Tool: attribute MotionMax is 3e+38, beyond 100000"));
    tool.SetTargetValue(100);
    // 40 steps of 3 cover 120, more than the whole range of 100, so the target is reached from any
    // opening. The position is then 100 * 0.7 + 0 = 70.
    for (int i = 0; i < 40; ++i) {
        tool.Update();
    }
    EXPECT_FLOAT_EQ(tool.hwPosition, 70);
}

TEST_F(ToolTest, GripperValuesStayWholeWhileTheCycleMovesThem)
{
    // The cycle moves the gripper while a client sets targets, reads the opening and a kinematic
    // is cloned (copying the tool); ThreadSanitizer sees every one of these meet.
    tool.scale = 0.7f;
    tool.motionMin = 0;
    tool.motionVel = 3;
    std::atomic<bool> running{true};
    std::thread cycle([&] {
        while (running.load()) {
            tool.Update();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Alternating between the two ends keeps the opening in motion, so reads and copies meet a
        // value that is changing.
        tool.SetTargetValue(i % 2 == 0 ? 0.0f : 100.0f);
        const float opening = tool.GetJoint();
        // EXPECT rather than ASSERT: an early return would destroy a thread that is still
        // joinable, which ends the program.
        EXPECT_GE(opening, 0.0f);
        EXPECT_LE(opening, 100.0f);
        const Tool copy = tool;
        EXPECT_GE(copy.GetHWPosition(), 0.0f);
        // 100 * 0.7f may round to slightly more than 70, hence the small tolerance.
        EXPECT_LE(copy.GetHWPosition(), 70.0f + 1e-3f);
    }
    // Must come before join, which would otherwise wait for a loop that does not end.
    running = false;
    cycle.join();
}

TEST_F(ToolTest, GripperMotion)
{
    tool.scale = 0.7f;
    tool.motionMin = 0;
    // Targets are clamped to 0 to 100, so -5 becomes 0 and 120 becomes 100.
    tool.SetTargetValue(-5);
    EXPECT_FLOAT_EQ(tool.targetValue, 0);
    tool.SetTargetValue(120);
    EXPECT_FLOAT_EQ(tool.targetValue, 100);
    // The remaining distance of 2 is less than the step of 3, so Update lands on the target.
    // Adding the full step would give 101 and then swing around 100.
    tool.currentValue = 98;
    tool.Update();
    EXPECT_FLOAT_EQ(tool.GetJoint(), 100) << "|d| < v";
    tool.SetTargetValue(50);
    tool.currentValue = 40;
    tool.Update();
    EXPECT_FLOAT_EQ(tool.GetJoint(), 43);
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 43 * 0.7f);
    // The target is now below the opening, so the step is subtracted: 43 - 3 = 40.
    tool.SetTargetValue(10);
    tool.Update();
    EXPECT_FLOAT_EQ(tool.GetJoint(), 40);

    // The inverse of the usual conversion: (14 - 0) / 0.7 = 20. Target and opening are both set,
    // so the next Update does not pull the gripper away.
    tool.SetHWPosition(14);
    EXPECT_FLOAT_EQ(tool.targetValue, 20);
    EXPECT_FLOAT_EQ(tool.GetJoint(), 20);
    // With scale 0 the conversion back would divide by zero, so only the hardware position is
    // taken.
    tool.scale = 0;
    tool.SetHWPosition(30);
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 30);
    EXPECT_FLOAT_EQ(tool.GetJoint(), 20) << "scale 0 leaves the opening";
    // From a target of 20, a jog of 50 leads to the upper end at 100, not to 20 + 50 = 70.
    tool.JogGripper(50);
    EXPECT_FLOAT_EQ(tool.targetValue, 100);
    tool.scale = 0.5f;
    tool.motionMin = 2;
    // Converts the present opening without moving it towards the target: 20 * 0.5 + 2 = 12. Using
    // the target of 100 would give 52.
    tool.UpdateNoVel();
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 12);
}

} // namespace
