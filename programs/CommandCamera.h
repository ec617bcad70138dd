// Statement "Camera": a camera's latest target into a position variable, its model class into a number variable.
#pragma once

#include <string>

#include "programs/Command.h"

class CommandCamera : public Command {
public:
    CommandCamera();
    CommandCamera(const CommandCamera&) = default;
    CommandCamera& operator=(const CommandCamera&) = default;
    ~CommandCamera() override = default;

    // "CameraName", "CameraType", "VarTargetPos", "VarModelClass", all required; "Nr" for the log line.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Stores the target and goes on at once. A missing variable or camera, a camera of another
    // type, or a camera without a valid target throws std::invalid_argument with the variables
    // unchanged, so the interpreter stops the program with its error event.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    std::string posVariable;    // lower-cased
    std::string classVariable;  // lower-cased
    std::string cameraName;     // as written; looked up in any letter case among the interpreter's cameras
    std::string cameraType;     // as written; compared in any letter case
};
