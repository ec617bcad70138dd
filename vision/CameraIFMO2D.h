// The ifm O2D smart camera: reads the frames the sensor pushes and turns pixel positions into robot coordinates.
#pragma once

#include <string>

#include "vision/SmartCamera.h"

namespace Camera {

class CameraIFMO2D : public SmartCamera {
public:
    static constexpr const char* TYPE_ID = "IFMO2D";

    explicit CameraIFMO2D(const std::string& name) : SmartCamera(TYPE_ID, name, false) {}
};

} // namespace Camera
