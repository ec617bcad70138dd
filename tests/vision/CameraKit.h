// A camera kind for the tests: any type identifier, a target that is valid or not, and a thread of
// its own that records where it was stopped and destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <tinyxml2.h>

#include "foundation/Vector3.h"
#include "vision/CameraInterface.h"
#include "vision/CameraManager.h"

namespace CameraKit {

// What a camera saw of its end; outlives the camera.
struct Ending {
    // Stop sets this after it has joined a running thread, so for a camera that was never started
    // it stays false even after Stop or destruction.
    std::atomic<bool> stopped{false};
    std::atomic<bool> threadEnded{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedOnOwnThread{false};
    std::atomic<bool> threadRanAtDestruction{false};
};

class TestCamera : public Camera::CameraInterface {
public:
    TestCamera(const std::string& type, const std::string& name, std::shared_ptr<Ending> ending = nullptr)
        : CameraInterface(type, name), ending(ending ? ending : std::make_shared<Ending>())
    {
        // Start returns at once for an inactive camera, so without this no test camera would get a
        // thread.
        active = true;
    }
    ~TestCamera() override
    {
        // These facts are recorded before Stop runs. Stop joins the thread, so asking joinable
        // after it would give false even for a camera destroyed while its thread was still
        // unjoined.
        ending->destroyed.store(true);
        // A camera that was never started still holds the default thread id, which equals no
        // running thread, so the comparison gives false.
        ending->destroyedOnOwnThread.store(std::this_thread::get_id() == threadId.load());
        ending->threadRanAtDestruction.store(thread.joinable());
        Stop();
    }
    void Start() override
    {
        // Assigning to a std::thread that is still joinable ends the program, so a second Start
        // must leave the first thread alone.
        if (!active || thread.joinable()) {
            return;
        }
        // Set before the thread is created. Otherwise its loop could read false and end at once.
        running.store(true);
        thread = std::thread([this] {
            threadId.store(std::this_thread::get_id());
            while (running.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ending->threadEnded.store(true);
        });
    }
    void Stop() override
    {
        // Cleared before the join, because the thread's loop ends on this flag and the join would
        // otherwise wait forever. The loop looks at it about every 2 ms.
        running.store(false);
        if (thread.joinable()) {
            thread.join();
            ending->stopped.store(true);
        }
    }
    bool GetTargetPos(DataTypes::Vector3& p, DataTypes::Vector3& o, int& c) const override
    {
        if (!valid) {
            p = DataTypes::Vector3();
            o = DataTypes::Vector3();
            c = -1;
            return false;
        }
        p = position;
        o = orientation;
        c = modelClass;
        return true;
    }
    bool Read(const tinyxml2::XMLElement*) override { return false; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument* document) const override
    {
        tinyxml2::XMLElement* e = document->NewElement("HwCamera");
        e->SetAttribute("Type", typeId.c_str());
        e->SetAttribute("Name", name.c_str());
        return e;
    }
    std::string GetKVTConfigString(int count) const override
    {
        return "CONFIG Camera " + std::to_string(count) + " " + typeId + " " + name;
    }
    // The status follows the active flag alone, so a camera whose target is invalid still reports
    // connected.
    int GetStatus() const override { return active ? Camera::StatusConnected : Camera::StatusInactive; }

    bool valid = true;
    DataTypes::Vector3 position{10, 20, 30};
    DataTypes::Vector3 orientation{0, 0, 45};
    int modelClass = 7;
    // Shared with the test, which can thus read the record after the camera is gone.
    std::shared_ptr<Ending> ending;

private:
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<std::thread::id> threadId{};
};

// Parses the "Cameras" element of a project text and hands it to the manager.
inline void ReadCameras(Camera::CameraManager& manager, const std::string& cameras)
{
    tinyxml2::XMLDocument document;
    const std::string text = "<ProjectFile>" + cameras + "</ProjectFile>";
    if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) {
        throw std::runtime_error("test project does not parse");
    }
    manager.Read(document.RootElement()->FirstChildElement("Cameras"));
}

} // namespace CameraKit
