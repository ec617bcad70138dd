/*
 * Loads the robot project at start-up and spreads its content over the controller, the settings
 * and the section owners. OpenProject takes the project name from the front end file and passes it
 * to ReadProjectFile, which parses the project and runs one reader per section. Robot and external
 * axis errors end the load with a non-zero result and a failure reason in ProcessHealth; most
 * other missing sections are only logged and leave their feature as it was. The robot section
 * comes first because it initialises the controller that the later sections write to.
 */
#include "core/ProjectManager.h"

#include "core/PLCInterface.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/ExternalAxis.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/StringHelper.h"
#include "foundation/Vector3.h"
#include "foundation/XmlAttributes.h"
#include "foundation/XmlBoolean.h"
#include "kinematics/RobotKinematic.h"
#include "vision/CameraManager.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XML_SUCCESS;

void CameraSectionOwners::ReadCameras(tinyxml2::XMLElement* cameras)
{
    Camera::CameraManager::Instance().Read(cameras);
}

// The registry always runs in this process, so it owns the section even when empty: a removed
// last camera must leave the file too, or the next start would add it again.
bool CameraSectionOwners::WriteCameras(tinyxml2::XMLElement* cameras)
{
    Camera::CameraManager& manager = Camera::CameraManager::Instance();
    // The manager builds its element in the same document because tinyxml2 moves nodes only within
    // one document. InsertEndChild takes the child out of its old parent, so the loop sees a new
    // first child each time and ends when the wrapper is empty; the wrapper is then deleted.
    XMLElement* written = manager.Write(cameras->GetDocument());
    while (XMLElement* child = written->FirstChildElement()) {
        cameras->InsertEndChild(child);
    }
    cameras->GetDocument()->DeleteNode(written);
    return true;
}

ProjectSectionOwners& ProjectSectionOwners::Process()
{
    // A function-local static is built once, on first use, and lives until the process ends, so
    // the returned reference stays valid for every ProjectManager that keeps it.
    static CameraSectionOwners owners;
    return owners;
}

namespace {

std::string Lower(std::string text)
{
    // The character goes in as unsigned char because tolower is undefined for negative values,
    // which plain char can give for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Slashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// "true" in any letter case; "1" and everything else is false.
bool Flag(const char* text)
{
    return text != nullptr && Lower(text) == "true";
}

// Records the failure and hands the result back, so a caller can report and leave in one return
// statement. The reason is the short text kept as the state; errorLine carries the detail.
int Fail(const std::string& errorLine, const char* reason, int result)
{
    ProcessHealth::instance().RaiseSeriousFailure(reason, errorLine);
    return result;
}

// An exception ended the reading: the reason a reader set stands, otherwise the project's.
int FailedRead(const std::string& errorLine, int result)
{
    ProcessHealth& health = ProcessHealth::instance();
    const std::string reason = health.get_seriousFailReason();
    // An empty reason or "na" counts as none set. Any other text came from a reader closer to the
    // cause and is raised again unchanged.
    health.RaiseSeriousFailure(reason.empty() || reason == "na" ? "5 .prj not valid" : reason, errorLine);
    return result;
}

} // namespace

ProjectManager::ProjectManager(ProjectSectionOwners* owners, Clock& clock) : owners_(owners), clock_(clock) {}

// Returns 0 on success. The codes 1 to 5 set here overlap with those ReadProjectFile returns: 1
// can mean a missing front end file or a missing project file. Tell them apart by the reason in
// ProcessHealth, not by the number.
int ProjectManager::OpenProject(RobotMaster* rm)
{
    LogSingleton& log = LogSingleton::instance();
    const std::string path = log.get_rootPath() + frontEndFileName;
    log.add("Reading ZELFrontend.xml...");

    std::FILE* file = Filesystem::OpenRegularFile(path, nullptr);
    if (file == nullptr) {
        return Fail("File " + path + " not available! Aborting read()", "1 ZELFrontend.xml missing", 1);
    }
    XMLDocument doc;
    const tinyxml2::XMLError parsed = doc.LoadFile(file);
    // Closed before the parse result is looked at, so the failing way out releases the file as
    // well.
    std::fclose(file);
    if (parsed != XML_SUCCESS) {
        return Fail("Could not read file ZELFrontend.xml correctly! Aborting! " + path, "2 ZELFrontend.xml not valid",
                    2);
    }
    try {
        const char* name = nullptr;
        if (XMLElement* module = doc.FirstChildElement("ZELModule")) {
            // The first StartUp line that has a Project attribute wins; StartUp lines without one
            // are passed over.
            for (XMLElement* e = module->FirstChildElement("StartUp"); e != nullptr && name == nullptr;
                 e = e->NextSiblingElement("StartUp")) {
                name = e->Attribute("Project");
            }
        }
        if (name == nullptr) {
            return Fail("Error: File ZELFrontend.xml did not contain the project information, missing tag "
                        "\"Project\" in line \"StartUp\"?.",
                        "3 Project not named", 3);
        }
        const std::string projectName = name;
        if (projectName.size() > maxProjectNameLength) {
            return Fail("Error: the project name in ZELFrontend.xml is longer than 1023 characters.",
                        "3 Project not named", 3);
        }
        log.add("");
        log.add("ProjectManager: loading project " + projectName);
        log.add("");
        // Called inside the try block so that an exception from any section reader ends here as a
        // failed project instead of leaving OpenProject.
        return ReadProjectFile(projectName, rm);
    } catch (const std::exception& e) {
        // Whichever file was being read: the project counts as failed, so nothing acts.
        return FailedRead(std::string("ProjectManager: reading the project failed: ") + e.what(), 4);
    } catch (...) {
        return FailedRead("ProjectManager: reading the project failed", 5);
    }
}

// Gives a program name with forward slashes, so "sub\pick.xml" becomes "sub/pick.xml". An empty
// name is returned as it is and means no program. A name that is not confined also gives an empty
// string: the project still loads, just without that program.
std::string ProjectManager::ProgramName(const char* text, const char* attribute)
{
    const std::string name = Slashes(text);
    if (name.empty() || Filesystem::IsConfinedName(name)) {
        return name;
    }
    LogSingleton::instance().addFormat(
        "Project: Attribute \"%s\" of line Program names no file below the programs folder; no program is loaded.",
        attribute);
    return "";
}

// Returns 0, or a code from 1 to 6 once a required part is missing. Sections read before the
// failure keep their effect, as nothing is rolled back.
int ProjectManager::ReadProjectFile(const std::string& projectName, RobotMaster* rm)
{
    LogSingleton& log = LogSingleton::instance();
    if (projectName.empty()) {
        return Fail("Project: empty project file name", "4 project file not found", 1);
    }
    std::string name = Slashes(projectName);
    // One leading slash is dropped so that the name is taken relative to the data root:
    // "/Projects/cell.prj" becomes "Projects/cell.prj".
    if (!name.empty() && name[0] == '/') {
        name.erase(0, 1);
    }
    const std::string fullPath = log.get_rootPath() + name;
    std::string confined;
    if (!Filesystem::ConfinedPath(log.get_rootPath(), name, &confined)) {
        return Fail("Project: project file name leaves the data root", "4 project file not found", 1);
    }
    // The file is opened by the path the confinement check returned; fullPath is the plain join,
    // used for the messages and kept as the project's path.
    std::FILE* file = Filesystem::OpenRegularFile(confined, nullptr);
    if (file == nullptr) {
        return Fail("Project: Could not find project file " + fullPath, "4 project file not found", 1);
    }
    // Set as soon as the file could be opened, so path and name are known even if parsing fails
    // right after.
    projectFilePath = fullPath;
    projectName_ = name;
    XMLDocument doc;
    const tinyxml2::XMLError parsed = doc.LoadFile(file);
    std::fclose(file);
    if (parsed != XML_SUCCESS) {
        return Fail("Project: Could not parse xml project file correctly: " + fullPath, "5 .prj not valid", 2);
    }
    XMLElement* project = doc.FirstChildElement("ProjectFile");
    if (project == nullptr) {
        return Fail("Project: Line \"ProjectFile\" not found in project file!", "6 .prj file not complete", 3);
    }
    // Any non-zero result is passed up unchanged; the reader has already recorded the reason. The
    // external axes follow because rm->Init runs inside this call.
    if (int result = ReadRobotAndPrograms(project, rm)) {
        return result;
    }
    if (int result = ReadExternalAxes(project, rm)) {
        return result;
    }

    PLCInterface::ReadDIOModules(project, rm);
    PLCInterface::ReadDOuts(project, rm);
    // The reader fills the configuration that the settings object passes to the callback.
    // LogPLCInterfaceConfig further down prints the stored settings and therefore has to come
    // after this.
    ControllerSettings::instance().update_plcInterface(
        [project](PLCInterfaceConfig& config) { PLCInterface::ReadPLCInterface(project, &config); });
    PLCInterface::ReadPLCTriggers(project, rm);

    ReadOperationModes(project);

    // Without this line the owner is not called at all, so the camera registry is left as it is
    // and the project still loads.
    if (XMLElement* cameras = project->FirstChildElement("Cameras")) {
        owners_->ReadCameras(cameras);
    } else {
        log.addError("Project: Line \"Cameras\" not found in project file! Cameras not active!");
    }

    PLCInterface::LogPLCInterfaceConfig(ControllerSettings::instance().get_plcInterface());

    ReadEnvironment(project);
    return 0;
}

// Reads the robot, its start programs and the virtual box, then initialises the controller. All
// refusals lie before the first write to the controller or the settings, so a bad Robot line
// changes neither. A missing Program line or VirtualBox does not fail the project.
int ProjectManager::ReadRobotAndPrograms(XMLElement* project, RobotMaster* rm)
{
    LogSingleton& log = LogSingleton::instance();
    XMLElement* robot = project->FirstChildElement("Robot");
    if (robot == nullptr) {
        return Fail("Project: Line \"Robot\" not found in project file!", "7 .prj file not complete", 4);
    }
    const char* nameText = robot->Attribute("Name");
    if (nameText == nullptr) {
        return Fail("Project: Attribute \"Name\" not found in line Robot of project file!", "8 .prj file not complete",
                    5);
    }
    const char* typeText = robot->Attribute("Type");
    if (typeText == nullptr) {
        return Fail("Project: Attribute \"Type\" not found in line Robot of project file!", "9 .prj file not complete",
                    6);
    }
    const std::string robotName = nameText;
    // Slashes are unified first because the split looks for forward ones only. Type "Maker\ArmX"
    // becomes "Maker/ArmX" and gives the file "Maker/ArmX/ArmX.xml".
    const std::string robotType = Slashes(typeText);
    // The robot file is Data/Robots/<type>/<last segment of type>.xml; the type may not lead elsewhere.
    const std::string robotFile = robotType + "/" + DataTypes::StringHelper::SplitGetLast(robotType, "/") + ".xml";
    std::string robotPath;
    // The resolved path serves only this check; Init later gets the relative robotFile.
    if (!Filesystem::ConfinedPath(log.get_rootPath() + "Data/Robots/", robotFile, &robotPath)) {
        return Fail("Project: Attribute \"Type\" of line Robot names no robot file below Data/Robots/",
                    "9 .prj file not complete", 6);
    }
    std::string gripper;
    if (const char* tool = robot->Attribute("Tool")) {
        gripper = tool;  // the tool reader confines it below Data/Tools/
    } else {
        log.addError("Project: Attribute \"Tool\" not found - gripper not available!");
    }
    bool hasHome = false;
    double home[9] = {};
    if (const char* homeText = robot->Attribute("Homepos")) {
        std::istringstream pieces(homeText);
        std::string piece;
        int count = 0;
        // Takes at most nine values separated by white space, and joints without a value stay 0.
        // "0 -20 nan 90" gives a count of 4 and the positions 0, -20, 0, 90. Text that is no
        // number also gives 0, since strtof returns 0 for it. A blank attribute leaves the count
        // at 0, and then no home position is set.
        while (count < 9 && pieces >> piece) {
            const float value = std::strtof(piece.c_str(), nullptr);
            // "nan" or a number beyond float would become a joint set-point: such a piece gives 0.
            home[count++] = std::isfinite(value) ? static_cast<double>(value) : 0.0;
        }
        hasHome = count > 0;
        log.addFormat("Project: Read %d home position values: %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f", count,
                      home[0], home[1], home[2], home[3], home[4], home[5], home[6], home[7], home[8]);
    }
    // Starts from the controller's present value, so a read that delivers nothing sets the same
    // value again.
    int velocitySetting = rm->VelocitySetting();
    DataTypes::ReadXmlNumber(robot, "VelocitySetting", &velocitySetting);
    rm->SetVelocitySetting(velocitySetting);

    ControllerSettings::instance().set_robotName(robotName);
    ControllerSettings::instance().set_robotType(robotType);
    ControllerSettings::instance().set_robotGripper(gripper);
    log.add("");
    log.add("*************************** ROBOT TYPE "
            "******************************************************************");
    log.addFormat("Project:    robotName: %s, robotType: %s, gripper: %s", robotName.c_str(), robotType.c_str(),
                  gripper.c_str());
    // This choice affects the log text only: 2 gets the 48V line and every other value the 24V
    // line.
    log.addFormat(velocitySetting == 2 ? "            Configured for 48V open loop (VelocitySetting %d)"
                                       : "            Configured for 24V open loop (VelocitySetting %d)",
                  velocitySetting);

    if (XMLElement* program = project->FirstChildElement("Program")) {
        // startProgramFile is replaced only when the attribute exists; a Program line without File
        // leaves the earlier name in place.
        if (const char* file = program->Attribute("File")) {
            startProgramFile = ProgramName(file, "File");
        } else {
            log.addError("Project: Attribute \"File\" not found in line Program of project file!");
        }
        // Not a number keeps the value quietly; -1 and below count as missing.
        float value = -1.0f;
        const DataTypes::XmlRead override = DataTypes::ReadXmlNumber(program, "Override", &value);
        if (override == DataTypes::XmlRead::NotFinite) {
            // NaN would pass every bound and leave the program running at no speed at all.
            log.addFormat("Project: Attribute \"Override\" of line Program is not a finite number, keeping %.1f",
                          static_cast<double>(overridePercent));
        } else if (override == DataTypes::XmlRead::Missing ||
                   (override == DataTypes::XmlRead::Read && value <= -1.0f)) {
            log.addError("Project: Attribute \"Override\" not found in line Program of project file!");
        } else if (override == DataTypes::XmlRead::Read) {
            // Limits the value to 0 to 100 percent: 150 becomes 100 and -0.5 becomes 0, while -1
            // has already been caught by the branch above.
            overridePercent = std::min(100.0f, std::max(0.0f, value));
        }
        // Set back first, so a project without the attribute plays once even if the project before
        // it repeated. The override above differs: it keeps its old value.
        repeat = false;
        DataTypes::QueryXmlBoolAttribute(program, "Repeat", &repeat);
        const int defaultState = DataTypes::XmlNumberOr(program, "DefaultState", 0);
        // Any non-zero number is stored as 1, so 5 and -1 both give 1.
        rm->MotionInterpreter().programDefaultState.store(defaultState != 0 ? 1 : 0);
        char line[256];
        // snprintf cuts the line at 255 characters. A long program name is shortened in the log
        // only, not in startProgramFile.
        std::snprintf(line, sizeof line,
                      repeat ? "Project: Program:       %s  override %.1lf  mode: repeat"
                             : "Project: Program:       %s  override %.1lf  mode: single play",
                      startProgramFile.c_str(), static_cast<double>(overridePercent));
        log.add(line);
        if (const char* file = program->Attribute("FileLogic")) {
            logicProgramFile = ProgramName(file, "FileLogic");
        } else {
            log.addError("Project: Attribute \"FileLogic\" not found in line Program of project file!");
        }
        std::snprintf(line, sizeof line, "Project: Logic program: %s", logicProgramFile.c_str());
        log.add(line);
        log.add("");
    } else {
        log.addError("Project: Line \"Program\" not found in project file!");
    }

    // Without a VirtualBox line the box stays inactive with default corners. It is handed to the
    // controller all the same, so a box from an earlier project does not remain in force.
    bool boxActive = false;
    DataTypes::Vector3 boxMin;
    DataTypes::Vector3 boxMax;
    if (XMLElement* box = project->FirstChildElement("VirtualBox")) {
        DataTypes::ReadXmlNumber(box, "xMin", &boxMin.x);
        DataTypes::ReadXmlNumber(box, "yMin", &boxMin.y);
        DataTypes::ReadXmlNumber(box, "zMin", &boxMin.z);
        DataTypes::ReadXmlNumber(box, "xMax", &boxMax.x);
        DataTypes::ReadXmlNumber(box, "yMax", &boxMax.y);
        DataTypes::ReadXmlNumber(box, "zMax", &boxMax.z);
        boxActive = Flag(box->Attribute("active"));
    }

    // Init comes before the home position and the box are handed over. SetHomePos is skipped when
    // the project gave no values, which leaves the controller's own home position.
    rm->Init(robotName, robotType, robotFile);
    if (hasHome) {
        rm->SetHomePos(home);
    }
    rm->SetVirtualBox(boxActive, boxMin, boxMax);
    return 0;
}

// Hands each ExternalAxis line to the controller, then sets up the joints once. Having no axis is
// valid. An axis without Type fails the whole project with 6; axes before it have been passed on
// by then, but InitExternalJoints is not reached.
int ProjectManager::ReadExternalAxes(XMLElement* project, RobotMaster* rm)
{
    LogSingleton& log = LogSingleton::instance();
    XMLElement* first = project->FirstChildElement("ExternalAxis");
    if (first == nullptr) {
        log.add("Project: No ExternalAxis found in project file!");
    }
    for (XMLElement* e = first; e != nullptr; e = e->NextSiblingElement("ExternalAxis")) {
        ExternalAxis axis;
        const char* name = e->Attribute("Name");
        const char* type = e->Attribute("Type");
        if (type == nullptr) {
            return Fail("Project: Attribute \"Type\" not found in line \"ExternalAxis\" of project file!",
                        "10 .prj file not complete", 6);
        }
        axis.Type = Slashes(type);
        axis.Number = DataTypes::XmlNumberOr(e, "Number", 0);
        const char* modeText = e->Attribute("MotionMode");
        const std::string mode = Lower(modeText != nullptr ? modeText : "position");
        // Only "velocity", in any letter case, selects Velocity. A missing attribute and any other
        // text give Position.
        axis.MotionMode = mode == "velocity" ? ExternalAxis::Velocity : ExternalAxis::Position;
        // Sets a blank line before the axis numbered 0, which is also the number an axis gets when
        // the attribute is missing.
        if (axis.Number == 0) {
            log.add("");
        }
        log.addFormat("Project: ExternalAxis %d, name: '%s', type: '%s', mode=%s", axis.Number,
                      name != nullptr ? name : "", axis.Type.c_str(), mode.c_str());
        const char* kinematic = e->Attribute("Kinematic");
        axis.Kinematic = ExternalAxis::KinematicFromString(kinematic != nullptr ? kinematic : "Dependent");
        axis.ID = DataTypes::XmlNumberOr(e, "ID", 0);
        axis.DirectionAngleToY = DataTypes::XmlNumberOr(e, "DirectionAngleToY", 0);
        // Pairs each attribute name with the field it fills through a pointer to member. A further
        // double attribute needs only one more row here.
        const struct {
            const char* name;
            double ExternalAxis::*field;
        } numbers[] = {
            {"GearScale", &ExternalAxis::GearScale}, {"Min", &ExternalAxis::Min},       {"Max", &ExternalAxis::Max},
            {"VelMax", &ExternalAxis::VelMax},       {"Acc", &ExternalAxis::Acc},       {"AccInc", &ExternalAxis::AccInc},
            {"lz0", &ExternalAxis::lz0},             {"Dir", &ExternalAxis::Dir},       {"Offset", &ExternalAxis::Offset},
        };
        for (const auto& number : numbers) {
            // The dot binds tighter than the pointer-to-member operator, so this is the address of
            // the axis field that number.field selects.
            DataTypes::ReadXmlNumber(e, number.name, &(axis.*number.field));
        }
        rm->Operations().SetExternalAxis(axis);
    }
    // Called after the loop, when the controller has all axes, and also when there are none.
    rm->InitExternalJoints();
    log.add("");
    log.add("");
    return 0;
}

// Works on a copy of the settings and stores it in one call at the end, so nobody reading the
// settings meets a half-read section. Without the OperationModes line the stored settings stay
// untouched.
void ProjectManager::ReadOperationModes(XMLElement* project)
{
    LogSingleton& log = LogSingleton::instance();
    XMLElement* modes = project->FirstChildElement("OperationModes");
    if (modes == nullptr) {
        log.addError("Project: Line \"OperationModes\" not found in project file! OperationModes is not active!");
        return;
    }
    // A missing attribute keeps what was read before.
    OperationModeSettings read = ControllerSettings::instance().get_operationModes();
    if (modes->Attribute("ManualMaxVelMMPerSec") != nullptr) {
        // Text that is no number gives 0 here, whereas a missing attribute keeps the earlier
        // limit.
        read.manualMaxVelMMPerSec = DataTypes::XmlNumberOr(modes, "ManualMaxVelMMPerSec", 0.0f);
    } else {
        log.add("RobotMaster: attribute \"ManualMaxVelMMPerSec\" not found in line \"OperationModes\" of robot ini "
                "file!");
    }
    if (modes->Attribute("DInOpModeAuto") != nullptr) {
        read.dInOpModeAuto = DataTypes::XmlNumberOr(modes, "DInOpModeAuto", -1);
    } else {
        log.add("RobotMaster: attribute \"DInOpModeAuto\" not found in line \"OperationModes\" of robot ini file!");
    }
    if (modes->Attribute("DInEnableMotionInManualMode") != nullptr) {
        // Not a number: no channel, rather than the value of the attribute before.
        read.dInEnableMotionInManualMode = DataTypes::XmlNumberOr(modes, "DInEnableMotionInManualMode", -1);
    } else {
        log.add("RobotMaster: attribute \"DInEnableMotionInManualMode\" not found in line \"OperationModes\" of robot "
                "ini file!");
    }
    if (modes->Attribute("Active") != nullptr) {
        bool active = false;
        // Needs both a successful read and the value true: an unreadable Active switches the modes
        // off, while a missing one keeps the earlier state.
        read.operationModesActive = DataTypes::QueryXmlBoolAttribute(modes, "Active", &active) == XML_SUCCESS && active;
    } else {
        log.addError("RobotMaster: attribute \"Active\" not found in line \"OperationModes\" of robot ini file!");
    }
    ControllerSettings::instance().set_operationModes(read);
}

// Reads the optional network services. Nothing here fails the project, and without the Environment
// line neither owner call is made.
void ProjectManager::ReadEnvironment(XMLElement* project)
{
    LogSingleton& log = LogSingleton::instance();
    XMLElement* environment = project->FirstChildElement("Environment");
    if (environment == nullptr) {
        return;
    }
    if (XMLElement* modbus = environment->FirstChildElement("ModbusServer")) {
        // A ModbusServer line without Active keeps modbusEnabled as it was.
        if (const char* active = modbus->Attribute("Active")) {
            modbusEnabled = Flag(active);
        }
        // Port and connection limit are passed on even when the server is not enabled; 502, the
        // usual Modbus TCP port, and 5 stand in for missing attributes.
        owners_->SetModbus(DataTypes::XmlNumberOr(modbus, "Port", 502),
                           DataTypes::XmlNumberOr(modbus, "MaxConnections", 5));
        log.add(modbusEnabled ? "Project: ModbusServer enabled" : "Project: ModbusServer not enabled");
    } else {
        log.addError("Project: Line \"ModbusServer\" not found in project file! ModbusServer not active!");
    }
    XMLElement* cloud = environment->FirstChildElement("Cloud");
    if (cloud == nullptr) {
        log.add("Project: Line \"Cloud\" not found in project file! Cloud connection is not active!");
        return;
    }
    ProjectSectionOwners::CloudSettings s;
    s.active = Flag(cloud->Attribute("Active"));
    const char* credentials = cloud->Attribute("Credentials");
    const char* clientId = cloud->Attribute("ClientID");
    const char* robotName = cloud->Attribute("RobotName");
    const char* robotOwner = cloud->Attribute("RobotOwner");
    // All four must be present, or SetCloud is not called even with Active set to true. Only
    // absence counts: an empty attribute passes. The check also has to come before the assignments
    // below, because a std::string must not be assigned from a null pointer.
    if (credentials == nullptr || clientId == nullptr || robotName == nullptr || robotOwner == nullptr) {
        log.add("Project: Line \"Cloud\" is incomplete! Cloud connection is not enabled!");
        return;
    }
    s.credentials = credentials;
    s.clientId = clientId;
    s.robotName = robotName;
    s.robotOwner = robotOwner;
    // The optional attributes are copied only when present, so the defaults of CloudSettings stay
    // for the others.
    if (const char* text = cloud->Attribute("CameraEnvironmentName")) {
        s.cameraEnvironment = text;
    }
    if (const char* text = cloud->Attribute("CameraWorkareaName")) {
        s.cameraWorkarea = text;
    }
    if (const char* text = cloud->Attribute("BrokerHost")) {
        s.brokerHost = text;
    }
    s.brokerPort = DataTypes::XmlNumberOr(cloud, "BrokerPort", 0);
    if (const char* text = cloud->Attribute("TrustStore")) {
        s.trustStore = text;
    }
    // The credentials are left out of this line on purpose of secrecy: keep them out of the log
    // when extending it.
    log.addFormat("Project: Cloud connection: enabled='%s', clientID='%s', robotName='%s', robotOwner='%s', cam "
                  "environment='%s', cam workarea='%s'",
                  s.active ? "true" : "false", s.clientId.c_str(), s.robotName.c_str(), s.robotOwner.c_str(),
                  s.cameraEnvironment.c_str(), s.cameraWorkarea.c_str());
    // Also reached with s.active false, so the owner has to look at that flag before it connects.
    owners_->SetCloud(s);
}
