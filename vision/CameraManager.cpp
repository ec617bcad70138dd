/*
 * Keeps the registered cameras in a map under their lower-cased names and turns their state into
 * project elements and text lines. Read empties the registry, then builds each camera by its type,
 * lets it take its settings and hands it to Add, which starts it. One lock guards the map and the
 * line times; cameras are started and stopped outside it, because stopping waits for their
 * threads. The line builders poll the cameras under that lock and use flags and line times to
 * decide which result and picture lines are due.
 */
#include "vision/CameraManager.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "vision/CameraBinPicking.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraSimulated.h"
#include "vision/CameraUSB.h"

namespace Camera {

namespace {

// The kinds this controller builds, by the "Type" text of the project file (letter case matters).
struct CameraKind {
    const char* typeId;
    std::shared_ptr<CameraInterface> (*create)(const std::string& name);
};

// Create takes the first row whose text matches exactly, so each type text must be unique here; a
// kind without a row cannot be read from a project file.
const CameraKind cameraKinds[] = {
    {CameraIFMO2D::TYPE_ID,
     [](const std::string& name) -> std::shared_ptr<CameraInterface> { return std::make_shared<CameraIFMO2D>(name); }},
    {CameraBinPicking::TYPE_ID,
     [](const std::string& name) -> std::shared_ptr<CameraInterface> {
         return std::make_shared<CameraBinPicking>(name);
     }},
    {CameraSimulated::TYPE_ID,
     [](const std::string& name) -> std::shared_ptr<CameraInterface> {
         auto camera = std::make_shared<CameraSimulated>(name);
         camera->modelClass = 1;
         return camera;
     }},
    {CameraUSB::TYPE_ID,
     [](const std::string& name) -> std::shared_ptr<CameraInterface> { return std::make_shared<CameraUSB>(name, 0); }},
};

// Call this without the registry lock, since Stop may wait for a camera's threads.
void StopAll(std::map<std::string, std::shared_ptr<CameraInterface>>& cameras)
{
    for (auto& entry : cameras) {
        entry.second->Stop();
    }
}

} // namespace

CameraManager& CameraManager::Instance()
{
    // Function-local static: safe for concurrent first calls; never destroyed, so no camera
    // thread outlives its registry at exit.
    static CameraManager* instance = new CameraManager();
    return *instance;
}

CameraManager::CameraManager() : clock_(&Clock::System()) {}

CameraManager::~CameraManager()
{
    Clear();
}

std::shared_ptr<CameraInterface> CameraManager::Create(const std::string& type, const std::string& name)
{
    for (const CameraKind& kind : cameraKinds) {
        if (type == kind.typeId) {
            return kind.create(name);
        }
    }
    return nullptr;
}

void CameraManager::Add(std::shared_ptr<CameraInterface> camera)
{
    if (!camera) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    log.addFormat("Adding camera %s", camera->name.c_str());
    std::shared_ptr<CameraInterface> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A new name makes an empty slot here, which leaves replaced empty. The key is fixed now,
        // so changing a camera's name later does not move it in the map.
        std::shared_ptr<CameraInterface>& slot = registry_[toLower(camera->name)];
        replaced = std::move(slot);
        // Copied, not moved, because camera is still needed for Start below.
        slot = camera;
    }
    // Waiting for the old camera's threads never holds up the registry, and it is released here,
    // on this thread, after they have ended.
    if (replaced) {
        replaced->Stop();
        replaced.reset();
    }
    // Comes after the old camera's Stop, so the replaced threads have ended before the new ones
    // begin. Adding the registered object itself again stops and restarts it.
    camera->Start();
    log.addFormat("Camera %s added", camera->name.c_str());
}

void CameraManager::Remove(const std::string& name)
{
    std::shared_ptr<CameraInterface> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = registry_.find(toLower(name));
        if (found == registry_.end()) {
            return;
        }
        LogSingleton::instance().addFormat("Removing camera %s", name.c_str());
        // Keeps the camera alive past the erase, so that it is stopped and released outside the
        // lock.
        removed = std::move(found->second);
        registry_.erase(found);
    }
    removed->Stop();
    removed.reset();
    LogSingleton::instance().addFormat("Camera %s removed", name.c_str());
}

void CameraManager::Clear()
{
    LogSingleton::instance().add("Clearing cameras");
    std::map<std::string, std::shared_ptr<CameraInterface>> cameras;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The registry is empty from here on, so lookups find nothing while the old cameras are
        // still stopping.
        cameras.swap(registry_);
    }
    StopAll(cameras);
    cameras.clear();
    LogSingleton::instance().add("Cameras cleared");
}

std::shared_ptr<CameraInterface> CameraManager::Get(const std::string& name) const
{
    // The mutex is not recursive: code that already holds Lock() has to call GetNoLock, as this
    // lock would block on itself.
    std::lock_guard<std::mutex> lock(mutex_);
    return GetNoLock(name);
}

std::shared_ptr<CameraInterface> CameraManager::GetNoLock(const std::string& name) const
{
    auto found = registry_.find(toLower(name));
    return found != registry_.end() ? found->second : nullptr;
}

int CameraManager::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(registry_.size());
}

void CameraManager::Read(const tinyxml2::XMLElement* cameras)
{
    // Comes before the null test, so a project without the section ends up with no cameras.
    Clear();
    if (cameras == nullptr) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    for (const tinyxml2::XMLElement* element = cameras->FirstChildElement("HwCamera"); element != nullptr;
         element = element->NextSiblingElement("HwCamera")) {
        const char* type = element->Attribute("Type");
        const char* name = element->Attribute("Name");
        if (type == nullptr || name == nullptr) {
            log.addError("Camera manager: Could not read camera, invalid tag");
            continue;
        }
        std::shared_ptr<CameraInterface> camera = Create(type, name);
        if (!camera) {
            log.addError(std::string("Camera manager: Could not read camera '") + name + "': unknown type '" + type +
                         "'");
            continue;
        }
        // True means refused, so the camera is dropped here before it was registered or started.
        if (camera->Read(element)) {
            camera.reset();
            log.addError(std::string("Camera manager: Could not read camera '") + name + "'");
            continue;
        }
        // Names that differ in letter case alone share a key: after "Cam1", an element named
        // "CAM1" replaces the earlier camera.
        Add(std::move(camera));
    }
}

tinyxml2::XMLElement* CameraManager::Write(tinyxml2::XMLDocument* document) const
{
    tinyxml2::XMLElement* element = document->NewElement("Cameras");
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : registry_) {
        // A kind that returns no element is left out of the section.
        if (tinyxml2::XMLElement* camera = entry.second->Write(document)) {
            element->InsertEndChild(camera);
        }
    }
    return element;
}

std::string CameraManager::FormatNumber(float value)
{
    if (value == 0.0f) {
        return "0";  // also for -0
    }
    char text[32];
    // Gives 123.456789 as 123.457 and 1234567 as 1.23457e+06; six digits with sign and exponent
    // stay well within the 32 characters.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

std::vector<std::string> CameraManager::GetKVTResultStrings()
{
    const std::int32_t now = static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.load()->RealTimeNow().time_since_epoch()).count());
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : registry_) {
        CameraInterface& camera = *entry.second;
        // With the last line at 100 s, 105 s is not yet due and 106 s is. The difference is taken
        // in 64 bits, so it cannot overflow.
        const bool due = static_cast<std::int64_t>(now) - camera.lastResultLineTime > resultRefreshSeconds;
        if (!camera.newResult.load() && !due) {
            continue;
        }
        camera.lastResultLineTime = now;
        // Cleared before the target is read, so a result that arrives in between raises the flag
        // again and gets its own line next time.
        camera.newResult.store(false);
        DataTypes::Vector3 position;
        DataTypes::Vector3 orientation;
        int modelClass = -1;
        // The return value is not used: a line goes out without a valid target too, and a kind
        // that leaves the outputs alone, such as CameraUSB, then shows class -1.
        camera.GetTargetPos(position, orientation, modelClass);
        std::string line = "CAMINFO CameraResult " + camera.typeId + " " + camera.name + " " +
                           StatusWord(camera.GetStatus());
        for (float v : {position.x, position.y, position.z, orientation.x, orientation.y, orientation.z}) {
            line += " " + FormatNumber(v);
        }
        line += " " + std::to_string(modelClass);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> CameraManager::GetKVTImageStrings()
{
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             clock_.load()->RealTimeNow().time_since_epoch())
                             .count();
    // Kept in 32 bits; it wraps, and the unsigned difference below treats a wrap as due.
    const std::int32_t now = static_cast<std::int32_t>(static_cast<std::uint32_t>(ms));
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : registry_) {
        CameraInterface& camera = *entry.second;
        // Across the wrap, now is -2147483648 and the last time 2147483647: the difference of
        // -4294967295 becomes a huge unsigned number, far above the interval.
        const std::uint64_t elapsed = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) -
                                                                 static_cast<std::int64_t>(camera.lastImageLineTime));
        // At 1000 ms a camera still waits, at 1001 ms it is served. A skipped one keeps
        // imageReady, so its newest text goes out in a later call.
        if (!camera.imageReady.load() || elapsed <= static_cast<std::uint64_t>(imageIntervalMs)) {
            continue;
        }
        std::ostringstream line;
        line << "CAMINFO CameraImage " << camera.name << " ";
        // Takes the camera's picture lock inside the registry lock, so code that holds a picture
        // lock must not call into the manager.
        const int length = camera.GetEncodedImage(line);
        camera.lastImageLineTime = now;
        camera.imageReady.store(false);
        // Nothing has been encoded yet; the word keeps the picture field of the line from being
        // empty.
        if (length == 0) {
            line << "NOIMAGE";
        }
        lines.push_back(line.str());
    }
    return lines;
}

std::vector<std::string> CameraManager::GetKVTConfigStrings() const
{
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(mutex_);
    // Each line carries this total, not an index: with two cameras both lines say 2.
    const int count = static_cast<int>(registry_.size());
    for (const auto& entry : registry_) {
        lines.push_back(entry.second->GetKVTConfigString(count));
    }
    return lines;
}

std::string CameraManager::GetCLIStateString() const
{
    std::string text;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : registry_) {
        const CameraInterface& camera = *entry.second;
        DataTypes::Vector3 position;
        DataTypes::Vector3 orientation;
        int modelClass = -1;
        camera.GetTargetPos(position, orientation, modelClass);
        // Each camera's part opens with three spaces and no line break is added between them, so
        // the parts run on in registry order.
        text += std::string("   Cam: ") + StatusWord(camera.GetStatus()) + " Pos " + position.ToString() + ", Ori " +
                orientation.ToString() + " Mod " + std::to_string(modelClass);
    }
    return text;
}

} // namespace Camera
