// The robot configuration file: taking its settings over, and the write-back.
#include "core/RobotMaster.h"

#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/ControllerSettings.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/XmlDocumentText.h"
#include "kinematics/RobotKinematic.h"

namespace {

using tinyxml2::XML_SUCCESS;
using tinyxml2::XMLElement;

} // namespace

// Returns the reader's result code unchanged, so the caller can tell why a read stopped. A code
// other than RobotFileRead can still change the cycle's timing fields, but it never reaches the
// outputs, the interpreter or the jog.
int RobotMaster::ReadConfigFile(const std::string& path)
{
    const int result = ReadRobotFileSettings(path, &settings);
    // The cycle's scheduling is taken over once the bus section was read whole, as far as it goes.
    if (result == RobotFileRead || result >= RobotFileNoKinematic) {
        preciseTiming = settings.preciseTiming;
        cyclePriority = settings.cyclePriority;
        cyclePollUs = settings.cyclePollUs;
    }
    if (result != RobotFileRead) {
        return result;
    }
    ApplyRobotFileSettings();
    return RobotFileRead;
}

void RobotMaster::ApplyRobotFileSettings()
{
    outputs.SetBrakeOutput(settings.brakeOutput);
    debugMode = settings.debugMode;
    ipo.flagIgnoreConsistencyCheck.store(settings.ignoreConsistencyCheck);
    // ControllerSettings is a singleton, so these two values hold for everything in the process
    // that reads them, not just for this robot.
    ControllerSettings::instance().set_pathGeneratorFlagOptimize(settings.pathOptimize);
    ControllerSettings::instance().set_pathGeneratorSlicingMS(settings.pathSlicingMS);
    jog.SetVelocities(settings.jogJoint, settings.jogCart, settings.jogOri);
}

// Loads the file afresh and changes only some elements in the parsed tree, so the rest of its
// content is carried over into the new text. Each false return before ReplaceFile leaves the file
// on disk untouched.
bool RobotMaster::UpdateConfigurationFile()
{
    if (!kinematic) {
        return false;
    }
    LogSingleton& log = LogSingleton::instance();
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(settings.robotFilePath.c_str()) != XML_SUCCESS) {
        log.addError("RobotMaster: Updating robot configuration: Could not parse configuration file correctly: " +
                     settings.robotFilePath);
        return false;
    }
    // Taken from the document as loaded, before any edit, and needed again when the text is
    // printed.
    const bool xmlText = DataTypes::IsXmlText(doc);
    XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        log.addError("RobotMaster: line Robot not found in robot configuration file!");
        return false;
    }
    kinematic->UpdateConfigurationFile(&doc, robot);

    XMLElement* brake = robot->FirstChildElement("Brake");
    if (brake == nullptr) {
        brake = robot->InsertNewChildElement("Brake");
    }
    // A negative channel stands for no brake output: -1 writes Active="False", while channel 0 is
    // a real output and writes "True".
    const int brakeChannel = outputs.BrakeOutput();
    brake->SetAttribute("Active", brakeChannel >= 0 ? "True" : "False");
    brake->SetAttribute("DOutChannel", brakeChannel);

    float limits[9][2] = {};
    kinematic->GetMinMaxValues(limits);
    XMLElement* minMax = robot->FirstChildElement("SoftwareMinMax");
    if (minMax == nullptr) {
        minMax = robot->InsertNewChildElement("SoftwareMinMax");
    }
    // At most A1 to A6 are written, even if the kinematic has more joints; with none the loop does
    // not run.
    const int joints = std::min(kinematic->nrRobotJoints, 6);
    char name[16];
    // Attribute names count from 1 and the rows from 0: i = 3 writes limits[2][0] to A3Min and
    // limits[2][1] to A3Max.
    for (int i = 1; i <= joints; ++i) {
        std::snprintf(name, sizeof name, "A%dMin", i);
        minMax->SetAttribute(name, limits[i - 1][0]);
        std::snprintf(name, sizeof name, "A%dMax", i);
        minMax->SetAttribute(name, limits[i - 1][1]);
    }

    std::string content;
    if (!DataTypes::PrintReadableDocument(doc, "Robot", &content, xmlText)) {
        log.addError("RobotMaster: Updating robot configuration: the updated " + settings.robotFilePath +
                     " would not read back, the file is left as it was");
        return false;
    }
    int error = 0;
    if (!Filesystem::ReplaceFile(settings.robotFilePath, content, &error)) {
        log.addError("RobotMaster: Updating robot configuration: Could not write " + settings.robotFilePath + ": " +
                     std::strerror(error));
        return false;
    }
    log.addFormat("RobotMaster: robot configuration file %s updated", settings.robotFilePath.c_str());
    return true;
}

namespace {

// Monotonic time keeps the retry wait unaffected when the system's date or time is set.
long long MonotonicMs(const Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonotonicNow().time_since_epoch()).count();
}

} // namespace

// The caller must hold robotFileMutex, which also guards robotFileFailedAtMs. A failed write
// leaves the update pending for UpdateConfiguration.
bool RobotMaster::WriteRobotFileLocked()
{
    // Cleared before the write: whatever it leaves unwritten sets it again.
    robotFileUpdatePending.store(false);
    if (UpdateConfigurationFile()) {
        return true;
    }
    // Without a kinematic there is nothing a later try could write.
    if (kinematic) {
        robotFileUpdatePending.store(true);
        robotFileFailedAtMs = MonotonicMs(*clock);
    }
    return false;
}

// Writes at once in the calling thread, whether or not an update is pending and without regard to
// the retry wait.
bool RobotMaster::QueueUpdateRobotFile()
{
    std::lock_guard<std::mutex> lock(robotFileMutex);
    return WriteRobotFileLocked();
}

// True means nothing is left pending; false means the write failed or its retry is not due yet.
// The first check spares callers the mutex when there is nothing to do.
bool RobotMaster::UpdateConfiguration(bool force)
{
    if (!robotFileUpdatePending.load()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(robotFileMutex);
    // Another thread may have finished the write while this one waited for the lock.
    if (!robotFileUpdatePending.load()) {
        return true;
    }
    // If robotFileRetryMs were 5000, a failure at 10000 ms would hold off unforced tries until
    // 15000 ms, when the difference is no longer smaller.
    if (!force && MonotonicMs(*clock) - robotFileFailedAtMs < robotFileRetryMs) {
        return false;
    }
    return WriteRobotFileLocked();
}
