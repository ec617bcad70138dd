// The process-wide registry of the cameras by lower-cased name: project section, start and stop, text lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "vision/CameraInterface.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Camera {

class CameraManager {
public:
    // The instance of the running process, created on first use; lives until the process ends.
    static CameraManager& Instance();

    // A separate registry (tests); Instance() is the one the controller uses.
    CameraManager();
    // Stops every camera still registered.
    ~CameraManager();
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // Registers the camera under its lower-cased name and starts it. A camera of the same name is
    // taken out and stopped first, outside the lock, so its threads have ended before it goes.
    void Add(std::shared_ptr<CameraInterface> camera);
    // Takes the camera of that name (any letter case) out and stops it; unknown names do nothing.
    void Remove(const std::string& name);
    // Takes every camera out and stops each one.
    void Clear();
    // The camera of that name in any letter case; empty when there is none.
    std::shared_ptr<CameraInterface> Get(const std::string& name) const;
    // The same for callers that hold the registry lock.
    std::shared_ptr<CameraInterface> GetNoLock(const std::string& name) const;
    int Count() const;

    // ---- the project's "Cameras" section ----
    // Clears the registry, then creates, reads and adds one camera per "HwCamera" child.
    void Read(const tinyxml2::XMLElement* cameras);
    // A new "Cameras" element of the document (not yet inserted) with every camera's element, in registry order.
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument* document) const;

    // ---- text lines ----
    // "CAMINFO CameraResult ..." of each camera with a new result or whose last line is older than
    // the refresh period.
    std::vector<std::string> GetKVTResultStrings();
    // "CAMINFO CameraImage <name> <Base64>" of each camera with a picture ready, at most one per
    // picture interval.
    std::vector<std::string> GetKVTImageStrings();
    // One configuration line per camera, in registry order.
    std::vector<std::string> GetKVTConfigStrings() const;
    // The cameras' part of the console status line; empty without cameras.
    std::string GetCLIStateString() const;

    // The real-time clock of the line times (seam for tests); not owned, outlives the manager.
    void SetClock(Clock* clock) { clock_.store(clock); }

    // A number of a result line: six significant digits, no trailing zeros, exponent form only
    // below 1e-4 or from 1e6 on; zero is "0".
    static std::string FormatNumber(float value);

    static constexpr int resultRefreshSeconds = 5;
    static constexpr int imageIntervalMs = 1000;

    // The registry lock, for callers of GetNoLock.
    std::mutex& Lock() const { return mutex_; }

private:
    // A camera of a known type with its defaults, or empty.
    static std::shared_ptr<CameraInterface> Create(const std::string& type, const std::string& name);

    std::map<std::string, std::shared_ptr<CameraInterface>> registry_;
    mutable std::mutex mutex_;
    std::atomic<Clock*> clock_;
};

} // namespace Camera
