// A camera without hardware that always reports one fixed target from the project, for programs without a sensor.
#pragma once

#include <string>

#include "foundation/Vector3.h"
#include "vision/CameraInterface.h"

namespace Camera {

class CameraSimulated : public CameraInterface {
public:
    static constexpr const char* TYPE_ID = "Sim";

    explicit CameraSimulated(const std::string& name);
    ~CameraSimulated() override = default;

    // No thread: nothing to start or stop.
    void Start() override {}
    void Stop() override {}
    // The configured target, each angle brought into -180..180; always true.
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& modelClass) const override;
    // "Name", "X", "Y", "Z", "A", "B", "C"; a value that is not a finite number keeps the old one.
    // Always accepted (false).
    bool Read(const tinyxml2::XMLElement* element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument* document) const override;
    std::string GetKVTConfigString(int count) const override;
    // Always connected.
    int GetStatus() const override { return StatusConnected; }

    DataTypes::Vector3 position;
    DataTypes::Vector3 orientation;
    int modelClass = 1;
};

} // namespace Camera
