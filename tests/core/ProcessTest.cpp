// The built controller executable started in a scratch data root: banner, bus connection tries,
// project failures with their reasons, the stop signals and what is written at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "support/ScratchDataRoot.h"
#include "tests/core/ProcessKit.h"

namespace {

using namespace std::chrono_literals;

using ProcessKit::frontEnd;
using ProcessKit::robotFile;

// Runs the built controller as a child process and judges it from outside, by its output lines,
// its exit status and the files it leaves. The fixture puts a robot file into a scratch data root;
// a test adds the front-end and project files it needs, intact, broken or not at all, and only
// then calls Start, because the child reads them while starting. Tests then wait for a telling
// line before they look at the output, and most finish with Stop, after which the collected output
// is complete.
const std::string goodProject = "<?xml version=\"1.0\"?>\n<ProjectFile>\n"
                                "<Robot Name=\"Cell\" Type=\"Gantry\" Tool=\"\"/>\n"
                                "<Program File=\"\" Override=\"50\" Repeat=\"false\" FileLogic=\"\"/>\n"
                                "</ProjectFile>\n";

class Process : public ::testing::Test {
protected:
    Process()
    {
        // The robot type in the project names both folder and file, so Type Gantry leads here.
        root.Write("Data/Robots/Gantry/Gantry.xml", robotFile);
    }
    // The endpoint name holds this process's id and the test's name, so neither parallel runs nor
    // other tests share it. Files have to be in place before the call.
    void Start()
    {
        // An endpoint nobody listens on: every connection attempt fails.
        child = std::make_unique<ProcessKit::Child>(
            VELNOR_EXECUTABLE, std::vector<std::string>{}, root.Root(),
            std::map<std::string, std::string>{{"VELNOR_CAN", "unix:@velnor-nobus-" + std::to_string(::getpid()) + "-" +
                                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name()}});
    }
    // Ends the child with SIGTERM; its exit status.
    int Stop()
    {
        child->Signal(SIGTERM);
        // Status 0 shows that the child handled the signal itself: ended by SIGTERM's default
        // action it would give -2, and still running after a minute -1. Waiting also joins the
        // output reader, so later counts are final.
        return child->WaitForExit(60s);
    }

    // Declared before the child and therefore destroyed after it: a child still running is killed
    // while its folder object exists.
    TestSupport::ScratchDataRoot root;
    std::unique_ptr<ProcessKit::Child> child;
};

TEST_F(Process, ShowsBannerAndVersionAndEndsOnSigtermWithStatusZeroAndTheCountersWritten)
{
    root.Write("ZELFrontend.xml", frontEnd);
    root.Write("Data/Projects/Cell.prj", goodProject);
    Start();
    ASSERT_TRUE(child->WaitForLine("Connecting CAN bus")) << child->Dump();
    // A copy, because the reader thread goes on adding lines and the iterators below need a list
    // that stays put.
    const std::vector<std::string> lines = child->Lines();
    const auto banner = std::find(lines.begin(), lines.end(), "Nuvarel - Velnor");
    ASSERT_NE(banner, lines.end()) << child->Dump();
    ASSERT_LT(banner + 2, lines.end());
    EXPECT_EQ(*(banner + 2), "V617-13-014-RC1");
    const auto starting = [&lines](const std::string& prefix) {
        return std::find_if(lines.begin(), lines.end(),
                            [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    const auto counters = starting("Reading persistent variables from");
    const auto help = starting("Keyboard Commands:");
    ASSERT_NE(help, lines.end()) << child->Dump();
    // This also proves that the counters line is there: if it were missing, its iterator would be
    // the end, which is not before help.
    EXPECT_LT(counters, help) << "the key help follows the reading of the counters";
    // With no file at the start and none while running, the one found after Stop must have been
    // written on the way out.
    EXPECT_FALSE(root.Exists("variableStorage.xml"));

    EXPECT_EQ(Stop(), 0) << child->Dump();
    const std::vector<std::string> end = child->Lines();
    const auto received = std::find(end.begin(), end.end(), "SIGTERM received.");
    ASSERT_NE(received, end.end()) << child->Dump();
    EXPECT_EQ(std::find(received, end.end(), "Velnor: Exiting..."), received + 1);
    EXPECT_TRUE(root.Exists("variableStorage.xml")) << "a run shorter than the save interval keeps its counters";
    EXPECT_EQ(child->Count("ERROR: "), 0) << child->Dump();
}

TEST_F(Process, ASigtermDuringTheStartUpEndsWithStatusZeroAndTheCountersSaved)
{
    // The seconds after the counters are read and before the main loop runs: the signal waits for
    // the first pass. A temporary of the counters file that a kill left behind is gone at start.
    root.Write("ZELFrontend.xml", frontEnd);
    root.Write("Data/Projects/Cell.prj", goodProject);
    root.Write("variableStorage.xml.31337-4-0123456789abcdef.tmp", "<Data");
    Start();
    ASSERT_TRUE(child->WaitForLine("Reading persistent variables from")) << child->Dump();
    EXPECT_EQ(Stop(), 0) << child->Dump();
    EXPECT_EQ(child->Count("SIGTERM received."), 1) << child->Dump();
    EXPECT_TRUE(root.Exists("variableStorage.xml")) << child->Dump();
    EXPECT_FALSE(root.Exists("variableStorage.xml.31337-4-0123456789abcdef.tmp"));
    EXPECT_EQ(child->Count("Removed 1 stale temporary file(s) of "), 1) << child->Dump();
}

TEST_F(Process, TriesTheAbsentBusFiveTimesThenNoMore)
{
    root.Write("ZELFrontend.xml", frontEnd);
    root.Write("Data/Projects/Cell.prj", goodProject);
    Start();
    // The first status line comes 80 passes after the last attempt at the earliest.
    ASSERT_TRUE(child->WaitForLine("Pos: ", 90s)) << child->Dump();
    EXPECT_EQ(child->Count("***************** Connecting CAN bus... ******************"), 5) << child->Dump();
    EXPECT_EQ(Stop(), 0);
    // Counted again after the exit, when no output can follow, to show that no try came later.
    EXPECT_EQ(child->Count("***************** Connecting CAN bus... ******************"), 5);
}

TEST_F(Process, WithoutTheFrontEndFileShowsItsReasonUntilStoppedAndWritesNoCounters)
{
    Start();
    ASSERT_TRUE(child->WaitFor([](const std::vector<std::string>& lines) {
        // Two equal lines show that the reason is repeated for as long as the process runs, not
        // logged once.
        return std::count(lines.begin(), lines.end(), "ERROR: 1 ZELFrontend.xml missing") >= 2;
    })) << child->Dump();
    EXPECT_EQ(child->Count("Connecting CAN bus"), 0) << "nothing runs after a failed project";
    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(child->WaitForLine("Velnor: Exiting..."));
    EXPECT_FALSE(root.Exists("variableStorage.xml")) << "counters never read are not overwritten";
}

TEST_F(Process, LooksForTheDisplayAfterTheProjectAndInATestBuildOpensNoSerialDevice)
{
    root.Write("ZELFrontend.xml", frontEnd);
    root.Write("Data/Projects/Cell.prj", goodProject);
    Start();
    ASSERT_TRUE(child->WaitForLine("Connecting CAN bus")) << child->Dump();
    const std::vector<std::string> lines = child->Lines();
    const auto display = std::find(lines.begin(), lines.end(), "Display 4DS: Connecting...");
    ASSERT_NE(display, lines.end()) << child->Dump();
    EXPECT_EQ(*(display + 1), "Display 4DS: Detecting serial port");
    // If the limits line were missing, find would give the end, which is not before display, so
    // the check covers its presence too.
    EXPECT_LT(std::find(lines.begin(), lines.end(), "Numeric Limits on this machine:"), display);
    EXPECT_EQ(child->Count("Display 4DS: Trying serial port"), 0) << child->Dump();
    EXPECT_EQ(Stop(), 0);
}

struct Broken {
    const char* name;
    const char* frontEnd;  // null: the usual one
    const char* project;   // null: no project file
    // Compared as a part of the line after "ERROR: ", so the leading number is checked along with
    // the text.
    const char* reason;
};

// GoogleTest finds this through the namespace of Broken and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const Broken& b, std::ostream* os) { *os << b.name; }

class BrokenProject : public Process, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenProject, ShowsItsNumberedReason)
{
    const Broken& b = GetParam();
    // The usual front-end file names Data/Projects/Cell.prj. A case with both pointers null
    // therefore points at a project that was never written, which gives reason 4.
    root.Write("ZELFrontend.xml", b.frontEnd != nullptr ? b.frontEnd : frontEnd);
    if (b.project != nullptr) {
        root.Write("Data/Projects/Cell.prj", b.project);
    }
    Start();
    ASSERT_TRUE(child->WaitForLine(std::string("ERROR: ") + b.reason)) << child->Dump();
    EXPECT_EQ(Stop(), 0);
}

const std::string head = "<?xml version=\"1.0\"?>\n";

// The cases follow the loading order, each getting one step further before it fails, from reason 2
// for the front-end file to 31 for the robot file. Names that lead out of their folder give the
// same reason as a missing project (4) or a missing type (9). The last case is complete but asks
// for Type Arm, while the fixture wrote only Gantry.
INSTANTIATE_TEST_SUITE_P(
    Reasons, BrokenProject,
    ::testing::Values(
        Broken{"FrontEndNotXml", "<ZELModule><StartUp", nullptr, "2 ZELFrontend.xml not valid"},
        Broken{"NoProjectNamed", "<ZELModule><StartUp Other=\"x\"/></ZELModule>", nullptr, "3 Project not named"},
        Broken{"ProjectMissing", nullptr, nullptr, "4 project file not found"},
        Broken{"ProjectOutsideRoot", "<ZELModule><StartUp Project=\"../Cell.prj\"/></ZELModule>", nullptr,
               "4 project file not found"},
        Broken{"ProjectNotXml", nullptr, "<ProjectFile><Robot", "5 .prj not valid"},
        Broken{"NoProjectFile", nullptr, "<Other/>", "6 .prj file not complete"},
        Broken{"NoRobot", nullptr, "<ProjectFile/>", "7 .prj file not complete"},
        Broken{"RobotWithoutName", nullptr, "<ProjectFile><Robot Type=\"Gantry\"/></ProjectFile>",
               "8 .prj file not complete"},
        Broken{"RobotWithoutType", nullptr, "<ProjectFile><Robot Name=\"Cell\"/></ProjectFile>",
               "9 .prj file not complete"},
        Broken{"RobotTypeOutsideRobots", nullptr, "<ProjectFile><Robot Name=\"Cell\" Type=\"../../x\"/></ProjectFile>",
               "9 .prj file not complete"},
        Broken{"AxisWithoutType", nullptr,
               "<ProjectFile><Robot Name=\"Cell\" Type=\"Gantry\"/><ExternalAxis Number=\"0\"/></ProjectFile>",
               "10 .prj file not complete"},
        Broken{"RobotFileMissing", nullptr, "<ProjectFile><Robot Name=\"Cell\" Type=\"Arm\"/></ProjectFile>",
               "31 Robot Ini file not found"}),
    [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The console never types, as on the board: the keyboard thread waits in its read all the time.
TEST_F(Process, ABrokenBusSectionEndsWithStatus46EveryTimeWhileTheConsoleWaits)
{
    std::string broken = robotFile;
    const std::string zero = "GearZero=\"32000\"";
    // Only the first match is replaced, so joint 0 alone gets a value far above 65535. If the text
    // were no longer in the robot file, replace would throw and the test would fail instead of
    // passing on an intact file.
    broken.replace(broken.find(zero), zero.size(), "GearZero=\"1e30\"");
    // Overwrites the intact robot file that the fixture's constructor wrote.
    root.Write("Data/Robots/Gantry/Gantry.xml", broken);
    root.Write("ZELFrontend.xml", frontEnd);
    root.Write("Data/Projects/Cell.prj", goodProject);
    for (int run = 0; run < 3; ++run) {
        Start();
        // No signal is sent: the process has to end by itself, although its standard input stays
        // open and silent. A crash would give -2 and a hang -1, so 46 rules out both.
        EXPECT_EQ(child->WaitForExit(60s), 46) << "run " << run << "\n" << child->Dump();
        EXPECT_GE(child->Count("ProtocolZELCAN: joint GearZero outside the module's range 0..65535!"), 1)
            << child->Dump();
        // Gets rid of the old child before the next Start. Assignment alone would create the new
        // process first, and both use the same endpoint name and folder.
        child.reset();
    }
}

} // namespace
