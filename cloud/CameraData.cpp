/*
 * Turns the newest image of one named camera into the bytes for the cloud. The name may be set
 * from other threads, so CollectData takes it and its change flag together under the lock and does
 * the slow lookup and encoding outside it. The creation time of the last encoded image decides
 * whether the next one is newer.
 */
#include "cloud/CameraData.h"

#include "foundation/LogSingleton.h"
#include "vision/CameraInterface.h"
#include "vision/CameraManager.h"
#include "vision/Image.h"

namespace Cloud {

CameraData::CameraData(Camera::CameraManager* manager) : manager_(manager) {}

void CameraData::SetCameraName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    if (name == cameraName_) {
        return;
    }
    cameraName_ = name;
    nameChanged_ = true;
}

std::string CameraData::GetCameraName() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return cameraName_;
}

bool CameraData::CollectData()
{
    bool changed;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        changed = nameChanged_;
        // Cleared under the same lock that copies the name, so a name set after this point raises
        // the flag again for the next call.
        nameChanged_ = false;
        name = cameraName_;
    }
    if (changed) {
        picture.clear();
        // A new camera's pictures count from the start, whatever the old one's times were.
        pictureTime_ = 0;
    }
    if (name.empty()) {
        // With the name just emptied this returns true once, so the dropped picture is published;
        // later calls return false.
        return changed;
    }
    try {
        Camera::CameraManager& manager = manager_ != nullptr ? *manager_ : Camera::CameraManager::Instance();
        const std::shared_ptr<Camera::CameraInterface> camera = manager.Get(name);
        if (!camera) {
            return changed;
        }
        const std::shared_ptr<const Imaging::Image> image = camera->GetImage();
        if (image && image->GetCreationTime() > pictureTime_) {
            picture.clear();
            image->EncodeCloud(picture);
            // Set only after encoding, so an image whose encoding throws is tried again at the
            // next call.
            pictureTime_ = image->GetCreationTime();
            changed = true;
        } else if (!image && !picture.empty()) {
            picture.clear();
            changed = true;
        }
    } catch (const std::exception& e) {
        LogSingleton::instance().addFormat("Cloud: Exception while converting camera image: %s", e.what());
    }
    return changed;
}

} // namespace Cloud
