// Three-joint planar arm moving its tool centre point in the base x-z plane (type key "ZEL3AxisPlane").
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// Shoulder, elbow and wrist all turn about y. The inverse first lays the requested tool axis into
// the vertical plane through the base axis and the flange, then solves shoulder and elbow with the
// law of cosines on the elbow branch of the last SetJoints. The side of the base axis (x >= 0 or
// x < 0) is taken from the target's wrist point: the arm has no base joint that could choose it.
class RobotKinematic3AxisPlane : public RobotKinematic {
public:
    RobotKinematic3AxisPlane();
    ~RobotKinematic3AxisPlane() override = default;

    void clone(const RobotKinematic* source) override;
    RobotKinematic* clone() override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;
    // Stores the pose as requested, not its projection into the plane.
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // Reads the robot file; failures set their reason and operation mode 1.
    void ReadIniFile(const std::string& path);
    // Chain of joints 1 and 2 up to the wrist joint (internal values); sets wristPoint.
    void ForwardKinJ1toJ3(const float* joints, DataTypes::Matrix44* out);
    // Wrist joint (joint 3) to the flange.
    void ForwardKinJ4toJ6(const float* joints, DataTypes::Matrix44* out) const;
    // Joints 1 to 3 (internal) of a tool-centre-point pose without external shift.
    void InverseKin(DataTypes::Matrix44 pose, float* joints);
    // Joints 1 and 2 of a flange pose; sets wristPoint; throws 21 or 22.
    void ComputeA1toA3(DataTypes::Matrix44 flange, float* joints);

    float lz0 = 158.0f;  // shoulder height above the base, first part
    float lz1 = 60.0f;   // shoulder height, second part
    float lz2 = 190.0f;  // upper arm
    float lz3 = 220.0f;  // forearm, elbow to wrist joint
    float lz4 = 46.0f;   // wrist joint to flange
    float center = 5.0f;   // half width of the square around the base axis the wrist must not enter
    float ellbow = 30.0f;  // reach margin below full extension
    float planeTolerance = 0.01f;  // largest |y| of a wrist point that lies in the plane
    DataTypes::Vector3 wristPoint;  // of the last forward chain or inverse
    bool elbowUp = true;       // elbow branch (last SetJoints)
    bool front = true;         // wrist point at x >= 0 (last SetJoints)
    bool errorLogged = false;  // an inverse error was logged since the last successful SetPosition
};
