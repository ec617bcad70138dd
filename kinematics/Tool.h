// The tool on the robot flange: its frame (flange to tool centre point) and the gripper opening.
#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/SharedFloat.h"
#include "foundation/Vector3.h"

// Every kinematic embeds one Tool and applies its frame; the controller reaches the tool only
// through its kinematic. Plain copyable value: a kinematic's clone copies the whole tool. The
// gripper values move on the control cycle while other threads read or set them: each is read
// and written whole.
class Tool {
public:
    // Largest magnitude of an offset (mm, degrees), gripper position, step or gear value the tool
    // file may give: far beyond any tool, and small enough that the frame and the gripper
    // set-point (scale * opening + MotionMin) stay finite.
    static constexpr float maxFileMagnitude = 1e5f;

    Tool() = default;

    // Defaults, then the tool file data root + "Data/Tools/" + name, then frames, scale and log.
    // The frames are built from whatever was read, also when reading failed.
    void Init(const std::string& name);
    // Reads the tool file at the full path. True when the file was read completely; every
    // failure logs, sets its serious-failure reason (41 to 48) and operation mode 1.
    bool ReadConfigFile(const std::string& path);
    // True when data root + "Data/Tools/" + name is a regular file, not a link, and the name stays
    // inside that folder (its subfolders resolved).
    static bool CheckConfigFileExists(const std::string& name);

    // Target opening in percent, clamped to 0..100; a non-finite value is refused with a log line.
    void SetTargetValue(float percent);
    // One control cycle of gripper motion towards the target.
    void Update();
    // Hardware position from the current opening, without moving the opening.
    void UpdateNoVel();
    // Stores the measured hardware position; with a positive scale target and current follow it.
    void SetHWPosition(float hw);
    // Moves the target by motionVel * value, clamped to 0..100.
    void JogGripper(float value);
    float GetJoint() const { return currentValue; }
    float GetHWPosition() const { return hwPosition; }

    // "KINEMATIC" "Motion", lower-cased: "none", "rotationaltwofinger", "rotational", "linear", "digital".
    std::string motion;
    // "INTERFACE" "Protocol", lower-cased: "bus" (gripper module on the CAN bus), "digital", "none".
    std::string interface;
    DataTypes::Vector3 positionOffset;     // "OffsetX", "OffsetY", "OffsetZ", mm
    DataTypes::Vector3 orientationOffset;  // "OffsetA", "OffsetB", "OffsetC", degrees
    DataTypes::Matrix44 toolFrame;         // flange to tool centre point
    DataTypes::Matrix44 toolFrameInverse;  // tool centre point to flange
    int busID = 112;                       // CAN ID of the gripper module
    float gearScale = -10.0f;
    float gearZero = 210.0f;
    SharedFloat targetValue = 30.0f;   // percent
    SharedFloat currentValue = 0.0f;   // percent
    float motionVel = 3.0f;      // percent per cycle
    float motionMin = 0.0f;      // hardware position at 0 %
    float motionMax = 70.0f;     // hardware position at 100 %
    SharedFloat hwPosition = 0.0f;     // set-point of the gripper joint
    float scale = 0.0f;          // hardware units per percent
    int channelEnable = 0;       // digital gripper: enable output
    int channelOpenClose = 0;    // digital gripper: open/close output
};
