// The built controller changed at its console and stopped by a signal before the change's quiet
// time is over: the ordered exit writes it into the project file.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "support/ScratchDataRoot.h"
#include "tests/core/ProcessKit.h"

namespace {

using namespace std::chrono_literals;

using ProcessKit::frontEnd;
using ProcessKit::robotFile;

const char* const project = "<?xml version=\"1.0\"?>\n<!-- cell 4 -->\n<ProjectFile>\n"
                            "<Robot Name=\"Cell\" Type=\"Gantry\" Tool=\"\"/>\n"
                            "<Program File=\"\" Override=\"30\" Repeat=\"false\" FileLogic=\"\"/>\n"
                            "</ProjectFile>\n";

bool StartsWith(const std::string& line, const std::string& prefix)
{
    return line.rfind(prefix, 0) == 0;
}

TEST(ProcessWriteBack, AnOverrideChangedJustBeforeSigtermIsInTheProjectFile)
{
    TestSupport::ScratchDataRoot root;
    root.Write("Data/Robots/Gantry/Gantry.xml", robotFile);
    root.Write("ZELFrontend.xml", frontEnd);
    root.Write("Data/Projects/Cell.prj", project);
    ProcessKit::Child child(VELNOR_EXECUTABLE, {}, root.Root(),
                            {{"VELNOR_CAN", "unix:@velnor-nobus-writeback-" + std::to_string(::getpid())}});
    ASSERT_TRUE(child.WaitForLine("Connecting CAN bus")) << child.Dump();

    // The keyboard's own override is 40: "o" asks for 50. The help that follows is printed once
    // the request is pending. Each of the first passes logs its bus attempt and then, a second
    // later, takes the pending request: an attempt logged after the help is one whose pass takes it.
    child.Type("o");
    child.Type("h");
    ASSERT_TRUE(child.WaitFor([](const std::vector<std::string>& lines) {
        int helps = 0;
        for (const std::string& line : lines) {
            helps += StartsWith(line, "Keyboard Commands:") ? 1 : 0;
            if (helps == 2 && line.find("Connecting CAN bus") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << child.Dump();
    child.Signal(SIGTERM);
    ASSERT_EQ(child.WaitForExit(60s), 0) << child.Dump();

    const std::vector<std::string> lines = child.Lines();
    const auto exiting = std::find(lines.begin(), lines.end(), "Velnor: Exiting...");
    const auto updated = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return StartsWith(line, "ProjectManager: Project file ") && line.find("Cell.prj updated") != std::string::npos;
    });
    ASSERT_NE(updated, lines.end()) << child.Dump();
    EXPECT_LT(exiting, updated) << "written by the exit, not by the debounce";

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(root.Read("Data/Projects/Cell.prj").c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* program = doc.FirstChildElement("ProjectFile")->FirstChildElement("Program");
    ASSERT_NE(program, nullptr);
    EXPECT_FLOAT_EQ(program->FloatAttribute("Override"), 50.0f);
    EXPECT_NE(root.Read("Data/Projects/Cell.prj").find("<!-- cell 4 -->"), std::string::npos);
}

TEST(ProcessWriteBack, WithoutAChangeTheExitLeavesTheProjectFileAsItIs)
{
    TestSupport::ScratchDataRoot root;
    root.Write("Data/Robots/Gantry/Gantry.xml", robotFile);
    root.Write("ZELFrontend.xml", frontEnd);
    root.Write("Data/Projects/Cell.prj", project);
    ProcessKit::Child child(VELNOR_EXECUTABLE, {}, root.Root(),
                            {{"VELNOR_CAN", "unix:@velnor-nobus-unchanged-" + std::to_string(::getpid())}});
    ASSERT_TRUE(child.WaitForLine("Connecting CAN bus")) << child.Dump();
    child.Signal(SIGTERM);
    ASSERT_EQ(child.WaitForExit(60s), 0) << child.Dump();
    EXPECT_EQ(child.Count("ProjectManager: Project file "), 0) << child.Dump();
    EXPECT_EQ(root.Read("Data/Projects/Cell.prj"), project);
}

} // namespace
