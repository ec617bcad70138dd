// The project reader on files in a scratch data root: names and paths, the program section, home
// position, virtual box, external axes, operation modes and the sections handed to their owners.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "kinematics/RobotKinematic.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/ScratchDataRoot.h"

namespace {

// Reads projects from real files in a scratch directory and checks the result wherever it lands:
// in the manager's fields, the RobotMaster, the settings and health singletons, the recording
// section owner and the captured log. The fixture's constructor points the process-wide working
// directory at the scratch root and resets the failure reason and the mode, so a reason seen later
// comes from the running test. Read() rewrites one project file and reads it with the same manager
// and robot, so a second read in a test starts from what the first one left behind. Other
// singleton settings outlive a test.
const char* const robotFile = R"(<?xml version="1.0"?>
<Robot>
  <BusConfiguration Protocol="None" CycleTimeMS="10"/>
  <Kinematic Type="Cartesian3Axis"/>
  <SoftwareMinMax A1Min="-5" A1Max="500" A2Min="-5" A2Max="500" A3Min="-5" A3Max="300"/>
  <JointVelocities A1="100" A2="100" A3="100"/>
  <JointAccelerations A1="500" A2="500" A3="500"/>
</Robot>
)";

// Records what the reader hands over. The starting values -1 and false can't be mistaken for
// project data, so a test can tell "never called" from "called with a default".
class Owners : public ProjectSectionOwners {
public:
    int modbusPort = -1;
    int modbusConnections = -1;
    bool cloudSet = false;
    CloudSettings cloud;
    void SetModbus(int port, int maxConnections) override
    {
        modbusPort = port;
        modbusConnections = maxConnections;
    }
    void SetCloud(const CloudSettings& s) override
    {
        cloudSet = true;
        cloud = s;
    }
};

// Members are built in the order of their declaration and before the constructor's body, so the
// robot and the manager already exist when the working directory is set. Reading must wait until
// after the body, which holds for each test since it starts later.
class Reader : public ::testing::Test {
protected:
    Reader()
    {
        LogSingleton& log = LogSingleton::instance();
        // Relative names such as "Projects/Cell.prj" are resolved against this directory. Being
        // held by a singleton, it has to be set again for each test's new scratch root.
        log.SetWorkingDirectory(root.Path().string());
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        // The project line's Type="Gantry" leads to this file: the type is a folder below
        // Data/Robots/ and its last part is repeated as the file name.
        root.Write("Data/Robots/Gantry/Gantry.xml", robotFile);
    }
    // Reads a project of the robot line and the given sections.
    int Read(const std::string& sections, const std::string& robot = "<Robot Name=\"Cell\" Type=\"Gantry\" Tool=\"\"/>",
             const std::string& name = "Projects/Cell.prj")
    {
        // The file is always written to the same place, whatever name says. The parameter changes
        // only how the reader is asked for it, which lets a test try other spellings of one path.
        root.Write("Projects/Cell.prj", "<?xml version=\"1.0\"?>\n<ProjectFile>\n" + robot + "\n" + sections +
                                            "\n</ProjectFile>\n");
        // The result is the reader's own code: 0 for a project that was read, 6 in the cases below
        // where the robot type is refused or an axis has no type.
        return pm.ReadProjectFile(name, &rm);
    }
    static std::string Reason() { return ProcessHealth::instance().get_seriousFailReason(); }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    RobotMaster rm;
    Owners owners;
    // The manager keeps working with the address of owners, so owners has to be declared above it:
    // it is then built earlier and destroyed later.
    ProjectManager pm{&owners};
};

TEST_F(Reader, BackslashesAndOneLeadingSlashNameTheSameFile)
{
    // The first spelling checks the conversion of backslashes together with the dropped leading
    // one, the second the dropped slash alone. Both must end at the scratch root, not at the root
    // of the file system.
    for (const char* name : {"\\Projects\\Cell.prj", "/Projects/Cell.prj"}) {
        EXPECT_EQ(Read("", "<Robot Name=\"Cell\" Type=\"Gantry\"/>", name), 0) << name;
        EXPECT_EQ(pm.projectFilePath, root.Root() + "Projects/Cell.prj");
    }
    EXPECT_EQ(Reason(), "na");
}

TEST_F(Reader, TheFrontEndFileNamesTheFirstStartUpThatHasAProject)
{
    // The first StartUp has no Project and must be skipped without ending the search. The third
    // names a file that does not exist, so taking the last match instead of the first would fail
    // to open.
    root.Write("ZELFrontend.xml", "<ZELModule><StartUp Other=\"x\"/><StartUp Project=\"Projects/Cell.prj\"/>"
                                  "<StartUp Project=\"Projects/Other.prj\"/></ZELModule>");
    root.Write("Projects/Cell.prj", "<ProjectFile><Robot Name=\"Cell\" Type=\"Gantry\"/></ProjectFile>");
    EXPECT_EQ(pm.OpenProject(&rm), 0);
    EXPECT_EQ(pm.projectFilePath, root.Root() + "Projects/Cell.prj");
}

// One attribute text and what becomes of it. The flag missing is separate from the value because
// 40 alone does not tell an absent override from one that could not be used: the log line does.
struct OverrideCase {
    const char* text;
    float expected;
    bool missing;
};

class OverrideValues : public Reader, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(OverrideValues, AreClampedAndMinusOneCountsAsMissing)
{
    const OverrideCase& c = GetParam();
    // The text is put into the attribute unchanged. A bad override never fails the project, hence
    // the result 0 for each case.
    ASSERT_EQ(Read(std::string("<Program File=\"a.xml\" Override=\"") + c.text + "\" FileLogic=\"\"/>"), 0);
    EXPECT_FLOAT_EQ(pm.overridePercent, c.expected);
    EXPECT_EQ(log.Contains("Project: Attribute \"Override\" not found in line Program of project file!"), c.missing);
}

// 150 is cut to 100 and -0.5 is raised to 0. The value -1 is below the range too, but it must be
// recognised before the clamp: clamped first, it would give 0 instead of the 40 that stands for
// "not given". Texts that are no usable number also leave 40, without the line about a missing
// attribute.
INSTANTIATE_TEST_SUITE_P(Program, OverrideValues,
                         ::testing::Values(OverrideCase{"150", 100.0f, false}, OverrideCase{"-0.5", 0.0f, false},
                                           OverrideCase{"-1", 40.0f, true}, OverrideCase{"abc", 40.0f, false},
                                           OverrideCase{"75", 75.0f, false}, OverrideCase{"nan", 40.0f, false},
                                           OverrideCase{"-nan", 40.0f, false}));

TEST_F(Reader, AnOverrideThatIsNoNumberKeepsThePreviousValueAndSaysSo)
{
    // The manager is new, so the previous value is its starting 40, which the message prints with
    // one decimal.
    ASSERT_EQ(Read("<Program File=\"a.xml\" Override=\"nan\" FileLogic=\"\"/>"), 0);
    EXPECT_TRUE(log.Contains("Project: Attribute \"Override\" of line Program is not a finite number, keeping 40.0"));
}

TEST_F(Reader, AFrontEndFileLargerThanAnyRealOneIsRefusedWithItsReason)
{
    // The content is a valid front end file, so once it has been stretched to one byte over the
    // read limit, its size is the only ground for refusing it.
    root.Write("ZELFrontend.xml", "<ZELModule><StartUp Project=\"Projects/Cell.prj\"/></ZELModule>");
    // Sparse: the file only claims its size.
    ASSERT_EQ(::truncate((root.Root() + "ZELFrontend.xml").c_str(), Filesystem::maxReadBytes + 1), 0);
    EXPECT_NE(pm.OpenProject(&rm), 0);
    // An oversized file ends in the same failure reason as an absent one. The size shows only in
    // the log, which is why the log is checked as well.
    EXPECT_EQ(Reason(), "1 ZELFrontend.xml missing");
    EXPECT_EQ(ProcessHealth::instance().get_opMode(), opModeSeriousFailure);
    EXPECT_TRUE(log.ContainsPart("bytes: refused"));
}

TEST_F(Reader, WithoutProgramKeepsTheDefaultsAndTheStopOnErrorSetting)
{
    // Set to 1 beforehand so that "left alone" and "set to 0" can be told apart. A project without
    // a Program line must not touch it.
    rm.MotionInterpreter().programDefaultState.store(1);
    ASSERT_EQ(Read(""), 0);
    EXPECT_EQ(pm.startProgramFile, "");
    EXPECT_EQ(pm.logicProgramFile, "");
    EXPECT_FLOAT_EQ(pm.overridePercent, 40.0f);
    EXPECT_FALSE(pm.repeat);
    EXPECT_EQ(rm.MotionInterpreter().programDefaultState.load(), 1);
    EXPECT_TRUE(log.Contains("Project: Line \"Program\" not found in project file!"));

    // Read by the same manager and robot as before. Now the Program line exists but has no
    // DefaultState, and that resets the 1 to 0. The line also shows that a backslash in a program
    // name is converted and that Repeat accepts the word in capitals.
    ASSERT_EQ(Read("<Program File=\"Sub\\Main.xml\" Override=\"50\" Repeat=\"TRUE\" FileLogic=\"Logic.xml\"/>"), 0);
    EXPECT_EQ(rm.MotionInterpreter().programDefaultState.load(), 0) << "no DefaultState: errors pause the program";
    EXPECT_EQ(pm.startProgramFile, "Sub/Main.xml");
    EXPECT_EQ(pm.logicProgramFile, "Logic.xml");
    EXPECT_TRUE(pm.repeat);
}

TEST_F(Reader, ProgramNamesThatLeaveTheProgramsFolderAreRefused)
{
    // Two ways out of the folder: stepping up with ".." after backslash conversion, and an
    // absolute path. The project still reads with 0; the names are left empty and each attribute
    // gets its own log line.
    ASSERT_EQ(Read("<Program File=\"..\\..\\etc\\passwd\" Override=\"50\" FileLogic=\"/abs/Logic.xml\"/>"), 0);
    EXPECT_EQ(pm.startProgramFile, "");
    EXPECT_EQ(pm.logicProgramFile, "");
    EXPECT_TRUE(log.ContainsPart("Attribute \"File\" of line Program names no file below the programs folder"));
    EXPECT_TRUE(log.ContainsPart("Attribute \"FileLogic\" of line Program names no file below the programs folder"));
}

TEST_F(Reader, HomePositionTakesUpToNineNumbers)
{
    // Two blanks between the numbers count as one separator. The seven values not given are filled
    // with zeros.
    ASSERT_EQ(Read("", "<Robot Name=\"Cell\" Type=\"Gantry\" Homepos=\"10  20\"/>"), 0);
    EXPECT_TRUE(log.Contains(
        "Project: Read 2 home position values: 10.00 20.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00"));
    EXPECT_DOUBLE_EQ(rm.Settings().homePosition[0], 10.0);
    EXPECT_DOUBLE_EQ(rm.Settings().homePosition[1], 20.0);
    // The home position also becomes the commanded set-point of the joints, so a wrong number here
    // would be more than a wrong setting.
    EXPECT_FLOAT_EQ(RobotMasterTestAccess::CommandedState(rm).jointSetpoints[1], 20.0f);

    // A mark that no project here contains: if an empty Homepos were stored as nine zeros, the 7
    // would be lost.
    RobotMasterTestAccess::Settings(rm).homePosition[0] = 7.0;
    ASSERT_EQ(Read("", "<Robot Name=\"Cell\" Type=\"Gantry\" Homepos=\"\"/>"), 0);
    EXPECT_TRUE(log.ContainsPart("Project: Read 0 home position values"));
    EXPECT_DOUBLE_EQ(rm.Settings().homePosition[0], 7.0) << "an empty Homepos sets nothing";

    // Not-a-number and out-of-range pieces would reach the set-points sent to the joints.
    ASSERT_EQ(Read("", "<Robot Name=\"Cell\" Type=\"Gantry\" Homepos=\"nan 20 1e99\"/>"), 0);
    // Refused pieces are counted and keep their place as 0. Of "nan 20 1e99" the 20 therefore
    // stays with the second joint instead of moving up to the first.
    EXPECT_TRUE(log.Contains(
        "Project: Read 3 home position values: 0.00 20.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00"));
    EXPECT_DOUBLE_EQ(rm.Settings().homePosition[0], 0.0);
    EXPECT_DOUBLE_EQ(rm.Settings().homePosition[2], 0.0);
    EXPECT_FLOAT_EQ(RobotMasterTestAccess::CommandedState(rm).jointSetpoints[0], 0.0f);
}

TEST_F(Reader, VirtualBoxFlagIsTrueOnlyAsTheWordTrue)
{
    bool active = false;
    DataTypes::Vector3 min, max;
    // The minimum and maximum of each axis differ, so a swapped pair or a mixed-up axis would
    // show.
    ASSERT_EQ(Read("<VirtualBox xMin=\"-1\" xMax=\"2\" yMin=\"-3\" yMax=\"4\" zMin=\"-5\" zMax=\"6\" active=\"TRUE\"/>"),
              0);
    rm.Kinematic()->GetVirtualBox(&active, &min, &max);
    EXPECT_TRUE(active);
    EXPECT_FLOAT_EQ(min.y, -3.0f);
    EXPECT_FLOAT_EQ(max.z, 6.0f);
    ASSERT_EQ(Read("<VirtualBox xMax=\"2\" active=\"1\"/>"), 0);
    // The variable active still holds true from the first read, so the false below must have been
    // written by this call.
    rm.Kinematic()->GetVirtualBox(&active, &min, &max);
    EXPECT_FALSE(active);
}

TEST_F(Reader, RobotTypeNamesItsFileBelowTheRobotsFolderOnly)
{
    // A type of two parts, "Arms/Mini", is looked up as Arms/Mini/Mini.xml: the whole type gives
    // the folder, its last part the file name.
    root.Write("Data/Robots/Arms/Mini/Mini.xml", robotFile);
    ASSERT_EQ(Read("", "<Robot Name=\"Cell\" Type=\"Arms\\Mini\"/>"), 0);
    EXPECT_EQ(rm.Settings().robotFilePath, root.Root() + "Data/Robots/Arms/Mini/Mini.xml");
    EXPECT_EQ(ControllerSettings::instance().get_robotType(), "Arms/Mini");

    // Emptied so that the path of the read above cannot pass for a result of the one below. If it
    // is still empty afterwards, the refused type has set nothing.
    RobotMasterTestAccess::Settings(rm).robotFilePath.clear();
    EXPECT_EQ(Read("", "<Robot Name=\"Cell\" Type=\"../../Projects\"/>"), 6);
    EXPECT_EQ(Reason(), "9 .prj file not complete");
    EXPECT_EQ(rm.Settings().robotFilePath, "") << "no file outside Data/Robots/ is opened";
}

TEST_F(Reader, AnAxisWithoutTypeEndsTheReadingAfterTheAxesBefore)
{
    // A good axis, a faulty one and a section behind it. Reading goes in order and stops at the
    // fault, so what was taken over before it stays in the robot even though the read fails with
    // 6.
    EXPECT_EQ(Read("<ExternalAxis Number=\"0\" Type=\"Linear\" MotionMode=\"VELOCITY\" Kinematic=\"INDEPENDENT\" "
                   "ID=\"60\" Min=\"-5\"/>\n<ExternalAxis Number=\"1\"/>\n<OperationModes Active=\"true\"/>"),
              6);
    // The failure code is the same as for a refused robot type, but the reason starts with 10
    // instead of 9, which tells the two apart.
    EXPECT_EQ(Reason(), "10 .prj file not complete");
    ASSERT_TRUE(rm.Operations().HasExternalAxis(0));
    EXPECT_FALSE(rm.Operations().HasExternalAxis(1));
    const ExternalAxis axis = rm.Operations().GetExternalAxis(0);
    EXPECT_EQ(axis.MotionMode, ExternalAxis::Velocity);
    EXPECT_EQ(axis.Kinematic, ExternalAxis::Independent);
    EXPECT_EQ(axis.ID, 60);
    EXPECT_DOUBLE_EQ(axis.Min, -5.0);
    // The axis gives Min but no Max, so Max has its default of 1000.
    EXPECT_DOUBLE_EQ(axis.Max, 1000.0);
    EXPECT_FALSE(log.Contains("RobotMaster: attribute \"Active\" not found in line \"OperationModes\" of robot ini file!"))
        << "nothing after the faulty axis is read";
}

TEST_F(Reader, TorqueMotionModeReadsAsPosition)
{
    // The result 0 and the filled slot 2 show that this mode does not reject the axis; it is read
    // with position control instead.
    ASSERT_EQ(Read("<ExternalAxis Number=\"2\" Type=\"Rotary\" MotionMode=\"Torque\"/>"), 0);
    ASSERT_TRUE(rm.Operations().HasExternalAxis(2));
    EXPECT_EQ(rm.Operations().GetExternalAxis(2).MotionMode, ExternalAxis::Position);
}

// A NaN limit passes every comparison, so it would switch a limit off rather than set one.
TEST_F(Reader, NumbersThatAreNotFiniteAreRefusedAndTheDefaultsStay)
{
    // The beginning of the axis line, shared by both reads, so that they differ only in the limits
    // added to the second.
    const std::string axis = "<ExternalAxis Number=\"0\" Type=\"Linear\" MotionMode=\"VELOCITY\" "
                             "Kinematic=\"INDEPENDENT\" ID=\"60\"";
    ASSERT_EQ(Read(axis + "/>"), 0);
    ASSERT_TRUE(rm.Operations().HasExternalAxis(0));
    // Taken before the second read as the measure for it. Comparing with a freshly read axis
    // avoids repeating the default limits here.
    const ExternalAxis plain = rm.Operations().GetExternalAxis(0);

    // Good and bad numbers are mixed within one line, so each must be judged for itself: xMin,
    // xMax and yMax fall back to 0 while yMin and zMax are taken over. The scale 1e999 is written
    // as a number but is too large for a double and becomes infinite.
    ASSERT_EQ(Read("<VirtualBox xMin=\"nan\" xMax=\"inf\" yMin=\"-3\" yMax=\"-inf\" zMin=\"-5\" zMax=\"6\" "
                   "active=\"true\"/>\n" +
                   axis + " Min=\"nan\" Max=\"inf\" VelMax=\"-nan\" GearScale=\"1e999\"/>\n"
                          "<OperationModes ManualMaxVelMMPerSec=\"nan\"/>"),
              0);
    bool active = false;
    DataTypes::Vector3 min, max;
    rm.Kinematic()->GetVirtualBox(&active, &min, &max);
    EXPECT_FLOAT_EQ(min.x, 0.0f);
    EXPECT_FLOAT_EQ(max.x, 0.0f);
    EXPECT_FLOAT_EQ(max.y, 0.0f);
    EXPECT_FLOAT_EQ(min.y, -3.0f);
    EXPECT_FLOAT_EQ(max.z, 6.0f);
    ASSERT_TRUE(rm.Operations().HasExternalAxis(0));
    const ExternalAxis read = rm.Operations().GetExternalAxis(0);
    EXPECT_DOUBLE_EQ(read.Min, plain.Min);
    EXPECT_DOUBLE_EQ(read.Max, plain.Max);
    EXPECT_DOUBLE_EQ(read.VelMax, plain.VelMax);
    EXPECT_DOUBLE_EQ(read.GearScale, plain.GearScale);
    EXPECT_FLOAT_EQ(ControllerSettings::instance().get_operationModes().manualMaxVelMMPerSec, 0.0f);
}

TEST_F(Reader, OperationModesGoToTheSettings)
{
    ControllerSettings& settings = ControllerSettings::instance();
    // Each text that cannot be used has its own harmless result: "fast" gives a velocity of 0, "x"
    // gives channel -1 and "yes" leaves the modes off.
    ASSERT_EQ(Read("<OperationModes ManualMaxVelMMPerSec=\"fast\" DInOpModeAuto=\"3\" "
                   "DInEnableMotionInManualMode=\"x\" Active=\"yes\"/>"),
              0);
    EXPECT_FLOAT_EQ(settings.get_operationModes().manualMaxVelMMPerSec, 0.0f);
    EXPECT_EQ(settings.get_operationModes().dInOpModeAuto, 3);
    EXPECT_EQ(settings.get_operationModes().dInEnableMotionInManualMode, -1) << "not a number: no channel";
    EXPECT_FALSE(settings.get_operationModes().operationModesActive);
    // Here "1" does count as true, unlike the active flags of the virtual box and the cloud.
    ASSERT_EQ(Read("<OperationModes ManualMaxVelMMPerSec=\"120\" Active=\"1\"/>"), 0);
    EXPECT_FLOAT_EQ(settings.get_operationModes().manualMaxVelMMPerSec, 120.0f);
    EXPECT_TRUE(settings.get_operationModes().operationModesActive);
    // The settings outlive this test and the fixture does not reset the operation modes, so they
    // are switched off again for the tests that follow.
    settings.update_operationModes([](OperationModeSettings& modes) { modes.operationModesActive = false; });
}

TEST_F(Reader, ModbusAndCloudSectionsGoToTheirOwners)
{
    // Port and limit are handed over even though the server is not enabled: whether it runs is
    // kept in modbusEnabled. The limit of 5 is the default. The cloud line lacks one required
    // attribute, and then its owner is not called at all.
    ASSERT_EQ(Read("<Environment><ModbusServer Port=\"1502\"/>"
                   "<Cloud Active=\"1\" Credentials=\"c\" ClientID=\"id\" RobotName=\"r\"/></Environment>"),
              0);
    EXPECT_FALSE(pm.modbusEnabled);
    EXPECT_EQ(owners.modbusPort, 1502);
    EXPECT_EQ(owners.modbusConnections, 5);
    EXPECT_TRUE(log.Contains("Project: ModbusServer not enabled"));
    EXPECT_FALSE(owners.cloudSet) << "no RobotOwner: incomplete";
    EXPECT_TRUE(log.Contains("Project: Line \"Cloud\" is incomplete! Cloud connection is not enabled!"));

    // Complete now, so the cloud owner is called even though the connection is inactive:
    // completeness decides about the call, Active only about the flag inside.
    ASSERT_EQ(Read("<Environment><ModbusServer Active=\"TRUE\"/><Cloud Active=\"1\" Credentials=\"secret\" "
                   "ClientID=\"id\" RobotName=\"r\" RobotOwner=\"o\" CameraWorkareaName=\"w\"/></Environment>"),
              0);
    EXPECT_TRUE(pm.modbusEnabled);
    ASSERT_TRUE(owners.cloudSet);
    EXPECT_FALSE(owners.cloud.active) << "\"1\" is not the word true";
    EXPECT_EQ(owners.cloud.credentials, "secret");
    EXPECT_EQ(owners.cloud.cameraWorkarea, "w");
    EXPECT_FALSE(log.ContainsPart("secret")) << "credentials are never logged";
    // An unnamed broker reaches the owner as an empty host and port 0, so the owner can tell that
    // the project names none.
    EXPECT_EQ(owners.cloud.brokerHost, "");
    EXPECT_EQ(owners.cloud.brokerPort, 0);

    // Where the broker is, when the project names it.
    ASSERT_EQ(Read("<Environment><Cloud Active=\"true\" Credentials=\"c\" ClientID=\"id\" RobotName=\"r\" "
                   "RobotOwner=\"o\" BrokerHost=\"broker.cell\" BrokerPort=\"18883\" TrustStore=\"ca/cell.pem\"/>"
                   "</Environment>"),
              0);
    EXPECT_EQ(owners.cloud.brokerHost, "broker.cell");
    EXPECT_EQ(owners.cloud.brokerPort, 18883);
    EXPECT_EQ(owners.cloud.trustStore, "ca/cell.pem");
}

TEST_F(Reader, WithoutEnvironmentNothingIsSaidOfModbusOrCloud)
{
    ASSERT_EQ(Read(""), 0);
    EXPECT_FALSE(log.ContainsPart("Modbus"));
    EXPECT_FALSE(log.ContainsPart("Cloud"));
    // Still the starting value, so the Modbus owner was not called even with defaults.
    EXPECT_EQ(owners.modbusPort, -1);
}

} // namespace
