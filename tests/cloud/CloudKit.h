// Stand-ins of the cloud tests: a camera whose pictures the test hands over, pictures with a chosen creation time.
#pragma once

#include "vision/CameraInterface.h"
#include "vision/ImageRGB24.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CloudKit {

// A camera that only holds the pictures the test gives it.
class PictureCamera : public Camera::CameraInterface {
public:
    explicit PictureCamera(const std::string& name) : CameraInterface("Test", name) { active = true; }
    ~PictureCamera() override = default;
    void Start() override {}
    void Stop() override {}
    bool GetTargetPos(DataTypes::Vector3&, DataTypes::Vector3&, int&) const override { return false; }
    bool Read(const tinyxml2::XMLElement*) override { return false; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument*) const override { return nullptr; }
    std::string GetKVTConfigString(int) const override { return ""; }
    int GetStatus() const override { return 0; }
};

// A small colour picture made at the given second.
class StampedPicture : public Imaging::ImageRGB24 {
public:
    StampedPicture(std::int32_t created, unsigned char shade)
        : ImageRGB24(std::vector<unsigned char>(8 * 8 * 3, shade).data(), 8 * 8 * 3, 8, 8)
    {
        creationTime = created;
    }
};

inline std::shared_ptr<const Imaging::Image> Picture(std::int32_t created, unsigned char shade = 100)
{
    return std::make_shared<StampedPicture>(created, shade);
}

} // namespace CloudKit
