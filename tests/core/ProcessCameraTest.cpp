// The controller process with a simulated camera in its project: the camera is configured at
// start, the status line shows its target, and the start program moves the gantry of the
// simulated bus to that target.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ScratchDataRoot.h"
#include "tests/core/ProcessKit.h"

namespace {

using namespace std::chrono_literals;

// Runs the bus simulator and the controller as two child processes on a scratch copy of the demo
// data, with this project and the program below written over the copy. The camera's fixed pose
// goes from the project into a program variable, from there into a joint move, and comes back as
// text in the controller's status line. The bus must be ready before the controller starts, and
// the controller is stopped before the bus.
const char* const project = R"(<?xml version="1.0"?>
<ProjectFile>
  <Robot Name="Demo" Type="ZELGantry" Tool="NoTool.xml" Homepos="0 0 0" VelocitySetting="0"/>
  <Program File="Pick.xml" Override="100" Repeat="false" DefaultState="1" FileLogic=""/>
  <Cameras>
    <HwCamera Type="Sim" Name="Belt" X="200" Y="150" Z="-60" A="0" B="0" C="0"/>
  </Cameras>
</ProjectFile>
)";

// The names tie the parts together: "Belt" is the camera in the project, and "Target" and "Class"
// are the stores the camera statement fills. The Joint statement then reads "Target", so it has to
// come after the camera statement.
const char* const program = R"(<?xml version="1.0"?>
<Program>
<Header Software="Velnor V617-13-014-RC1" RobotType="ZELGantry" RobotName="Demo" GripperType="NoTool.xml"/>
<Store Nr="1" Type="position" Name="Target"/>
<Store Nr="2" Type="number" Name="Class" Value="0"/>
<Camera Nr="3" CameraName="Belt" CameraType="IFMO2D" VarTargetPos="Target" VarModelClass="Class"/>
<Joint Nr="4" Source="variable" VariableName="Target" velPercent="60" acc="100" smooth="0"
       AbortCondition="false" Descr="to the part"/>
</Program>
)";

TEST(ProcessCamera, TheStartProgramMovesTheGantryToTheSimulatedCamerasTarget)
{
    TestSupport::ScratchDataRoot root;
    ProcessKit::CopyDemoRoot(VELNOR_DEMO_ROOT, root.Path());
    // Written after the copy, so that these files replace any of the same name from the demo root.
    root.Write("Data/Projects/Demo.prj", project);
    root.Write("Data/Programs/Pick.xml", program);
    const std::string endpoint = ProcessKit::BusEndpoint("camera");
    ProcessKit::DemoBus bus(VELNOR_BUSSIM, endpoint, root.Root());
    ASSERT_TRUE(bus.WaitReady()) << bus.Dump();

    ProcessKit::Child velnor(VELNOR_EXECUTABLE, {}, root.Root(), {{"VELNOR_CAN", endpoint}});
    ASSERT_TRUE(velnor.WaitForLine("Camera Belt added")) << velnor.Dump();
    // A fatal failure inside the helper only leaves the helper; this wrapper makes the test stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(ProcessKit::EnableAndStartProgram(velnor));
    // Z points down on this gantry: the target's -60 mm is joint 3 at 60.
    ASSERT_TRUE(velnor.WaitFor(
        [](const std::vector<std::string>& lines) {
            // One single line must show the pose, the joints and the stopped program together. A
            // line that passes through the target while the program still runs does not count.
            for (const std::string& l : lines) {
                if (l.rfind("Pos: 200.0 150.0 -60.0 ", 0) == 0 &&
                    l.find("Joints: 200.0 150.0 60.0 ") != std::string::npos &&
                    l.find("Prog: Stp") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        120s))
        << velnor.Dump();
    EXPECT_GE(velnor.Count("   Cam: CONNECTED Pos 200.0, 150.0, -60.0, Ori 0.0, 0.0, 0.0 Mod 1"), 1);
    EXPECT_EQ(velnor.Count("IPO ERROR"), 0) << velnor.Dump();

    // The controller goes first, while its bus is still there, and both must end with exit code 0.
    velnor.Signal(SIGINT);
    EXPECT_EQ(velnor.WaitForExit(), 0) << velnor.Dump();
    bus.Signal(SIGINT);
    EXPECT_EQ(bus.WaitForExit(), 0) << bus.Dump();
}

} // namespace
