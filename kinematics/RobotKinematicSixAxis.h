// Six-joint articulated arm with a spherical wrist (type key "StandardSixAxisPlus").
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// Closed-form forward and inverse kinematics. The inverse stays on the configuration (front or
// back, elbow branch, wrist sign) of the joints last given to SetJoints. With a differential
// wrist, joints 5 and 6 are driven together by a motor pair.
class RobotKinematicSixAxis : public RobotKinematic {
public:
    RobotKinematicSixAxis();

    RobotKinematic* clone() const override;
    // Differential wrist: m5 = j5 - j6, m6 = j5 + j6; and its exact inverse.
    void AdaptJointsToMotors(float* values) override;
    void AdaptMotorsToJoints(float* values) override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // Reads the robot file; a structural failure ends the process with status 46.
    void ReadIniFile(const std::string& path);
    // Chain of joints 1 to 3 up to the wrist point (internal values); sets wristPoint.
    void ForwardKinJ1toJ3(const float* joints, DataTypes::Matrix44* out);
    // Chain of joints 4 to 6 from the wrist point to the flange.
    void ForwardKinJ4toJ6(const float* joints, DataTypes::Matrix44* out) const;
    // Robot joints (internal) of a tool-centre-point pose without external shift.
    void InverseKin(DataTypes::Matrix44 pose, float* joints);
    // Joints 1 to 3 from the flange pose; throws 21 or 22.
    void ComputeA1toA3(DataTypes::Matrix44 flange, float* joints);
    // Joints 4 to 6 from the flange pose and the chain of joints 1 to 3; throws 23.
    void ComputeA4toA6(DataTypes::Matrix44 flange, DataTypes::Matrix44 chain13, float* joints);

    float lz0 = 122.15f;  // shoulder height above the base, first part
    float lx1 = 0.0f;     // shoulder axis offset from the base axis
    float lz1 = 76.3f;    // shoulder height, second part
    float lx2 = 350.0f;   // upper arm
    float lx3 = 400.0f;   // forearm, first part
    float lz3 = 45.0f;    // forearm offset across the forearm
    float lx4 = 0.0f;     // forearm, second part
    float lx6 = 80.0f;    // wrist point to flange
    bool errorLogged = false;  // an inverse error was logged since the last successful SetPosition
    bool front = true;         // wrist point in front of the base axis (last SetJoints)
    bool elbowUp = true;       // elbow branch (last SetJoints)
    bool wristFlipped = false; // joint 5 <= 0 (last SetJoints)
    bool differentialWrist = false;
    DataTypes::Vector3 wristPoint;  // of the last ForwardKinJ1toJ3
    float center = 100.0f;  // half width of the square around the base axis the wrist must not enter
    float ellbow = 20.0f;   // reach margin below full extension
    float wrist = 5.0f;     // wrist singularity threshold, degrees
    float forearmAngle = 0.0f;  // atan(lz3 / (lx3 + lx4)), radians; set by the constructor and Init

private:
    void RecordConfiguration(const float* internal);
};
