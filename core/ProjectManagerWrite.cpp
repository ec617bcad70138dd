// The project file's write-back: debounced, from the running owners of each section, through a replaced file.
#include "core/ProjectManager.h"

#include "core/PLCInterface.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/ExternalAxis.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/Vector3.h"
#include "foundation/XmlDocumentText.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"

#include <tinyxml2.h>

#include <cerrno>
#include <exception>
#include <system_error>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Finds the first child called name wherever it stands and returns it unmoved, so its place and
// the attributes this write-back does not set survive. Only a missing element is created, directly
// behind after, or as the first child of project when after is null. after must be a child of
// project.
XMLElement* FirstOrNewAfter(XMLElement* project, XMLElement* after, const char* name)
{
    if (XMLElement* existing = project->FirstChildElement(name)) {
        return existing;
    }
    // NewElement gives an element that the document owns but that hangs nowhere in the tree yet;
    // one of the two inserts below puts it in its place.
    XMLElement* element = project->GetDocument()->NewElement(name);
    if (after != nullptr) {
        project->InsertAfterChild(after, element);
    } else {
        project->InsertFirstChild(element);
    }
    return element;
}

// Like FirstOrNewAfter, but a missing element is appended as the last child, for sections that
// need no fixed neighbour.
XMLElement* FirstOrNewAtEnd(XMLElement* parent, const char* name)
{
    if (XMLElement* existing = parent->FirstChildElement(name)) {
        return existing;
    }
    return parent->InsertNewChildElement(name);
}

// The spelling used for the flags in the project file; the integer attributes such as
// "DefaultState" do not go through here.
const char* TrueFalse(bool value)
{
    return value ? "True" : "False";
}

} // namespace

// Taken from the monotonic clock, so setting the wall clock neither hastens nor delays a pending
// write. Only differences between two results mean anything.
long long ProjectManager::NowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.MonotonicNow().time_since_epoch()).count();
}

void ProjectManager::QueueUpdateProjectFile()
{
    const long long now = NowMs();
    // The newest change first: a writer that sees the flag never compares with a stale newest time.
    lastChangeMs_.store(now);
    // exchange returns the old flag, so only the call that turns it on records the first change.
    // With changes at 0, 2000 and 4000 ms and no write between, the first time stays 0 and the
    // newest becomes 4000.
    if (!updateQueued.exchange(true)) {
        firstChangeMs_.store(now);
    }
}

// True does not prove that a file was written: it also covers nothing pending, a change still
// within its waiting time and a write running on another thread. Only false reports a failed
// write, and an exception other than a std::exception passes through to the caller.
bool ProjectManager::UpdateConfiguration(RobotMaster* rm, bool force)
{
    const long long now = NowMs();
    // try_to_lock keeps a periodic caller from standing still behind a slow write; the lock is
    // then held until return, so two writes through this method never overlap.
    std::unique_lock<std::mutex> lock(updateMutex_, std::try_to_lock);
    if (!lock.owns_lock() || !updateQueued.load()) {
        return true;
    }
    // Waits only while both limits still hold. A single change at 0 is written by the first call
    // after 3000 ms. Changes every 2000 ms keep the quiet time from running out, so the first call
    // after 15000 ms writes them. Both comparisons include the limit itself, so exactly 3000 ms
    // still waits.
    if (!force && now - firstChangeMs_.load() <= maximumDelayMs && now - lastChangeMs_.load() <= quietTimeMs) {
        return true;
    }
    // Cleared before the write: a change made while it runs stays pending for the next one.
    updateQueued.store(false);
    int result = 3;
    try {
        result = UpdateProjectFile(rm);
    } catch (...) {
        // The flag was cleared above, so the change has to be marked again before the exception
        // leaves, or it would be forgotten. The lock is released by its destructor.
        QueueUpdateProjectFile();
        throw;
    }
    if (result != 0) {
        // Kept for a later try and for the write at exit; nothing changed is lost.
        QueueUpdateProjectFile();
        return false;
    }
    return true;
}

// Each round makes a forced attempt, and the loop ends as soon as no change is pending, an attempt
// fails or 100 rounds have passed.
void ProjectManager::WritePendingAtExit(RobotMaster* rm)
{
    // A write in progress on another thread is waited for, bounded; a failed write is not repeated here.
    for (int attempt = 0; attempt < 100 && updateQueued.load(); ++attempt) {
        if (!UpdateConfiguration(rm, true)) {
            return;
        }
        // A true result with the flag still set means that another thread holds the lock or that a
        // new change came during the write. The pauses add up to about two seconds at most (100
        // times 20 ms), to which the time of the writes themselves is added.
        if (updateQueued.load()) {
            clock_.SleepFor(std::chrono::milliseconds(20));
        }
    }
}

bool ProjectManager::TranslateXmlError(tinyxml2::XMLError error, std::string& text)
{
    using namespace tinyxml2;
    switch (error) {
    case XML_SUCCESS:
        text.clear();
        return true;
    case XML_NO_ATTRIBUTE: text = "no attribute"; break;
    case XML_WRONG_ATTRIBUTE_TYPE: text = "wrong attribute type"; break;
    case XML_ERROR_FILE_NOT_FOUND: text = "file not found"; break;
    case XML_ERROR_FILE_COULD_NOT_BE_OPENED: text = "file could not be opened"; break;
    case XML_ERROR_FILE_READ_ERROR: text = "file read error"; break;
    case XML_ERROR_PARSING_ELEMENT: text = "error parsing element"; break;
    case XML_ERROR_PARSING_ATTRIBUTE: text = "error parsing attribute"; break;
    case XML_ERROR_PARSING_TEXT: text = "error parsing text"; break;
    case XML_ERROR_PARSING_CDATA: text = "error parsing data"; break;
    case XML_ERROR_PARSING_COMMENT: text = "error parsing comment"; break;
    case XML_ERROR_PARSING_DECLARATION: text = "error parsing declaration"; break;
    case XML_ERROR_PARSING_UNKNOWN: text = "error parsing unknown"; break;
    case XML_ERROR_EMPTY_DOCUMENT: text = "empty document"; break;
    case XML_ERROR_MISMATCHED_ELEMENT: text = "mismatched element"; break;
    case XML_ERROR_PARSING: text = "error parsing"; break;
    case XML_CAN_NOT_CONVERT_TEXT: text = "can not convert text"; break;
    case XML_NO_TEXT_NODE: text = "no text node"; break;
    // Catches the library's codes without a case of their own, so text is never left with an older
    // message when false is returned.
    default: text = "unknown error"; break;
    }
    return false;
}

// Loads the file from disk again, changes the sections in that document and replaces the file with
// the result, so elements that no running object owns are carried over. It takes no lock itself;
// UpdateConfiguration calls it with updateMutex_ held.
int ProjectManager::UpdateProjectFile(RobotMaster* rm)
{
    LogSingleton& log = LogSingleton::instance();
    // Every write holds its thread here for 100 ms. UpdateConfiguration has cleared the flag by
    // then, so a change queued during the pause is marked for another write even if this one still
    // picks it up.
    clock_.SleepFor(std::chrono::milliseconds(100));

    // The name is confined again: a link placed in the data root since start-up must not lead out.
    std::string path;
    // The starting value stands for an empty project name, a path refused by the confinement and a
    // file that does not exist; the open below replaces it when there is something more exact to
    // report.
    tinyxml2::XMLError parsed = tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    XMLDocument doc;
    if (!projectName_.empty() && Filesystem::ConfinedPath(log.get_rootPath(), projectName_, &path)) {
        int error = 0;
        if (std::FILE* file = Filesystem::OpenRegularFile(path, &error)) {
            // LoadFile on an open FILE* leaves the closing to the caller, whatever the parse
            // result.
            parsed = doc.LoadFile(file);
            std::fclose(file);
        } else if (error != ENOENT) {
            parsed = tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
        }
    }
    if (parsed != tinyxml2::XML_SUCCESS) {
        std::string text;
        TranslateXmlError(parsed, text);
        ProcessHealth::instance().RaiseSeriousFailure(
            "10 .prj file corrupt",
            "Updating project: Could not parse project file '" + projectFilePath + "' correctly: " + text);
        return 1;
    }
    // Determined from the document as loaded, before any section is changed, and handed to the
    // printing step further down.
    const bool xmlText = DataTypes::IsXmlText(doc);
    XMLElement* project = doc.FirstChildElement("ProjectFile");
    if (project == nullptr) {
        ProcessHealth::instance().RaiseSeriousFailure("11 .prj file corrupt",
                                                      "ProjectManager: Line ProjectFile not found in project file!");
        return 2;
    }

    // Failures derived from std::exception become result 3 here, before the file has been replaced
    // or while replacing it. Others reach the catch in UpdateConfiguration, which queues the
    // change again.
    try {
        // last is the insertion point handed from section to section: each writer places missing
        // elements behind it and returns the one the next must follow. Reordering these calls
        // changes where new elements land in the file.
        XMLElement* last = WriteRobotAndPrograms(project, rm);
        last = WriteExternalAxes(project, last, rm);
        // Without a protocol the three module IDs stay 0 and are passed on like that.
        unsigned char ids[3] = {0, 0, 0};
        if (rm->Protocol()) {
            rm->Protocol()->GetDIOModuleIDs(ids[0], ids[1], ids[2]);
        }
        last = PLCInterface::WriteDIOModules(project, last, ids);
        last = PLCInterface::WriteDOuts(project, last, *rm);
        const PLCInterfaceConfig plc = ControllerSettings::instance().get_plcInterface();
        last = PLCInterface::WritePLCInterface(project, last, plc);
        PLCInterface::WritePLCTriggers(project, last, rm->Outputs().GetPLCTriggers());
        // Runs after the controller's sections because it needs no insertion point: its new
        // elements are appended at the end.
        WriteOwnersSections(project);

        // The complete text is built in memory first, so a document that fails the printing step
        // leaves the file on disk untouched.
        std::string content;
        if (!DataTypes::PrintReadableDocument(doc, "ProjectFile", &content, xmlText)) {
            log.addError("ProjectManager: Error while updating project file: the updated file would not read "
                         "back or would not be well-formed XML, the file is left as it was");
            return 3;
        }
        int error = 0;
        if (!Filesystem::ReplaceFile(path, content, &error)) {
            log.addError(std::string("ProjectManager: Error while updating project file: Could not write temporary "
                                     "file (") +
                         std::error_code(error, std::generic_category()).message() + ")");
            return 3;
        }
    } catch (const std::exception& e) {
        log.addError(std::string("ProjectManager: Error while updating project file: ") + e.what());
        return 3;
    }
    log.addFormat("ProjectManager: Project file %s updated", projectFilePath.c_str());
    return 0;
}

XMLElement* ProjectManager::WriteRobotAndPrograms(XMLElement* project, RobotMaster* rm)
{
    LogSingleton& log = LogSingleton::instance();
    // A null predecessor makes a missing "Robot" the first child, which gives the sections after
    // it a fixed starting point.
    XMLElement* robot = FirstOrNewAfter(project, nullptr, "Robot");
    robot->SetAttribute("Tool", ControllerSettings::instance().get_robotGripper().c_str());

    XMLElement* program = FirstOrNewAfter(project, robot, "Program");
    const float override = rm->GetOverride();
    // The atomic mode is read once, so the log line and the "Repeat" attribute below cannot
    // disagree when a client changes it in between.
    const int replay = static_cast<int>(rm->MotionInterpreter().replayMode.load());
    // Stays empty when no motion program is loaded, and the empty text then replaces the file name
    // stored earlier.
    std::string file;
    if (rm->MotionInterpreter().IsProgramLoaded()) {
        file = rm->MotionInterpreter().GetProgramToLoad();
        log.addFormat("ProjectManager: Start program set to %s, override %lf, repeat %d", file.c_str(),
                      static_cast<double>(override), replay);
    } else {
        log.addError("ProjectManager: No start file set");
    }
    program->SetAttribute("File", file.c_str());
    program->SetAttribute(
        "FileLogic", rm->LogicInterpreter().IsProgramLoaded() ? rm->LogicInterpreter().GetProgramToLoad().c_str() : "");
    // Only IPO::ReplayRepeat is stored as "True"; all other replay modes become "False" and are
    // not told apart in the file.
    program->SetAttribute("Repeat", TrueFalse(replay == IPO::ReplayRepeat));
    program->SetAttribute("Override", override);
    // The state is reduced to two values: 0 stays 0 and anything else is written as 1.
    program->SetAttribute("DefaultState", rm->MotionInterpreter().programDefaultState.load() != 0 ? 1 : 0);

    // Fetched or created even without a kinematic, because the external axes need it as their
    // predecessor. In that case the limits already in the file stay as they are.
    XMLElement* box = FirstOrNewAfter(project, program, "VirtualBox");
    if (rm->Kinematic()) {
        bool active = false;
        DataTypes::Vector3 min;
        DataTypes::Vector3 max;
        rm->Kinematic()->GetVirtualBox(&active, &min, &max);
        box->SetAttribute("active", TrueFalse(active));
        box->SetAttribute("xMin", min.x);
        box->SetAttribute("xMax", max.x);
        box->SetAttribute("yMin", min.y);
        box->SetAttribute("yMax", max.y);
        box->SetAttribute("zMin", min.z);
        box->SetAttribute("zMax", max.z);
    }
    return box;
}

// Rebuilds the axis elements from the occupied slots instead of matching them with the old ones,
// so attributes not set below do not survive. after must not be an "ExternalAxis" itself, since
// the first loop deletes those. Returns the last axis written, or after unchanged when no slot is
// occupied.
XMLElement* ProjectManager::WriteExternalAxes(XMLElement* project, XMLElement* after, RobotMaster* rm)
{
    // Searches from the start each time, because the element just deleted can no longer be used to
    // step to its sibling.
    while (XMLElement* e = project->FirstChildElement("ExternalAxis")) {
        project->DeleteChild(e);
    }
    for (int slot = 0; slot < 3; ++slot) {
        if (!rm->Operations().HasExternalAxis(slot)) {
            continue;
        }
        const ExternalAxis axis = rm->Operations().GetExternalAxis(slot);
        XMLElement* e = project->GetDocument()->NewElement("ExternalAxis");
        project->InsertAfterChild(after, e);
        // Moving the insertion point on keeps the file in slot order; without it, each axis would
        // land in front of the one before. With slots 0 and 2 occupied, two elements follow in
        // that order and slot 2's is returned.
        after = e;
        e->SetAttribute("Type", axis.Type.c_str());
        e->SetAttribute("Kinematic", ExternalAxis::KinematicToString(axis.Kinematic).c_str());
        e->SetAttribute("Number", axis.Number);
        e->SetAttribute("ID", axis.ID);
        e->SetAttribute("MotionMode", ExternalAxis::MotionModeToString(axis.MotionMode).c_str());
        e->SetAttribute("GearScale", axis.GearScale);
        e->SetAttribute("Min", axis.Min);
        e->SetAttribute("Max", axis.Max);
        e->SetAttribute("VelMax", axis.VelMax);
        e->SetAttribute("Acc", axis.Acc);
        e->SetAttribute("AccInc", axis.AccInc);
        e->SetAttribute("DirectionAngleToY", axis.DirectionAngleToY);
        e->SetAttribute("lz0", axis.lz0);
        e->SetAttribute("Dir", axis.Dir);
        e->SetAttribute("Offset", axis.Offset);
    }
    return after;
}

void ProjectManager::WriteOwnersSections(XMLElement* project)
{
    XMLDocument* doc = project->GetDocument();
    // Filled while still outside the tree, so the old section is given up only once the owner has
    // delivered a new one. If it declines, the unused element is deleted and the old section
    // stays.
    XMLElement* cameras = doc->NewElement("Cameras");
    if (owners_->WriteCameras(cameras)) {
        if (XMLElement* old = project->FirstChildElement("Cameras")) {
            project->DeleteChild(old);
        }
        project->InsertEndChild(cameras);
    } else {
        doc->DeleteNode(cameras);
    }

    int port = 0;
    int connections = 0;
    ProjectSectionOwners::CloudSettings cloud;
    // Both owners are asked before "Environment" is looked up, so a file without that element does
    // not gain an empty one when neither is running.
    const bool hasModbus = owners_->GetModbus(&port, &connections);
    const bool hasCloud = owners_->GetCloud(&cloud);
    if (!hasModbus && !hasCloud) {
        return;
    }
    XMLElement* environment = FirstOrNewAtEnd(project, "Environment");
    if (hasModbus) {
        XMLElement* modbus = FirstOrNewAtEnd(environment, "ModbusServer");
        // The switch comes from this object's own flag, while the port and the connection limit
        // come from the owner.
        modbus->SetAttribute("Active", TrueFalse(modbusEnabled));
        modbus->SetAttribute("Port", port);
        modbus->SetAttribute("MaxConnections", connections);
    }
    if (hasCloud) {
        XMLElement* e = FirstOrNewAtEnd(environment, "Cloud");
        e->SetAttribute("Active", TrueFalse(cloud.active));
        e->SetAttribute("Credentials", cloud.credentials.c_str());
        e->SetAttribute("ClientID", cloud.clientId.c_str());
        e->SetAttribute("RobotName", cloud.robotName.c_str());
        e->SetAttribute("RobotOwner", cloud.robotOwner.c_str());
        e->SetAttribute("CameraEnvironmentName", cloud.cameraEnvironment.c_str());
        e->SetAttribute("CameraWorkareaName", cloud.cameraWorkarea.c_str());
        // The broker's place is written only where the project names one, or names it already.
        if (!cloud.brokerHost.empty() || e->Attribute("BrokerHost") != nullptr) {
            e->SetAttribute("BrokerHost", cloud.brokerHost.c_str());
        }
        // An attribute already present is overwritten even with 0, the value for the client's
        // default; otherwise a port that was taken back would return at the next start.
        if (cloud.brokerPort > 0 || e->Attribute("BrokerPort") != nullptr) {
            e->SetAttribute("BrokerPort", cloud.brokerPort);
        }
        if (!cloud.trustStore.empty() || e->Attribute("TrustStore") != nullptr) {
            e->SetAttribute("TrustStore", cloud.trustStore.c_str());
        }
    }
}
