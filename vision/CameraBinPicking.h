// The network smart camera that is polled: a "REQUEST" before every result; its pictures serve the cloud only.
#pragma once

#include <string>

#include "vision/SmartCamera.h"

namespace Camera {

class CameraBinPicking : public SmartCamera {
public:
    static constexpr const char* TYPE_ID = "SolutionBinPicking";

    explicit CameraBinPicking(const std::string& name) : SmartCamera(TYPE_ID, name, true) {}
};

} // namespace Camera
