// SCARA with vertical link offsets and a downward flange (type key "SCARA-LRRR").
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// Joint 1 lifts the arm (mm), joints 2 and 3 turn the links, joint 4 (with fourthAxis) turns the
// last link, which lies along the flange x axis; the flange z axis points down. Each link may sit
// higher than the one before (distz1 to distz3). The inverse stays on the elbow branch of the
// joints last given to SetJoints.
class RobotKinematicSCARALRRR : public RobotKinematic {
public:
    RobotKinematicSCARALRRR();
    ~RobotKinematicSCARALRRR() override = default;

    void clone(const RobotKinematic* source) override;
    RobotKinematic* clone() override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    void ReadIniFile(const std::string& path);
    // Tool-centre-point pose of internal joints.
    void ForwardKin(const float* joints, DataTypes::Matrix44* out) const;
    // Robot joints (internal) of a flange pose (tool already removed). Throws 22.
    void InverseKin(DataTypes::Matrix44 flange, float* joints);

    float hbase = 200.0f;
    float distx1 = 70.0f;
    float radius1 = 120.0f;
    float radius2 = 100.0f;
    float radius3 = 30.0f;
    float distz1 = 0.0f;  // height of link 2 above link 1
    float distz2 = 0.0f;  // height of the joint-4 link above link 2
    float distz3 = 0.0f;  // height of the flange above the joint-4 link
    bool elbowNegative = true;
    bool fourthAxis = false;
    bool errorLogged = false;
};
