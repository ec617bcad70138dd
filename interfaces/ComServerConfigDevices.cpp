// The "CONFIG" requests of a text connection for the cameras and the external axes.
#include "interfaces/ComServer.h"
#include "interfaces/ComServerConfigWords.h"

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "vision/CameraManager.h"
#include "vision/CameraBinPicking.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraUSB.h"

#include <algorithm>
#include <memory>

using ComServerConfig::Lower;
using ComServerConfig::Number;
using ComServerConfig::WordScan;

namespace {

constexpr std::size_t maxAxisFileText = 255;
constexpr std::size_t maxAxisWord = 31;
// A host name or address of a smart camera.
constexpr std::size_t maxCameraAddress = 255;

// The words after the name of a smart camera's "CONFIG Camera" line, the active flag skipped;
// only the pushing kind has the scales. False when a value is missing or not finite.
bool ScanSmartCamera(WordScan& scan, Camera::SmartCamera& camera, bool withScales)
{
    std::string picture;
    scan.Skip();
    scan.Text(camera.ip, maxCameraAddress);
    scan.Int(camera.port);
    if (withScales) {
        scan.Double(camera.scaleX);
        scan.Double(camera.scaleY);
    }
    // Nine floats in a fixed order: origin, look and up, each as x, y, z. Changing the order of
    // this list changes the meaning of the request.
    for (DataTypes::Vector3* v : {&camera.origin, &camera.look, &camera.up}) {
        scan.Float(v->x);
        scan.Float(v->y);
        scan.Float(v->z);
    }
    scan.Double(camera.zDistance);
    scan.Text(picture);
    // One check after all reads is enough, since the scan keeps its failure. The fields may be
    // partly filled when this returns false, so the caller must drop the camera. Port 0 and
    // numbers above 65535 are not usable TCP or UDP ports.
    if (!scan.Ok() || !scan.Finite() || camera.port < 1 || camera.port > 65535) {
        return false;
    }
    // A camera sent by the client is always switched on; the active flag in the request was
    // skipped above and has no influence.
    camera.active = true;
    camera.imageEnabled = Lower(picture) == "true";
    return true;
}

// "na" is empty, back-slashes become slashes; a file is no longer read, but kept.
std::string AxisFileText(std::string text)
{
    // Comes before the slash replacement and the message, so "na" gives an empty text without a
    // log line. Any other text is logged as unsupported and still returned, so it goes back to the
    // client unchanged except for its slashes.
    if (text == "na") {
        text.clear();
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    if (!text.empty()) {
        LogSingleton::instance().add("KVT-Server: ERROR: Configuration file for external axis is not supported anymore");
    }
    return text;
}

// The kinematic handles quarter turns only.
int QuarterTurn(float angle)
{
    // One turn is added to a negative angle, so -90 becomes 270. An angle that is still negative,
    // such as -400, falls back to 90.
    if (angle < 0.0f) {
        angle += 360.0f;
    }
    if (angle < 0.0f) {
        return 90;
    }
    // Each limit lies one degree below a quarter turn, so a value slightly short of it still
    // counts: 89.5 gives 90, while 45 and 88 give 0. An angle is not rounded to the nearest
    // quarter.
    if (angle < 89.0f) {
        return 0;
    }
    if (angle < 179.0f) {
        return 90;
    }
    if (angle < 269.0f) {
        return 180;
    }
    return 270;
}

// Counts occupied slots from 0 up to the first gap. With slots 0 and 2 in use the result is 1, so
// callers can use the indices below the result without asking again whether the slot is occupied.
int DefinedFromSlotZero(const RobotMaster& rm)
{
    int n = 0;
    while (n < 3 && rm.Operations().HasExternalAxis(n)) {
        ++n;
    }
    return n;
}

} // namespace

bool ComServer::ConfigDevices(const std::vector<std::string>& words)
{
    Camera::CameraManager& cameras = Camera::CameraManager::Instance();
    const std::string& item = words[3];
    if (item == "GetCameras") {
        const std::vector<std::string> lines = cameras.GetKVTConfigStrings();
        // The loop below sends nothing for an empty list, so this line tells the client that there
        // are no cameras.
        if (lines.empty()) {
            SendToClient("CONFIG Camera 0");
        }
        for (const std::string& line : lines) {
            SendToClient(line);
        }
    } else if (item == "ClearCameras") {
        cameras.Clear();
    } else if (item == "SetCamera") {
        ConfigSetCamera(words);
    } else if (item == "SetExternalAxis") {
        ConfigSetExternalAxis(words);
    } else if (item == "SetExternalAxes") {
        ConfigSetExternalAxes(words);
    } else if (item == "GetExternalAxes2") {
        // One line per axis, each with the total and its own index, so the client knows when it
        // has them all. This form carries the motion mode, which the single-line GetExternalAxes
        // leaves out.
        const int n = DefinedFromSlotZero(*rm_);
        if (n == 0) {
            SendToClient("CONFIG ExternalAxis 0 0");
        }
        for (int i = 0; i < n; ++i) {
            const ExternalAxis a = rm_->Operations().GetExternalAxis(i);
            SendToClient("CONFIG ExternalAxis " + std::to_string(n) + " " + std::to_string(i) + " " +
                         (a.Type.empty() ? std::string("na") : a.Type) + " " +
                         ExternalAxis::KinematicToString(a.Kinematic) + " " +
                         ExternalAxis::MotionModeToString(a.MotionMode) + " " + std::to_string(a.ID) + " " +
                         Number(a.GearScale) + " " + Number(a.Min) + " " + Number(a.Max) + " " + Number(a.VelMax) +
                         " " + Number(a.Acc) + " " + Number(a.AccInc) + " " + std::to_string(a.DirectionAngleToY) +
                         " " + Number(a.lz0) + " " + Number(a.Dir) + " " + Number(a.Offset));
        }
    } else if (item == "GetExternalAxes") {
        int n = 0;
        std::string fields;
        // Looks at all three slots and passes over empty ones, so an axis behind a gap is reported
        // too. The fields are collected first because the number of axes stands in front of them
        // on the line.
        for (int slot = 0; slot < 3; ++slot) {
            if (!rm_->Operations().HasExternalAxis(slot)) {
                continue;
            }
            ++n;
            const ExternalAxis a = rm_->Operations().GetExternalAxis(slot);
            fields += " " + (a.Type.empty() ? std::string("na") : a.Type) + " " +
                      ExternalAxis::KinematicToString(a.Kinematic) + " " + std::to_string(a.ID) + " " +
                      Number(a.GearScale) + " " + Number(a.Min) + " " + Number(a.Max) + " " + Number(a.VelMax) + " " +
                      Number(a.Acc) + " " + Number(a.AccInc) + " " + std::to_string(a.DirectionAngleToY) + " " +
                      Number(a.lz0) + " " + Number(a.Dir) + " " + Number(a.Offset);
        }
        SendToClient("CONFIG ExternalAxes " + std::to_string(n) + fields);
    } else {
        return false;
    }
    return true;
}

void ComServer::ConfigSetCamera(const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    WordScan scan(words);
    std::string type;
    std::string name;
    // Both words are needed before anything happens: the type selects the branch and the name
    // identifies the camera to remove or replace.
    if (!scan.Text(type) || !scan.Text(name)) {
        log.add("KVT-Server: CONFIG SetCamera refused, type or name missing");
        return;
    }
    // Stops the program before the cameras change, so that it does not go on while a camera is
    // removed or replaced. It also happens when the values turn out to be incomplete further down.
    rm_->Operations().StopProgram(IPO::StopUser);
    Camera::CameraManager& cameras = Camera::CameraManager::Instance();
    if (type == "None") {
        cameras.Remove(name);
    } else if (type == Camera::CameraUSB::TYPE_ID) {
        int device = 0;
        std::string picture;
        scan.Skip();
        scan.Int(device);
        scan.Text(picture);
        // Returns before the camera is built, so a camera of the same name keeps running with its
        // old settings and no write-back is queued.
        if (!scan.Ok() || device < 0) {
            log.addFormat("KVT-Server: CONFIG SetCamera refused, incomplete values for camera '%s'", name.c_str());
            return;
        }
        // Both flags are set before Add, because Add starts the camera and its thread should find
        // them in place.
        auto camera = std::make_shared<Camera::CameraUSB>(name, device);
        camera->active = true;
        camera->imageEnabled = Lower(picture) == "true";
        // Stops a camera of the same name and starts this one; the reader thread waits for both.
        cameras.Add(camera);
    } else if (type == Camera::CameraIFMO2D::TYPE_ID || type == Camera::CameraBinPicking::TYPE_ID) {
        // The two kinds share one scan. Only CameraIFMO2D has the two scale words after the port,
        // so a wrong flag here would shift every later value by two words.
        const bool pushing = type == Camera::CameraIFMO2D::TYPE_ID;
        std::shared_ptr<Camera::SmartCamera> camera;
        if (pushing) {
            camera = std::make_shared<Camera::CameraIFMO2D>(name);
        } else {
            camera = std::make_shared<Camera::CameraBinPicking>(name);
        }
        // The camera is still known only to this function, so after a failed scan it is simply
        // destroyed and the one in use is not affected.
        if (!ScanSmartCamera(scan, *camera, pushing)) {
            log.addFormat("KVT-Server: CONFIG SetCamera refused, incomplete or invalid values for camera '%s'",
                          name.c_str());
            return;
        }
        // Built here, before its thread runs, so the thread never rewrites the vectors a
        // "GetCameras" reads; they then read as the camera uses them.
        camera->CreateTransferMatrix();
        // Replaces a camera of the same name; its client thread ends within one short wait.
        cameras.Add(camera);
    } else {
        log.addFormat("KVT-Server: Could not change camera configuration of camera '%s', type '%s' is not implemented",
                      name.c_str(), type.c_str());
    }
    QueueProjectWriteBack();
}

void ComServer::ConfigSetExternalAxis(const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    WordScan scan(words);
    int count = 0;
    ExternalAxis axis;
    std::string fileText;
    std::string kinematicWord;
    std::string modeWord;
    float angle = 0.0f;
    // The order of these reads is the order of the words in the request. Single results are
    // ignored, since the number of values read decides below what the message means.
    scan.Int(count);
    scan.Int(axis.Number);
    scan.Text(fileText, maxAxisFileText);
    scan.Text(kinematicWord, maxAxisWord);
    scan.Text(modeWord, maxAxisWord);
    scan.Int(axis.ID);
    for (double* field : {&axis.GearScale, &axis.Min, &axis.Max, &axis.VelMax, &axis.Acc, &axis.AccInc}) {
        scan.Double(*field);
    }
    scan.Float(angle);
    for (double* field : {&axis.lz0, &axis.Dir, &axis.Offset}) {
        scan.Double(*field);
    }
    // The counter counts as the first value, as the request's scan counts it.
    const int values = 1 + scan.Count();
    // Less than the counter, the axis count and the slot number cannot be interpreted, not even as
    // a request to clear.
    if (values < 3) {
        log.add("KVT-Server: Invalid SetExternalAxis message");
        return;
    }
    if (!scan.Finite()) {
        log.add("KVT-Server: CONFIG SetExternalAxis refused, a value is not a finite number");
        return;
    }
    // A complete message has 17 values: the counter, count, slot, file, kinematic, mode, ID, six
    // motion values, the angle and the last three. A shorter one can only clear: "0 0" gives 1 + 2
    // = 3 values with count 0 and removes all axes. With another count it changes nothing.
    if (values < 17) {
        if (count == 0) {
            log.add("KVT-Server: Clearing external axes");
            rm_->Operations().ClearExternalAxes();
            QueueProjectWriteBack();
        }
        return;
    }
    // Checked before the removal loop, so a request for a slot that does not exist costs no
    // present axis.
    if (axis.Number < 0 || axis.Number > 2) {
        log.add("KVT-Server: CONFIG SetExternalAxis refused, no such axis slot");
        return;
    }
    axis.Type = AxisFileText(fileText);
    axis.Kinematic = ExternalAxis::KinematicFromString(kinematicWord);
    axis.MotionMode = ExternalAxis::MotionModeFromString(modeWord);
    axis.DirectionAngleToY = QuarterTurn(angle);
    // Drops the slots that lie beyond the announced number of axes: count 1 removes slots 2 and 1,
    // count 3 removes none. The test for slot >= 0 ends the loop when count is negative. It runs
    // before SetExternalAxis, otherwise it could remove the axis just set.
    for (int slot = 2; slot >= 0 && slot >= count; --slot) {
        rm_->Operations().RemoveExternalAxis(slot);
    }
    log.addFormat("KVT-Server: Adding external axis: %s", axis.ToString().c_str());
    rm_->Operations().SetExternalAxis(axis);
    QueueProjectWriteBack();
}

void ComServer::ConfigSetExternalAxes(const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    WordScan scan(words);
    int count = 0;
    if (!scan.Int(count)) {
        log.add("KVT-Server: CONFIG SetExternalAxes refused, incomplete values");
        return;
    }
    // Limits the number to the three slots: 5 is read as 3, and -1 as 0, which clears the axes.
    count = std::max(0, std::min(count, 3));
    ExternalAxis::JointMode modes[3] = {ExternalAxis::Position, ExternalAxis::Position, ExternalAxis::Position};
    // This form of the request has no word for the motion mode, so the modes in force are saved by
    // slot before the axes are cleared. A slot without an axis, or one behind a gap, gets
    // Position.
    const int defined = DefinedFromSlotZero(*rm_);
    for (int i = 0; i < defined; ++i) {
        modes[i] = rm_->Operations().GetExternalAxis(i).MotionMode;
    }
    // Every axis is read before anything changes, so a short request loses no axis.
    std::vector<ExternalAxis> axes;
    std::vector<std::string> fileTexts;
    for (int i = 0; i < count; ++i) {
        ExternalAxis axis;
        std::string fileText;
        std::string kinematicWord;
        scan.Text(fileText, maxAxisFileText);
        scan.Text(kinematicWord, maxAxisWord);
        scan.Int(axis.ID);
        for (double* field : {&axis.GearScale, &axis.Min, &axis.Max, &axis.VelMax, &axis.Acc, &axis.AccInc}) {
            scan.Double(*field);
        }
        // The angle and the last three values may be left out, but only at the end of the request.
        // For an earlier axis there are still words left, and they are taken as these four values.
        if (scan.More()) {
            scan.Int(axis.DirectionAngleToY);
            for (double* field : {&axis.lz0, &axis.Dir, &axis.Offset}) {
                scan.Double(*field);
            }
        }
        // The slot follows from the position in the request, so the axes fill slots 0 to count - 1
        // without a gap.
        axis.Number = i;
        axis.Kinematic = ExternalAxis::KinematicFromString(kinematicWord);
        axis.MotionMode = modes[i];
        axes.push_back(axis);
        // Kept aside because AxisFileText writes to the log; it is applied only once the whole
        // request has been accepted.
        fileTexts.push_back(fileText);
    }
    if (!scan.Ok() || !scan.Finite()) {
        log.add("KVT-Server: CONFIG SetExternalAxes refused, incomplete values or a value that is not a finite number");
        return;
    }
    // From here on the request is known to be complete. Clearing first also removes axes in slots
    // the new list does not reach, and with count 0 this is all that happens before the
    // write-back.
    rm_->Operations().ClearExternalAxes();
    for (std::size_t i = 0; i < axes.size(); ++i) {
        axes[i].Type = AxisFileText(fileTexts[i]);
        rm_->Operations().SetExternalAxis(axes[i]);
    }
    QueueProjectWriteBack();
}
