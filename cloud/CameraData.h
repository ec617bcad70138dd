// One camera followed for the cloud: the cloud form of its newest picture, converted only when newer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Camera {
class CameraManager;
}

namespace Cloud {

class CameraData {
public:
    // manager: where the camera is looked up (the process's registry by default).
    explicit CameraData(Camera::CameraManager* manager = nullptr);

    // A new name drops the picture at the next collection.
    void SetCameraName(const std::string& name);
    std::string GetCameraName() const;
    // True when the picture changed and must be published (an empty picture when it was dropped).
    bool CollectData();

    // The cloud form of the newest picture; updater thread only.
    std::vector<unsigned char> picture;
    // Seconds of the last publication; the cloud client's alone.
    std::int32_t lastPublication = 0;

private:
    Camera::CameraManager* manager_;
    mutable std::mutex nameMutex_;  // the name is set from client threads while the updater reads
    std::string cameraName_;
    bool nameChanged_ = true;
    std::int32_t pictureTime_ = 0;
};

} // namespace Cloud
