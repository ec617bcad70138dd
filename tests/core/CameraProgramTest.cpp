// A project with a camera on the simulated gantry: the project reader configures the camera (a
// simulated one, or a smart camera on a fake sensor), a program takes its target through the
// "Camera" statement and the robot moves there; a camera without a valid target stops the program
// where it stands. A "Plugin" statement waits for the smart-camera plug-in's target and the robot
// then moves there. The controller's interpreters share one plug-in manager, whose worker thread
// starts only with the first program that uses a plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "programs/ProgramMemory.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/ScratchDataRoot.h"
#include "support/ThreadNames.h"
#include "tests/core/GantryKit.h"
#include "tests/vision/CameraKit.h"
#include "tests/vision/SmartCameraKit.h"
#include "vision/CameraManager.h"

namespace {

using GantryKit::WaitFor;
using TestSupport::EventRecorder;

// Runs pick programs on a simulated three-axis gantry whose target comes from a camera or from a
// smart-camera plug-in. CameraCell builds the setting: project and robot files in a scratch
// directory, modules on a virtual bus, and a controller enabled and ready. A test loads a program,
// lets it end or feeds a fake sensor while it waits, then compares recorded error events, program
// variables, the published pose and the module positions. Registry, event recorder and process
// health are shared by the process, so the cell resets them around each test.
const char* const pickProgram =
    "<Store Nr=\"1\" Type=\"position\" Name=\"Target\"/>\n"
    "<Store Nr=\"2\" Type=\"number\" Name=\"Class\" Value=\"0\"/>\n"
    "<Camera Nr=\"3\" CameraName=\"BELT\" CameraType=\"IFMO2D\" VarTargetPos=\"Target\" VarModelClass=\"Class\"/>\n"
    "<Joint Nr=\"4\" Source=\"variable\" VariableName=\"Target\" velPercent=\"100\" acc=\"100\" smooth=\"0\" "
    "AbortCondition=\"false\" Descr=\"\"/>\n";

// Differs from the program above only in statement 3, so the same variables and the same final
// move serve both ways of getting a target. Statements are numbered from 1 here, while the
// interpreter counts from 0: statement 3 is command 2 in the checks below.
const char* const pluginProgram =
    "<Store Nr=\"1\" Type=\"position\" Name=\"Target\"/>\n"
    "<Store Nr=\"2\" Type=\"number\" Name=\"Class\" Value=\"0\"/>\n"
    "<Plugin Nr=\"3\" PluginName=\"PluginSmartCameraIFMO2D\" VarTargetPos=\"Target\" VarModelClass=\"Class\"/>\n"
    "<Joint Nr=\"4\" Source=\"variable\" VariableName=\"Target\" velPercent=\"100\" acc=\"100\" smooth=\"0\" "
    "AbortCondition=\"false\" Descr=\"\"/>\n";

// A sensor looking straight down from (100, 50, 300), 0.5 mm a pixel: pixel (400, 280) lies at (140, 30, 50).
std::string Geometry()
{
    // The height follows from 300 - 250 = 50. The target lies 40 mm in X and 20 mm in Y from the
    // origin, which at 0.5 mm a pixel is 80 and 40 pixels.
    return "ScaleX=\"0.5\" ScaleY=\"0.5\" OriginX=\"100\" OriginY=\"50\" OriginZ=\"300\" LookX=\"0\" LookY=\"0\" "
           "LookZ=\"-1\" UpX=\"1\" UpY=\"0\" UpZ=\"0\" ZDistance=\"250\"";
}

// The gantry's modules on a virtual bus, and a controller configured from a project file.
class CameraCell {
public:
    // Leaves the controller connected, with motors enabled and no program loaded. Failures are
    // reported with EXPECT because googletest's ASSERT returns from the function, which a
    // constructor does not allow; a test therefore goes on even if the setup went wrong.
    explicit CameraCell(const std::string& cameras) : hub(Sim::VirtualCanHub::UniqueEndpoint("camera"))
    {
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        // An earlier test in the same process may have left a failure here, and the check after
        // reading the project would then report it as this cell's.
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        // One file describes the robot to both sides: the project names it by its type for the
        // controller, and the simulated modules are loaded from it.
        const std::string robotFile =
            root.Write("Data/Robots/Gantry/Gantry.xml", GantryKit::RobotFile("ZELCANV2", true));
        root.Write("Projects/Cell.prj", "<?xml version=\"1.0\"?>\n<ProjectFile>\n"
                                        "<Robot Name=\"Cell\" Type=\"Gantry\" Tool=\"\"/>\n" +
                                            cameras + "\n</ProjectFile>\n");
        root.Write("Data/Programs/pick.xml", GantryKit::ProgramText(pickProgram));
        hub.Start();
        runner = std::make_unique<Sim::SimBusRunner>(hub.Endpoint());
        std::string error;
        EXPECT_TRUE(modules.Load(*runner, robotFile, {}, &error)) << error;
        runner->Start();
        // The recorder keeps its events in static storage, so those of the test before have to go
        // before the new controller reports to it.
        EventRecorder::Clear();
        rm = std::make_unique<RobotMaster>();
        rm->MotionInterpreter().eventCallback = &EventRecorder::Record;
        // The program must end by itself, otherwise WaitEnd would never see it stopped.
        rm->MotionInterpreter().replayMode.store(IPO::ReplayOnce);
        // The process's section owners: the camera section reaches the camera registry.
        ProjectManager pm;
        EXPECT_EQ(pm.ReadProjectFile("Projects/Cell.prj", rm.get()), 0);
        EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "na");
        // Reading the project has created the protocol, but it must be pointed at this cell's hub
        // before it connects.
        rm->Protocol()->can.SetEndpoint(hub.Endpoint());
        EXPECT_TRUE(rm->Protocol()->Connect());
        RobotMasterTestAccess::HardwareBusy(*rm).store(true);
        rm->Protocol()->ResetError();
        // Enabling follows the reset of errors, and the busy flag is up around both calls and down
        // again before FinishInit.
        rm->Protocol()->EnableMotors(true);
        RobotMasterTestAccess::HardwareBusy(*rm).store(false);
        rm->FinishInit();
        // Programs need enabled motors, so the cell is handed to the test only when the hardware
        // reports no error.
        EXPECT_TRUE(WaitFor([&] { return rm->GetRobotState().hardwareState == "NoError"; }));
    }
    // The controller goes first, while the modules still answer it. The camera registry belongs to
    // the process, so its cameras would otherwise stay for the next test.
    ~CameraCell()
    {
        rm.reset();
        runner->Stop();
        Camera::CameraManager::Instance().Clear();
    }
    void RunPick() { Run("pick.xml"); }
    // A failed ASSERT in here ends only this helper; the calling test carries on with its own
    // checks.
    void Run(const std::string& program)
    {
        ASSERT_EQ(rm->MotionInterpreter().LoadProgramSynchronous(program, true), 0);
        rm->StartProgram();
        WaitEnd();
    }
    // Serves a normal end as well as a stop by an error. It asks for the stopped state together
    // with a negative command index, so a program standing at a statement does not count as ended.
    void WaitEnd()
    {
        ASSERT_TRUE(WaitFor([&] {
            return rm->MotionInterpreter().GetRunState() == IPO::RunStateStopped &&
                   rm->MotionInterpreter().currentCommand.load() < 0;
        }));
    }
    // Compares the position only, taken from the last column of the pose matrix, to within 0.05
    // mm. The orientation is not looked at.
    bool PoseIs(float x, float y, float z) const
    {
        const DataTypes::RobotState s = rm->GetRobotState();
        return std::fabs(s.pose(0, 3) - x) < 0.05f && std::fabs(s.pose(1, 3) - y) < 0.05f &&
               std::fabs(s.pose(2, 3) - z) < 0.05f;
    }
    // The module's own position in millimetres at 100 raw units each: a raw 12000 is 120.0. It
    // shows where the simulated hardware is, not where the controller believes it to be.
    float Module(int j) const { return static_cast<float>(modules.joints[j]->RawPosition()) / 100.0f; }

    // Members are destroyed in reverse order, so the directory and the hub outlast everything that
    // uses them.
    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    Sim::VirtualCanHub hub;
    std::unique_ptr<Sim::SimBusRunner> runner;
    Sim::SimZelV2Robot modules;
    std::unique_ptr<RobotMaster> rm;
};

TEST(CameraProgram, TheRobotMovesToTheSimulatedCamerasTarget)
{
    CameraCell cell("<Cameras><HwCamera Type=\"Sim\" Name=\"Belt\" X=\"120\" Y=\"80\" Z=\"40\"/></Cameras>");
    // The project says "Belt", the program "BELT" and this line "belt"; all three must find the
    // same camera.
    ASSERT_TRUE(Camera::CameraManager::Instance().Get("belt"));
    cell.RunPick();
    EXPECT_TRUE(TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecError).empty());

    const Programs::MemoryPosition target = cell.rm->ProgramVariables().GetVariable("target");
    EXPECT_FLOAT_EQ(target.state.pose(0, 3), 120.0f);
    // The program stores 0 first, so a 1 can only have been written by the camera statement.
    EXPECT_DOUBLE_EQ(cell.rm->ProgramVariables().GetVariable("class").value, 1.0);
    // The published pose is the camera's target, and the modules were driven to its joints.
    ASSERT_TRUE(WaitFor([&] {
        const DataTypes::RobotState s = cell.rm->GetRobotState();
        return std::fabs(s.pose(0, 3) - 120.0f) < 0.05f && std::fabs(s.pose(1, 3) - 80.0f) < 0.05f &&
               std::fabs(s.pose(2, 3) - 40.0f) < 0.05f;
    }));
    // Taken after the pose has arrived, so these joint set-points are the final ones and the
    // modules can be compared with fixed values.
    const DataTypes::RobotState s = cell.rm->GetRobotState();
    ASSERT_TRUE(WaitFor([&] {
        for (int j = 0; j < 3; ++j) {
            if (std::fabs(cell.Module(j) - s.jointSetpoints[j]) > 0.05f) {
                return false;
            }
        }
        return true;
    }));
    // Keeps the comparison above from passing with everything at zero: the joints together must
    // have moved by more than 1.
    EXPECT_GT(std::fabs(s.jointSetpoints[0]) + std::fabs(s.jointSetpoints[1]) + std::fabs(s.jointSetpoints[2]), 1.0f);
}

TEST(CameraProgram, ACameraWithoutAValidTargetStopsTheProgramBeforeAnyMove)
{
    CameraCell cell("<Cameras/>");
    auto camera = std::make_shared<CameraKit::TestCamera>("IFMO2D", "Belt");
    camera->valid = false;
    // Added after the project has been read, whose own camera section is empty, so this is the
    // only camera under that name.
    Camera::CameraManager::Instance().Add(camera);
    cell.RunPick();

    const auto errors = TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecError);
    ASSERT_EQ(errors.size(), 1u);
    // The message gives the name as the program spells it, not as the camera is called.
    EXPECT_EQ(errors[0].text, "IPO ERROR: CommandCamera: Camera BELT has no valid target");
    EXPECT_EQ(errors[0].command, 2);
    // The variable still holds where the robot stood, and the robot is still there.
    const Programs::MemoryPosition target = cell.rm->ProgramVariables().GetVariable("target");
    const DataTypes::RobotState s = cell.rm->GetRobotState();
    EXPECT_NEAR(target.state.pose(0, 3), s.pose(0, 3), 0.01f);
    // Still the 0 from the program's own Store statement: a failed camera statement writes no
    // class.
    EXPECT_DOUBLE_EQ(cell.rm->ProgramVariables().GetVariable("class").value, 0.0);
    for (int j = 0; j < 3; ++j) {
        // The gantry starts at zero, so zero set-points and module positions show that the move
        // after the camera statement never began.
        EXPECT_NEAR(s.jointSetpoints[j], 0.0f, 0.01f) << j;
        EXPECT_NEAR(cell.Module(j), 0.0f, 0.05f) << j;
    }
}

// One frame from the sensor and what the program must make of it. The frame is a std::string
// because one of them is put together by a helper at run time.
struct SensorCase {
    const char* name;
    std::string frame;
    const char* error;  // empty: the robot moves to (140, 30, 50)
};

class SmartCameraProgram : public ::testing::TestWithParam<SensorCase> {};

TEST_P(SmartCameraProgram, TakesTheTargetFromTheSensorOrStopsWithoutOne)
{
    // Declared before the cell, so the sensor is still there when the cell's camera is taken down.
    SmartCameraKit::FakeSensor sensor;
    // The sensor's port is known only at run time, so the project text is built around it.
    CameraCell cell("<Cameras><HwCamera Type=\"IFMO2D\" Name=\"Belt\" Active=\"True\" IP=\"127.0.0.1\" Port=\"" +
                    std::to_string(sensor.Port()) + "\" " + Geometry() + "/></Cameras>");
    const auto camera = Camera::CameraManager::Instance().Get("belt");
    ASSERT_TRUE(camera);
    // The camera connects as soon as the project has configured it, without any program running.
    ASSERT_TRUE(sensor.Accept());
    ASSERT_TRUE(sensor.Send(SmartCameraKit::Frame(GetParam().frame), {20, 5}));
    // The camera statement does not wait for a picture, so the frame has to be evaluated before
    // the program starts. The flag goes up for failed and unreadable frames too.
    ASSERT_TRUE(WaitFor([&] { return camera->newResult.load(); }));
    cell.RunPick();
    const auto errors = TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecError);
    // Looks at the first character, because comparing the pointer itself would not tell whether
    // the text is empty.
    if (*GetParam().error == '\0') {
        EXPECT_TRUE(errors.empty());
        // The third value of the passing frame, 3, is the model class.
        EXPECT_DOUBLE_EQ(cell.rm->ProgramVariables().GetVariable("class").value, 3.0);
        ASSERT_TRUE(WaitFor([&] { return cell.PoseIs(140, 30, 50); }));
        return;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, GetParam().error);
    const DataTypes::RobotState s = cell.rm->GetRobotState();
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(s.jointSetpoints[j], 0.0f, 0.01f) << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SmartCameraProgram,
    ::testing::Values(SensorCase{"Pass", SmartCameraKit::Pass(0.9, 1, 3, 400, 280, 0, 0.1), ""},
                      // A PASS whose values do not all read is no target, not a target at its zeros.
                      SensorCase{"UnreadablePass", "0000startPASS#0.9#1#3#400#two#0#0.1",
                                 "IPO ERROR: CommandCamera: Camera BELT has no valid target"},
                      SensorCase{"Fail", "0000startFAIL", "IPO ERROR: CommandCamera: Camera BELT has no valid target"}),
    [](const ::testing::TestParamInfo<SensorCase>& info) { return std::string(info.param.name); });

TEST(CameraProgram, APluginStatementWaitsForThePluginsTargetAndTheRobotMovesThere)
{
    SmartCameraKit::FakeSensor sensor;
    CameraCell cell("<Cameras/>");
    // Has to be on disk before the program is loaded, because loading a program with a plug-in is
    // what sets the plug-in worker going.
    cell.root.Write("Data/Plugins/ConfigSmartCameraIFMO2D.xml",
                    "<Configuration><Cam0Connection IP=\"127.0.0.1\" Port=\"" + std::to_string(sensor.Port()) +
                        "\"/><Cam0Geometry " + Geometry() + "/></Configuration>");
    cell.root.Write("Data/Programs/plugin.xml", GantryKit::ProgramText(pluginProgram));
    // Sends the lidar's search for serial devices into the scratch directory, so the ports of the
    // machine running the test play no part.
    RobotMasterTestAccess::Plugins(*cell.rm).lidar.SetSysfsRoot(cell.root.Root() + "sys/class/tty/");

    ASSERT_EQ(cell.rm->MotionInterpreter().LoadProgramSynchronous("plugin.xml", true), 0);
    EXPECT_TRUE(cell.rm->MotionInterpreter().flagUsesPlugins.load());
    // Started directly and not through Run, which would wait for the end of a program that cannot
    // end before the sensor has sent its frame.
    cell.rm->StartProgram();
    ASSERT_TRUE(sensor.Accept());
    // Waiting at the statement: the class variable says no target yet.
    ASSERT_TRUE(WaitFor([&] {
        // The program stored 0, so -1 shows that the plug-in statement has begun and marked the
        // target as missing.
        return cell.rm->MotionInterpreter().currentCommand.load() == 2 &&
               cell.rm->ProgramVariables().GetVariable("class").value == -1.0;
    }));
    // Waiting for a target is not a stop: the program stays in the running state.
    EXPECT_EQ(cell.rm->MotionInterpreter().GetRunState(), IPO::RunStateRunning);

    // The class is 4 here, different from the stored 0 and from the -1 of the wait, so the check
    // below proves that this frame was used.
    ASSERT_TRUE(sensor.Send("0000startPASS#0.9#1#4#400#280#0#0.1stop"));
    cell.WaitEnd();
    EXPECT_TRUE(TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecError).empty());
    EXPECT_DOUBLE_EQ(cell.rm->ProgramVariables().GetVariable("class").value, 4.0);
    EXPECT_TRUE(cell.log.Contains("Plugin: X=140.0 Y=30.0 Z=50.0 -- A=0.0 B=0.0 C=0.0  - ModelClass=4"));
    ASSERT_TRUE(WaitFor([&] { return cell.PoseIs(140, 30, 50); }));
    EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "na");
}

TEST(CameraProgram, TheInterpretersShareOnePluginWorkerThatStartsWithTheFirstPluginProgram)
{
    const char* const worker = "plugin-worker";
    CameraCell cell("<Cameras><HwCamera Type=\"Sim\" Name=\"Belt\" X=\"120\" Y=\"80\" Z=\"40\"/></Cameras>");
    // The two plug-in programs are only loaded in this test, never started, so neither a sensor
    // nor a plug-in configuration is needed.
    cell.root.Write("Data/Programs/plugin.xml", GantryKit::ProgramText(pluginProgram));
    cell.root.Write("Data/Programs/logic.xml",
                    GantryKit::ProgramText("<Store Nr=\"1\" Type=\"position\" Name=\"Seen\"/>\n"
                                           "<Store Nr=\"2\" Type=\"number\" Name=\"SeenClass\" Value=\"0\"/>\n"
                                           "<Plugin Nr=\"3\" PluginName=\"PluginSmartCameraIFMO2D\" "
                                           "VarTargetPos=\"Seen\" VarModelClass=\"SeenClass\"/>\n"));
    // The controller runs, and a camera program runs to its end: no program has needed a plug-in.
    EXPECT_EQ(TestSupport::ThreadsNamed(worker), 0);
    cell.RunPick();
    // A camera statement goes through the camera registry and needs no plug-in, so even a finished
    // camera program leaves the worker unstarted.
    EXPECT_EQ(TestSupport::ThreadsNamed(worker), 0);

    ASSERT_EQ(cell.rm->MotionInterpreter().LoadProgramSynchronous("plugin.xml", true), 0);
    ASSERT_TRUE(cell.rm->MotionInterpreter().IsProgramLoaded());
    // The new thread may take a moment to appear under its name, hence the wait and not a plain
    // comparison.
    EXPECT_TRUE(WaitFor([&] { return TestSupport::ThreadsNamed(worker) == 1; }));
    // The project switches the header check off for the motion programs only.
    cell.rm->LogicInterpreter().flagIgnoreConsistencyCheck.store(true);
    ASSERT_EQ(cell.rm->LogicInterpreter().LoadProgramSynchronous("logic.xml", true), 0);
    ASSERT_TRUE(cell.rm->LogicInterpreter().IsProgramLoaded());
    EXPECT_TRUE(cell.rm->LogicInterpreter().flagUsesPlugins.load());
    // Two interpreters now hold programs that use a plug-in. A plug-in manager for each would give
    // two workers.
    EXPECT_EQ(TestSupport::ThreadsNamed(worker), 1);
}

TEST(CameraProgram, APluginStatementWithoutItsSensorStopsTheProgramWithAnError)
{
    CameraCell cell("<Cameras/>");
    // No sensor at that address: the plug-in cannot connect.
    cell.root.Write("Data/Plugins/ConfigSmartCameraIFMO2D.xml",
                    "<Configuration><Cam0Connection IP=\"\" Port=\"1\"/><Cam0Geometry/></Configuration>");
    cell.root.Write("Data/Programs/plugin.xml", GantryKit::ProgramText(pluginProgram));
    RobotMasterTestAccess::Plugins(*cell.rm).lidar.SetSysfsRoot(cell.root.Root() + "sys/class/tty/");
    // Returns once the error has ended the program; no sensor has to act in between.
    cell.Run("plugin.xml");
    const auto errors = TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "IPO ERROR: PluginManager - Camera not connected!");
    // Counted from 0, so this is the third statement, the plug-in one. The move behind it is not
    // reached, as the zero set-points confirm.
    EXPECT_EQ(errors[0].command, 2);
    const DataTypes::RobotState s = cell.rm->GetRobotState();
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(s.jointSetpoints[j], 0.0f, 0.01f) << j;
    }
}

} // namespace
