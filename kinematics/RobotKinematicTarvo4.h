// Four-joint arm: base axis and three parallel pitch joints (type key "ZELTarvo4").
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// The arm cannot roll its tool: the inverse first lays the requested tool axis into the vertical
// plane through the base axis and the flange, then solves joints 1 to 3 in closed form on the
// configuration (front or back, elbow branch) of the last SetJoints. The controller also holds an
// object of this class, never initialised, when it cannot read the robot file: the constructor
// therefore gives every member a usable value.
class RobotKinematicTarvo4 : public RobotKinematic {
public:
    RobotKinematicTarvo4();
    ~RobotKinematicTarvo4() override = default;

    void clone(const RobotKinematic* source) override;
    RobotKinematic* clone() override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;
    // Stores the requested position with the orientation the arm reaches.
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // Reads the robot file; failures set their reason and operation mode 1.
    void ReadIniFile(const std::string& path);
    // Chain of joints 1 to 3 up to the wrist joint (internal values); sets wristPoint.
    void ForwardKinJ1toJ3(const float* joints, DataTypes::Matrix44* out);
    // Wrist joint (joint 4) to the flange.
    void ForwardKinJ4toJ6(const float* joints, DataTypes::Matrix44* out) const;
    // Robot joints (internal) of a tool-centre-point pose without external shift.
    void InverseKin(DataTypes::Matrix44 pose, float* joints);
    // Joints 1 to 3 of a flange pose; throws 21 or 22.
    void ComputeA1toA3(DataTypes::Matrix44 flange, float* joints);

    float lz0 = 158.0f;  // shoulder height above the base, first part
    float lz1 = 60.0f;   // shoulder height, second part
    float lz2 = 190.0f;  // upper arm
    float lz3 = 220.0f;  // forearm, elbow to wrist joint
    float lz4 = 46.0f;   // wrist joint to flange
    float center = 5.0f;   // half width of the square around the base axis the wrist must not enter
    float ellbow = 30.0f;  // reach margin below full extension
    DataTypes::Vector3 wristPoint;  // of the last ForwardKinJ1toJ3
    bool elbowUp = true;       // elbow branch (last SetJoints)
    bool front = true;         // wrist point in front of the base axis (last SetJoints)
    bool errorLogged = false;  // an inverse error was logged since the last successful SetPosition
};
