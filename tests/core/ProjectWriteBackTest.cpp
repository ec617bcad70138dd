// The project file's write-back on files in a scratch data root: a project read, changed in the
// running objects and written again; the debounce on a hand-driven clock; the positional rewrite of
// the repeated sections; failures that keep the change pending.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/PLCInterfaceTrigger.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "core/Shutdown.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"
#include "tests/core/GantryKit.h"

namespace {

using namespace std::chrono_literals;
using PLCTrigger::PLCInterfaceTrigger;

// Changes running objects after reading a project, has the ProjectManager write them back and
// checks the file, the log and the pending flag. QueueUpdateProjectFile marks a change and
// UpdateConfiguration writes it, either once the debounce on the test clock allows it or at once
// when forced; a failed write leaves the change queued. Values are collected from the RobotMaster,
// the settings singletons, the manager and the section owners, so a test changes them there,
// queues and then reads the file again. Because the singletons outlive a test, the fixture resets
// the ones it depends on.
const char* const projectName = "Projects/Cell.prj";

// The section owners of cameras, Modbus and cloud as they will run; each may be absent.
class Owners : public ProjectSectionOwners {
public:
    // Each flag is the answer its callback gives. With false the manager leaves the section as the
    // file has it, which is how a test stands in for an owner that is not running.
    bool cameras = false;
    bool modbus = false;
    bool cloud = false;
    CloudSettings cloudSettings;
    // Runs inside the camera callback and so in the middle of a write, which gives a test a point
    // where the write has begun but the file is not yet updated.
    std::function<void()> duringWrite;
    bool WriteCameras(tinyxml2::XMLElement* element) override
    {
        // Called before the flag is looked at, so the hook also works in tests that have no
        // running camera owner.
        if (duringWrite) {
            duringWrite();
        }
        if (!cameras) {
            return false;
        }
        element->InsertNewChildElement("Camera")->SetAttribute("Name", "top");
        return true;
    }
    // The numbers are filled in whatever the answer is; the caller has to go by the returned flag.
    bool GetModbus(int* port, int* maxConnections) override
    {
        *port = 1502;
        *maxConnections = 3;
        return modbus;
    }
    bool GetCloud(CloudSettings* settings) override
    {
        *settings = cloudSettings;
        return cloud;
    }
};

// Holds one controller with its scratch root and clock. The manager is built from owners and
// clock, so both have to stay declared above it.
class WriteBack : public ::testing::Test {
protected:
    WriteBack()
    {
        LogSingleton& settings = LogSingleton::instance();
        settings.SetWorkingDirectory(root.Path().string());
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        // The interface settings are shared by the whole process. Without this reset, the numbers
        // of an earlier test would appear in the file written by the next one.
        ControllerSettings::instance().set_plcInterface(PLCInterfaceConfig{});
        // The second-generation protocol keeps the DIO module IDs it is given.
        root.Write("Data/Robots/Gantry/Gantry.xml", GantryKit::RobotFile("ZELCANV2", true));
    }
    // Runs while the members still exist. The gripper name matters most here: some failure cases
    // store one that cannot be written as XML, and left in the settings it would make the next
    // test's write fail.
    ~WriteBack() override
    {
        ControllerSettings::instance().set_robotGripper("");
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
    }
    // Writes the project of the robot line and the given sections and reads it into the controller.
    void Open(const std::string& sections, const std::string& name = projectName)
    {
        root.Write(name, Project(sections));
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on with a
        // project that was not read.
        ASSERT_EQ(pm.ReadProjectFile(name, &rm), 0) << name;
        ASSERT_EQ(Reason(), "na");
        // Reading logs lines of its own. After clearing, the counts and searches in a test cover
        // only what the write-back says.
        log.Clear();
    }
    // The system shutdown's case: an override change pending, a harmless power-off command.
    void PendingOverrideBeforeShutdown()
    {
        Open("<Program File=\"\" Override=\"30\" FileLogic=\"\"/>\n");
        // The robot gets the same hand-driven clock as the manager, so no real time enters these
        // tests.
        rm.SetOperationsClock(&clock);
        // Shutdown keeps these pointers outside the fixture. A test that uses this helper must
        // call Init with null pointers before it ends, or they would outlive the objects they
        // point to.
        Shutdown::Init(&pm, &rm);
        Shutdown::SetPowerOffCommand("true");
        // Differs from the 30 in the file, so the number found there later shows whether the write
        // took place. Changing the override and queueing the write are separate steps here.
        rm.SetOverride(12.0f);
        pm.QueueUpdateProjectFile();
    }
    static std::string Project(const std::string& sections)
    {
        return "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot Name=\"Cell\" Type=\"Gantry\" Tool=\"\"/>\n" + sections +
               "</ProjectFile>\n";
    }
    // Queues a change and forces the write.
    bool Write()
    {
        // Queueing comes first because forcing skips only the waiting time, not the question
        // whether anything has changed.
        pm.QueueUpdateProjectFile();
        return pm.UpdateConfiguration(&rm, true);
    }
    // Counts finished writes by their log line since the log was last cleared. The full path is
    // part of the text, so a project with another name needs its name passed in.
    int Writes(const std::string& name = projectName) const
    {
        return log.Count("ProjectManager: Project file " + root.Root() + name + " updated");
    }
    static std::string Reason() { return ProcessHealth::instance().get_seriousFailReason(); }
    // The children of "ProjectFile" as "Name" or "Name[key]" by the element's identifying attribute.
    std::string Shape(const std::string& name = projectName) const
    {
        tinyxml2::XMLDocument doc;
        // The parse result is not looked at: a file without a readable ProjectFile gives an empty
        // shape, which then fails the caller's comparison.
        doc.Parse(root.Read(name).c_str());
        std::string shape;
        const tinyxml2::XMLElement* project = doc.FirstChildElement("ProjectFile");
        for (const tinyxml2::XMLElement* e = project != nullptr ? project->FirstChildElement() : nullptr; e != nullptr;
             e = e->NextSiblingElement()) {
            shape += shape.empty() ? "" : " ";
            shape += e->Name();
            // The order decides which attribute is shown, because the loop stops at the first one
            // present. An axis has both Number and ID and appears by its slot, an output by its
            // number rather than its empty name, and a trigger, having neither, by its program.
            for (const char* key : {"Number", "ID", "Name"}) {
                // Robot also has a Name but occurs once, so it is left without a key to keep the
                // expected texts short.
                if (const char* value = e->Attribute(key); value != nullptr && std::string(e->Name()) != "Robot") {
                    shape += std::string("[") + value + "]";
                    break;
                }
            }
        }
        return shape;
    }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    TestSupport::TestClock clock;
    RobotMaster rm;
    Owners owners;
    ProjectManager pm{&owners, clock};
};

// ---------------------------------------------------------------------------------------------
// What is written

const char* const goldenInput = R"(<?xml version="1.0"?>
<!-- cell 4, line 2 -->
<ProjectFile Customer="Acme">
    <Robot Name="Cell" Type="Gantry" Tool="old.xml" Homepos="1 2 3" VelocitySetting="2"/>
    <Program File="Main.xml" Override="30" Repeat="true" DefaultState="1" FileLogic="" Note="keep"/>
    <VirtualBox active="false" xMin="0" xMax="0" yMin="0" yMax="0" zMin="0" zMax="0"/>
    <ExternalAxis Name="rail" Type="Linear" Number="0" MotionMode="Velocity" Extra="dropped"/>
    <DIOModule ID="5" Site="left"/>
    <DOut Number="3" Name="clamp" ResetState="True" ErrorState="NoChange"/>
    <PLCInterface Active="true" AutoConnect="false" Panel="A"/>
    <PLCInterfaceIn EnableNumber="1" PlayNumber="2"/>
    <PLCInterfaceOut NoFaultNumber="4"/>
    <PLCInterfaceRefSequence JointToRef0="2" RefDelay0="7"/>
    <PLCTrigger Active="true" DIn="6" Type="Program" Name="pick.xml" Extra="dropped"/>
    <OperationModes Active="false" ManualMaxVelMMPerSec="100"/>
    <!-- the cameras are set up by the integrator -->
    <Cameras>
        <Camera Name="old"/>
    </Cameras>
    <Maintenance Due="2027-01-01">
        <Note>greased</Note>
    </Maintenance>
</ProjectFile>
)";

// Attributes kept where they stand, new ones after them; the removed output 3 and the dropped
// attributes of re-created elements are gone; without running camera, Modbus and cloud owners
// their sections stay as the file has them.
const char* const goldenOutput = R"(<?xml version="1.0"?>
<!-- cell 4, line 2 -->
<ProjectFile Customer="Acme">
    <Robot Name="Cell" Type="Gantry" Tool="Tools/Gripper2.xml" Homepos="1 2 3" VelocitySetting="2"/>
    <Program File="Main.xml" Override="75.5" Repeat="False" DefaultState="0" FileLogic="" Note="keep"/>
    <VirtualBox active="True" xMin="-100" xMax="100" yMin="-50" yMax="50" zMin="0" zMax="0.1"/>
    <ExternalAxis Type="Linear" Kinematic="Dependent" Number="0" ID="0" MotionMode="Velocity" GearScale="0" Min="-1000" Max="1000" VelMax="0" Acc="0" AccInc="0" DirectionAngleToY="0" lz0="0" Dir="1" Offset="0"/>
    <ExternalAxis Type="Rotary" Kinematic="Independent" Number="2" ID="66" MotionMode="Torque" GearScale="0.10000000000000001" Min="-1000" Max="1000" VelMax="0" Acc="0" AccInc="0" DirectionAngleToY="90" lz0="0" Dir="1" Offset="0"/>
    <DIOModule ID="5" Site="left"/>
    <DIOModule ID="7"/>
    <DOut Number="10" Name="" ResetState="NoChange" ErrorState="False"/>
    <DOut Number="63" Name="" ResetState="True" ErrorState="NoChange"/>
    <PLCInterface Active="true" AutoConnect="true" Panel="A"/>
    <PLCInterfaceIn EnableNumber="1" PlayNumber="2" PauseNumber="-1" AltStartNumber="-1" AltStopNumber="-1" RequestReferenceNumber="-1" ShutdownNumber="12" AddJointNumber="-1" AddLinearNumber="-1" StartMissionNumber="-1"/>
    <PLCInterfaceOut NoFaultNumber="4" FaultNumber="-1" ProgramRunningNumber="-1" ProgramNotRunningNumber="-1" RobotIsReferenced="-1" MissionRunningNumber="-1"/>
    <PLCTrigger Active="True" DIn="6" Type="Program" Name="pick.xml"/>
    <PLCTrigger Active="False" GSig="40" Type="Mission" Name="m.xml"/>
    <PLCInterfaceRefSequence JointToRef0="2" RefDelay0="7"/>
    <OperationModes Active="false" ManualMaxVelMMPerSec="100"/>
    <!-- the cameras are set up by the integrator -->
    <Cameras>
        <Camera Name="old"/>
    </Cameras>
    <Maintenance Due="2027-01-01">
        <Note>greased</Note>
    </Maintenance>
</ProjectFile>
)";

TEST_F(WriteBack, TheRunningSettingsReplaceTheirValuesAndEverythingElseStays)
{
    // The program has to exist on disk because it is really loaded below; the file name written
    // back comes with a loaded program.
    root.Write("Data/Programs/Main.xml", GantryKit::ProgramText(GantryKit::Joint(1, 10, 10, 10)));
    // Written directly instead of through Open, which would supply its own header and Robot line,
    // while this test needs its own text down to the comment before the root.
    root.Write(projectName, goldenInput);
    ASSERT_EQ(pm.ReadProjectFile(projectName, &rm), 0);
    ASSERT_EQ(rm.MotionInterpreter().LoadProgramSynchronous(pm.startProgramFile, true), 0);
    ASSERT_TRUE(rm.MotionInterpreter().IsProgramLoaded());

    // Changes as the operator commands and text commands make them.
    ControllerSettings& settings = ControllerSettings::instance();
    settings.set_robotGripper("Tools/Gripper2.xml");
    // Appears as 75.5 in the file but as 75.500000 in the log line checked below, since the two
    // are formatted differently.
    rm.SetOverride(75.5f);
    // The file said Repeat="true". Single-step replay is not repetition, so it is written as
    // False, while the log gives the mode as the number 2.
    rm.MotionInterpreter().replayMode.store(IPO::ReplaySingleStep);
    rm.MotionInterpreter().programDefaultState.store(0);
    ASSERT_TRUE(
        rm.Kinematic()->SetVirtualBox(true, DataTypes::Vector3(-100, -50, 0), DataTypes::Vector3(100, 50, 0.1f)));
    // Slot 2 is filled while slot 1 stays empty, so the file must get axes 0 and 2 with no element
    // between them for the gap.
    ExternalAxis turntable;
    turntable.Number = 2;
    turntable.Type = "Rotary";
    turntable.Kinematic = ExternalAxis::Independent;
    turntable.MotionMode = ExternalAxis::Torque;
    turntable.ID = 66;
    // A double is printed with 17 significant digits, so the expected text is 0.10000000000000001.
    // The box's 0.1f is a float, printed with fewer digits, and stays 0.1.
    turntable.GearScale = 0.1;
    turntable.Min = -1000;
    turntable.DirectionAngleToY = 90;
    rm.Operations().SetExternalAxis(turntable);
    // Module 5 already has an element, which is updated in place and keeps its Site. Module 7 gets
    // a new one, and the 0 means that there is no third module.
    rm.Protocol()->SetDIOModuleIDs(5, 7, 0);
    // Output 3 had NoChange on error already. With NoChange on reset too, it has nothing left to
    // say and its element disappears.
    rm.Outputs().SetOutputOnReset(3, DOutTargetState::NoChange);
    // Outputs 10 and 63 each get one of the two states; the other is written as NoChange. Neither
    // has an element in the input, so both are created.
    rm.Outputs().SetOutputOnError(10, DOutTargetState::False);
    rm.Outputs().SetOutputOnReset(63, DOutTargetState::True);
    // Changes two fields and leaves the others as read. Inputs and outputs that the file did not
    // name were read as -1 and are now written out with that value.
    settings.update_plcInterface([](PLCInterfaceConfig& c) {
        c.AutoConnect = true;
        c.ShutdownNumber = 12;
    });
    // A trigger on a global signal is written with the attribute GSig instead of DIn. It is added
    // after the trigger that came from the file.
    rm.Outputs().AddPLCTrigger(
        PLCInterfaceTrigger(false, PLCInterfaceTrigger::GSig, 40, PLCInterfaceTrigger::Mission, "m.xml"));

    EXPECT_TRUE(Write());
    // The whole text is compared, so a lost comment, a changed indent or a moved attribute fails
    // as surely as a wrong value.
    EXPECT_EQ(root.Read(projectName), goldenOutput);
    EXPECT_TRUE(log.Contains("ProjectManager: Start program set to Main.xml, override 75.500000, repeat 2"));
    EXPECT_EQ(Writes(), 1);
}

TEST_F(WriteBack, MissingSectionsAreMadeInPlaceAndTheRunningOwnersWriteTheirs)
{
    // There is no Program line, and the two sections present are ones the manager does not fill
    // from the robot, so the other sections have to be created and placed between them and Robot.
    Open("<Cameras><Camera Name=\"old\"/></Cameras>\n<Maintenance/>\n");
    owners.cameras = owners.modbus = owners.cloud = true;
    // In the order of the structure: active flag, credentials, client, robot, owner, camera
    // environment and work area, then broker host, port and trust store. The last three are empty
    // or 0, and their attributes must then be left out, while the empty work area is still
    // written.
    owners.cloudSettings = {true, "c1pher", "id-7", "Robby", "Acme", "hall", "", "", 0, ""};
    // The server's Active attribute comes from the manager, its port and connection limit from the
    // owner, so both sides have to be set for a complete line.
    pm.modbusEnabled = true;

    EXPECT_TRUE(Write());
    // Override is 100 and not the reader's default of 40, since the value is taken from the
    // running robot. The interface numbers are 0 because the fixture stored an empty configuration
    // and the project had no interface line that would have set them to -1. Cameras is written
    // anew, so it stands behind Maintenance and the old camera is gone.
    EXPECT_EQ(root.Read(projectName), R"(<?xml version="1.0"?>
<ProjectFile>
    <Robot Name="Cell" Type="Gantry" Tool=""/>
    <Program File="" FileLogic="" Repeat="True" Override="100" DefaultState="1"/>
    <VirtualBox active="False" xMin="0" xMax="0" yMin="0" yMax="0" zMin="0" zMax="0"/>
    <PLCInterface Active="false" AutoConnect="false"/>
    <PLCInterfaceIn EnableNumber="0" PlayNumber="0" PauseNumber="0" AltStartNumber="0" AltStopNumber="0" RequestReferenceNumber="0" ShutdownNumber="0" AddJointNumber="0" AddLinearNumber="0" StartMissionNumber="0"/>
    <PLCInterfaceOut NoFaultNumber="0" FaultNumber="0" ProgramRunningNumber="0" ProgramNotRunningNumber="0" RobotIsReferenced="0" MissionRunningNumber="0"/>
    <Maintenance/>
    <Cameras>
        <Camera Name="top"/>
    </Cameras>
    <Environment>
        <ModbusServer Active="True" Port="1502" MaxConnections="3"/>
        <Cloud Active="True" Credentials="c1pher" ClientID="id-7" RobotName="Robby" RobotOwner="Acme" CameraEnvironmentName="hall" CameraWorkareaName=""/>
    </Environment>
</ProjectFile>
)");
    EXPECT_TRUE(log.Contains("ProjectManager: No start file set"));
}

TEST_F(WriteBack, TheCloudBrokerIsWrittenWhereTheOwnerNamesIt)
{
    Open("");
    owners.cloud = true;
    // The same owner data with a broker named. The three broker attributes now follow the work
    // area, even though that one is empty.
    owners.cloudSettings = {true, "c1pher", "id-7", "Robby", "Acme", "", "", "broker.cell", 18883, "ca/cell.pem"};
    EXPECT_TRUE(Write());
    EXPECT_NE(root.Read(projectName).find("CameraWorkareaName=\"\" BrokerHost=\"broker.cell\" BrokerPort=\"18883\" "
                                          "TrustStore=\"ca/cell.pem\"/>"),
              std::string::npos)
        << root.Read(projectName);
}

// ---------------------------------------------------------------------------------------------
// When it is written

struct DebounceCase {
    // Also becomes the end of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    // Times count from the opening of the project and must rise, because the test walks through
    // them once with a single index.
    std::vector<long long> changesAtMs;
    std::vector<long long> callsAtMs;  // the main loop's periodic asks
    // Holds the times of the asks that led to a write, not those of the changes: nothing is
    // written between two asks.
    std::vector<long long> writesAtMs;
};

class Debounce : public WriteBack, public ::testing::WithParamInterface<DebounceCase> {};

TEST_P(Debounce, WritesAfterTheQuietTimeOrTheMaximumDelay)
{
    const DebounceCase& c = GetParam();
    Open("");
    // The origin for the times in the case, so they do not depend on where the test clock starts.
    const auto start = clock.MonotonicNow();
    // Moves the clock to a time in the case, but never back: a target already reached leaves it
    // where it is.
    const auto at = [&](long long ms) {
        const auto target = start + std::chrono::milliseconds(ms);
        if (target > clock.MonotonicNow()) {
            clock.Advance(target - clock.MonotonicNow());
        }
    };
    std::vector<long long> writes;
    std::size_t change = 0;
    for (long long call : c.callsAtMs) {
        // Changes that are due by this ask are queued first, each at its own time, since the quiet
        // time is measured from the latest change and the maximum delay from the first. A change
        // at the same millisecond as the ask counts as made before it.
        for (; change < c.changesAtMs.size() && c.changesAtMs[change] <= call; ++change) {
            at(c.changesAtMs[change]);
            pm.QueueUpdateProjectFile();
        }
        at(call);
        // The return value cannot show a write, because it is also true while the change is still
        // waiting. The log count before and after the call can.
        const int before = Writes();
        EXPECT_TRUE(pm.UpdateConfiguration(&rm, false));
        if (Writes() > before) {
            writes.push_back(call);
        }
    }
    EXPECT_EQ(writes, c.writesAtMs);
}

// The end is included: from 0 to 60000 in steps of 1000 gives 61 times. The step must be positive
// or the loop does not end.
std::vector<long long> Every(long long fromMs, long long toMs, long long stepMs)
{
    std::vector<long long> times;
    for (long long t = fromMs; t <= toMs; t += stepMs) {
        times.push_back(t);
    }
    return times;
}

// With one change at 0 the ask at 3000 still waits and the one at 3001 writes, so the quiet time
// must be exceeded, not just reached. With a change every second, the ask at 14500 is too early
// and the one at 15500 writes. The next change at 16000 starts a new delay: 30500 is 14500 later,
// 31500 is 15500 later and writes, and from 32000 the same sum leads to 47500.
INSTANTIATE_TEST_SUITE_P(
    ProjectFile, Debounce,
    ::testing::Values(DebounceCase{"OneChangeWaitsForThreeQuietSeconds", {0}, {1000, 2999, 3000, 3001, 10000}, {3001}},
                      DebounceCase{"NothingChangedNothingWritten", {}, {0, 5000, 20000}, {}},
                      // A change every second, asked half a second later: never quiet, so the
                      // maximum delay writes, and the next change starts the next delay.
                      DebounceCase{"ChangesEverySecondAreWrittenFifteenSecondsAfterTheFirst", Every(0, 60000, 1000),
                                   Every(500, 60500, 1000), {15500, 31500, 47500}}),
    [](const ::testing::TestParamInfo<DebounceCase>& info) { return std::string(info.param.name); });

TEST_F(WriteBack, AForcedWriteWithNothingPendingWritesNothing)
{
    Open("");
    const std::string before = root.Read(projectName);
    // Nothing has been queued since the project was opened. Having nothing to do counts as
    // success, and the file is not even rewritten with the same content.
    EXPECT_TRUE(pm.UpdateConfiguration(&rm, true));
    EXPECT_EQ(Writes(), 0);
    EXPECT_EQ(root.Read(projectName), before);
}

TEST_F(WriteBack, ASecondCallerDuringAWriteSkipsAndAChangeMadeMeanwhileStaysPending)
{
    Open("");
    // Stays -1 if the hook never runs, so the expected 0 also proves that the second call was made
    // during the write.
    int writesSeenBySecond = -1;
    bool secondResult = false;
    bool fired = false;
    owners.duringWrite = [&] {
        // The hook is called again by the second write below. Without this guard it would queue
        // another change there, and the pending flag could not be clear at the end.
        if (fired) {
            return;
        }
        fired = true;
        // The first write is stopped inside this hook until the thread has ended. A second caller
        // that waited for the first would therefore never return, and the test would hang instead
        // of failing.
        std::thread second([&] { secondResult = pm.UpdateConfiguration(&rm, true); });
        second.join();
        writesSeenBySecond = Writes();
        // Queued after the running write has begun. The flag must survive the end of that write,
        // because this change may concern values that were already collected.
        pm.QueueUpdateProjectFile();
    };
    EXPECT_TRUE(Write());
    EXPECT_TRUE(secondResult) << "busy is no failure";
    EXPECT_EQ(writesSeenBySecond, 0) << "the second caller did not wait for the first";
    EXPECT_EQ(Writes(), 1);
    EXPECT_TRUE(pm.updateQueued.load());
    // Writes the change made in the meantime. This leaves nothing pending and brings the count to
    // two.
    EXPECT_TRUE(pm.UpdateConfiguration(&rm, true));
    EXPECT_EQ(Writes(), 2);
    EXPECT_FALSE(pm.updateQueued.load());
}

TEST_F(WriteBack, TheSystemShutdownWritesAPendingChangeAtOnce)
{
    PendingOverrideBeforeShutdown();

    // The clock has not moved since the change was queued, so a write here cannot come from the
    // quiet time having passed.
    Shutdown::ShutdownSystem(true);
    // Shutdown must let go of the manager and the robot before the fixture destroys them.
    Shutdown::Init(nullptr, nullptr);

    EXPECT_EQ(Writes(), 1);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(root.Read(projectName).c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_FLOAT_EQ(doc.FirstChildElement("ProjectFile")->FirstChildElement("Program")->FloatAttribute("Override"),
                    12.0f);
}

TEST_F(WriteBack, ASystemShutdownAskedForOnAnotherThreadRunsOnTheMainLoop)
{
    PendingOverrideBeforeShutdown();

    // Joined at once, so the request has been posted completely before the count is checked, and
    // the check cannot race with the thread.
    std::thread([] { Shutdown::PostSystemShutdown(true); }).join();
    EXPECT_EQ(Writes(), 0) << "nothing ran on the asking thread";
    // Takes the place of the main loop: the posted shutdown runs here, on the test's own thread,
    // and the 1 is the number of commands carried out.
    EXPECT_EQ(rm.Commands().RunPending(true), 1);
    Shutdown::Init(nullptr, nullptr);

    EXPECT_EQ(Writes(), 1);
}

// ---------------------------------------------------------------------------------------------
// Where the repeated sections go

struct PositionCase {
    // Becomes the end of the test's name, so it can hold no blanks or punctuation.
    const char* name;
    // Placed directly behind the Robot line, so what is already in the file decides where the new
    // elements can go.
    std::string sections;
    // Applied to the robot after the project has been read and before the write is queued.
    std::function<void(RobotMaster&)> change;
    std::string shape;
};

class Positions : public WriteBack, public ::testing::WithParamInterface<PositionCase> {};

// The manager keeps track of the element written last and puts the next one behind it. The order
// in the file thus follows the order of writing, while sections it does not write are pushed
// towards the end.
TEST_P(Positions, FollowTheElementWrittenLast)
{
    const PositionCase& c = GetParam();
    Open(c.sections);
    c.change(rm);
    ASSERT_TRUE(Write());
    EXPECT_EQ(Shape(), c.shape);
}

// Sets the three module slots in one call; 0 marks a slot without a module.
void DioIds(RobotMaster& rm, unsigned char a, unsigned char b, unsigned char c)
{
    rm.Protocol()->SetDIOModuleIDs(a, b, c);
}

// These three elements are written even when the project had none, so they appear in each expected
// shape. The leading blank lets the text be appended directly.
const std::string plc = " PLCInterface PLCInterfaceIn PLCInterfaceOut";

// Module slots are matched with the elements by position. With the IDs 0, 5, 0 on two elements,
// the first slot removes element 1 and the second writes 5 into element 2, leaving a single
// DIOModule[5]. With three zeros on four elements, the first three go and the fourth is beyond the
// slots, so it stays and ends up behind the interface lines.
INSTANTIATE_TEST_SUITE_P(
    ProjectFile, Positions,
    ::testing::Values(
        PositionCase{"AxesInSlotsZeroAndTwoFollowTheVirtualBox",
                     "<VirtualBox/>\n<Maintenance/>\n<ExternalAxis Type=\"Linear\" Number=\"1\"/>\n",
                     [](RobotMaster& rm) {
                         ExternalAxis axis;
                         axis.Type = "Rotary";
                         // The slot that came from the file is emptied, so its element has to
                         // disappear although two other axes are added.
                         rm.Operations().RemoveExternalAxis(1);
                         // Set in the order 2, 0 on purpose: the file must show 0 before 2, so the
                         // slot number decides and not the order of the calls.
                         for (int n : {2, 0}) {
                             axis.Number = n;
                             rm.Operations().SetExternalAxis(axis);
                         }
                     },
                     "Robot Program VirtualBox ExternalAxis[0] ExternalAxis[2]" + plc + " Maintenance"},
        PositionCase{"ModuleIdsFiveSevenZeroOnThreeElements",
                     "<DIOModule ID=\"1\"/><DIOModule ID=\"2\"/><DIOModule ID=\"3\"/>\n",
                     [](RobotMaster& rm) { DioIds(rm, 5, 7, 0); },
                     "Robot Program VirtualBox DIOModule[5] DIOModule[7]" + plc},
        PositionCase{"ModuleIdsFiveZeroZeroOnOneElement", "<DIOModule ID=\"1\"/>\n",
                     [](RobotMaster& rm) { DioIds(rm, 5, 0, 0); }, "Robot Program VirtualBox DIOModule[5]" + plc},
        PositionCase{"AZeroIdRemovesItsElementAndTheNextIdTakesTheFollowingOne",
                     "<DIOModule ID=\"1\"/><DIOModule ID=\"2\"/>\n", [](RobotMaster& rm) { DioIds(rm, 0, 5, 0); },
                     "Robot Program VirtualBox DIOModule[5]" + plc},
        PositionCase{"NoModulesRemoveTheFirstThreeElementsOnly",
                     "<DIOModule ID=\"1\"/><DIOModule ID=\"2\"/><DIOModule ID=\"3\"/><DIOModule ID=\"4\"/>\n",
                     [](RobotMaster& rm) { DioIds(rm, 0, 0, 0); }, "Robot Program VirtualBox" + plc + " DIOModule[4]"},
        PositionCase{"MissingModuleElementsAreAddedAfterTheLastAxis",
                     "<VirtualBox/><ExternalAxis Type=\"Linear\" Number=\"0\"/>\n",
                     [](RobotMaster& rm) { DioIds(rm, 5, 7, 9); },
                     "Robot Program VirtualBox ExternalAxis[0] DIOModule[5] DIOModule[7] DIOModule[9]" + plc},
        PositionCase{"OutputsAllNoChangeLeaveNoDOut",
                     "<DOut Number=\"1\" ResetState=\"True\"/><DOut Number=\"2\" ErrorState=\"False\"/>\n",
                     [](RobotMaster& rm) {
                         // Undoes the one state each output had in the file. An output with
                         // NoChange for both events gets no element, so both lines go.
                         rm.Outputs().SetOutputOnReset(1, DOutTargetState::NoChange);
                         rm.Outputs().SetOutputOnError(2, DOutTargetState::NoChange);
                     },
                     "Robot Program VirtualBox" + plc},
        PositionCase{"OutputsAndTriggersFollowTheModules",
                     "<PLCInterface/><DIOModule ID=\"1\"/><PLCTrigger DIn=\"1\" Type=\"Program\" Name=\"a.xml\"/>\n",
                     [](RobotMaster& rm) {
                         // Output 4 is new and goes behind the module, which stands after the
                         // interface lines in this file.
                         rm.Outputs().SetOutputOnError(4, DOutTargetState::True);
                         // The new trigger must join the existing one behind the interface lines,
                         // although the module element originally stood before that trigger.
                         rm.Outputs().AddPLCTrigger(PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, 2,
                                                                        PLCInterfaceTrigger::Program, "b.xml"));
                     },
                     "Robot Program VirtualBox PLCInterface PLCInterfaceIn PLCInterfaceOut PLCTrigger[a.xml] "
                     "PLCTrigger[b.xml] DIOModule[1] DOut[4]"}),
    [](const ::testing::TestParamInfo<PositionCase>& info) { return std::string(info.param.name); });

TEST_F(WriteBack, AMissingPLCInterfaceOutIsAddedAndTheNextStartReadsIt)
{
    Open("<PLCInterface Active=\"true\"/><PLCInterfaceIn EnableNumber=\"3\"/><PLCInterfaceRefSequence/>\n"
         "<Maintenance/>\n");
    // Read without its outputs the interface is off; a client switches it on again.
    ControllerSettings::instance().update_plcInterface([](PLCInterfaceConfig& c) {
        // FaultNumber belongs to the PLCInterfaceOut element the file lacks, so it can reach the
        // next start only if that element is created.
        c.FaultNumber = 9;
        c.Active = true;
    });
    ASSERT_TRUE(Write());
    // The new element goes between its companions, before PLCInterfaceRefSequence, and not to the
    // end of the file.
    EXPECT_EQ(Shape(), "Robot Program VirtualBox PLCInterface PLCInterfaceIn PLCInterfaceOut PLCInterfaceRefSequence "
                       "Maintenance");

    // The settings still hold the 9 and the active flag from above. Cleared here, they can only
    // come back from the file.
    ControllerSettings::instance().set_plcInterface(PLCInterfaceConfig{});
    // A new robot and a new manager, like those of a fresh start, with no state from the ones that
    // wrote the file.
    RobotMaster next;
    ProjectManager nextProject(&owners, clock);
    ASSERT_EQ(nextProject.ReadProjectFile(projectName, &next), 0);
    const PLCInterfaceConfig read = ControllerSettings::instance().get_plcInterface();
    EXPECT_EQ(read.FaultNumber, 9);
    EXPECT_EQ(read.EnableNumber, 3);
    EXPECT_TRUE(read.Active) << "all three companions are there";
}

// A file that held bytes a standard XML reader refuses before the controller touched it (an old
// editor's Latin-1 comment) is still written back; the controller's values in it are text.
TEST_F(WriteBack, AFileThatWasNotUtf8AlreadyIsStillWrittenBack)
{
    // The single byte 0xDF is a letter in Latin-1 but not valid UTF-8 when followed by "e". The
    // literal is split because the hexadecimal escape would otherwise take in the "e" as another
    // digit.
    Open("<!-- Stra\xdf" "e 4 -->\n");
    ControllerSettings::instance().set_robotGripper("grip.xml");
    ASSERT_TRUE(Write());
    EXPECT_EQ(Writes(), 1);
    // The byte must come back unchanged, neither converted nor dropped, next to the new gripper
    // name.
    EXPECT_NE(root.Read(projectName).find("<!-- Stra\xdf" "e 4 -->"), std::string::npos);
    EXPECT_NE(root.Read(projectName).find("Tool=\"grip.xml\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Failures keep the change

struct FailureCase {
    const char* name;
    std::string project;  // name below the data root
    // Runs after the project has been read successfully, so the fault is met by the write and not
    // by the reading.
    std::function<void(const TestSupport::ScratchDataRoot&, const std::string& name)> spoil;
    std::string errorLine;  // logged text starts so ({path}: the project file's full path)
    // "na" means that the failed write is only logged and does not become a serious failure of the
    // controller.
    const char* reason;
    bool repairable;  // a good file put back is written at the next ask
};

class Failures : public WriteBack, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, LeaveTheFileAsItWasAndKeepTheChangePending)
{
    const FailureCase& c = GetParam();
    Open("", c.project);
    c.spoil(root, c.project);
    // Looked up after the spoiling, since one case deletes the file. The text kept for comparison
    // is the spoiled one: a failed write must not touch even a broken file.
    const bool existed = root.Exists(c.project);
    const std::string before = existed ? root.Read(c.project) : "";
    std::string errorLine = c.errorLine;
    // The placeholder is six characters long. It is filled in here because the scratch root is not
    // known when the cases are set up.
    if (const std::size_t at = errorLine.find("{path}"); at != std::string::npos) {
        errorLine.replace(at, 6, root.Root() + c.project);
    }

    EXPECT_FALSE(Write());
    EXPECT_TRUE(log.ContainsPart(errorLine)) << errorLine;
    EXPECT_EQ(Reason(), c.reason);
    ASSERT_EQ(root.Exists(c.project), existed) << "a missing file is not made";
    if (existed) {
        EXPECT_EQ(root.Read(c.project), before);
    }
    // Projects holds just the project file, so any other entry would be a leftover of the write.
    // Where the file was deleted, the folder must be empty.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.Path() / "Projects"),
                            std::filesystem::directory_iterator()),
              existed ? 1 : 0)
        << "no temporary file is left";
    EXPECT_TRUE(pm.updateQueued.load()) << "the change waits for the next write";

    if (c.repairable) {
        root.Write(c.project, Project(""));
        // One millisecond beyond the quiet time, because reaching it exactly is not enough. The
        // ask that follows is not forced and nothing new is queued, so it can only write the
        // change kept from the failure.
        clock.AdvanceMs(ProjectManager::quietTimeMs + 1);
        EXPECT_TRUE(pm.UpdateConfiguration(&rm, false));
        EXPECT_EQ(Writes(c.project), 1);
    } else {
        // The write at exit still has it, and reports it again.
        const int failures = log.Count(log.Texts().back());
        // These faults lie in the settings or in the file's name, so restoring the file would not
        // help. The clock is left alone: the write at exit does not wait for the quiet time.
        pm.WritePendingAtExit(&rm);
        // The last log line is looked up again and must be a text found once more than the error
        // was before, so the same failure is reported a second time.
        EXPECT_EQ(log.Count(log.Texts().back()), failures + 1);
    }
}

// With its ending the name has 244 characters. Common Linux file systems take 255, so the project
// itself can be created and read, while a temporary name fails once it adds more than 11.
const std::string longName = "Projects/" + std::string(240, 'c') + ".prj";
const char* const notWellFormed =
    "ProjectManager: Error while updating project file: the updated file would not read back or would not be "
    "well-formed XML";

// Spoils the write by the gripper name the controller holds.
std::function<void(const TestSupport::ScratchDataRoot&, const std::string&)> Gripper(const char* name)
{
    // Keeps the pointer and not a copy of the text, so it must be called with something that lives
    // as long as the test program, as the string literals below do.
    return [name](const TestSupport::ScratchDataRoot&, const std::string&) {
        ControllerSettings::instance().set_robotGripper(name);
    };
}

// Damage to the file itself sets a serious failure, reason 10 when it cannot be parsed and 11 when
// it parses but has no ProjectFile. Failures found while producing the new text leave the reason
// at "na". A case is repairable when writing a good file removes its cause.
INSTANTIATE_TEST_SUITE_P(
    ProjectFile, Failures,
    ::testing::Values(
        FailureCase{"ParseError", projectName,
                    [](const TestSupport::ScratchDataRoot& r, const std::string& n) {
                        // Cut off inside a tag, so parsing fails with an element error and the
                        // text never becomes a document.
                        r.Write(n, "<ProjectFile><Rob");
                    },
                    "Updating project: Could not parse project file '{path}' correctly: error parsing element",
                    "10 .prj file corrupt", true},
        FailureCase{"MissingFile", projectName,
                    [](const TestSupport::ScratchDataRoot& r, const std::string& n) {
                        std::filesystem::remove(r.Path() / n);
                    },
                    "Updating project: Could not parse project file '{path}' correctly: file not found",
                    "10 .prj file corrupt", true},
        FailureCase{"NoProjectFileElement", projectName,
                    [](const TestSupport::ScratchDataRoot& r, const std::string& n) {
                        // Well-formed XML with another root: parsing succeeds and the later search
                        // for ProjectFile has to catch it.
                        r.Write(n, "<?xml version=\"1.0\"?>\n<Project/>\n");
                    },
                    "ProjectManager: Line ProjectFile not found in project file!", "11 .prj file corrupt", true},
        // Text after the root element reads, but printed back it would not.
        FailureCase{"TextAfterTheRoot", projectName,
                    [](const TestSupport::ScratchDataRoot& r, const std::string& n) {
                        r.Write(n, "<ProjectFile><Robot Type=\"x\"/></ProjectFile>Name=\"M\" Type=\"x\"/></ProjectFile>\n");
                    },
                    "ProjectManager: Error while updating project file: the updated file would not read back",
                    "na", true},
        // A running value that is not XML text (here the gripper's name, however it got in) would
        // make a standard XML reader refuse the file.
        FailureCase{"ValueNotUtf8", projectName, Gripper("\xff\xfe\xc3\x28.xml"), notWellFormed, "na", false},
        FailureCase{"ValueWithAControlCharacter", projectName, Gripper("grip\x01.xml"), notWellFormed, "na", false},
        // The temporary file's name beside it exceeds the longest name the file system takes.
        FailureCase{"TemporaryFileNotCreatable", longName,
                    [](const TestSupport::ScratchDataRoot&, const std::string&) {},
                    "ProjectManager: Error while updating project file: Could not write temporary file", "na",
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

} // namespace
