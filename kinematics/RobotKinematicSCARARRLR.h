// SCARA with a lift first (type key "SCARA-RRLR"): lift, two horizontal links, optional tool joint.
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// Joint 1 lifts the arm (mm), joints 2 and 3 turn the links, joint 4 (with fourthAxis) turns the
// last link about the vertical. The flange z axis lies horizontally along the last link. The
// inverse stays on the elbow branch of the joints last given to SetJoints.
class RobotKinematicSCARARRLR : public RobotKinematic {
public:
    RobotKinematicSCARARRLR();
    ~RobotKinematicSCARARRLR() override = default;

    void clone(const RobotKinematic* source) override;
    RobotKinematic* clone() override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    void ReadIniFile(const std::string& path);
    // Tool-centre-point pose of internal joints.
    void ForwardKin(const float* joints, DataTypes::Matrix44* out) const;
    // Robot joints (internal) of a tool-centre-point pose; removes the tool itself. Throws 22.
    void InverseKin(DataTypes::Matrix44 pose, float* joints);

    float hbase = 200.0f;    // height of the arm above the base at lift 0
    float distx1 = 70.0f;    // first rotary axis from the base origin along x
    float radius1 = 120.0f;  // first link
    float radius2 = 100.0f;  // second link
    float radius3 = 30.0f;   // last link, turned by joint 4
    bool elbowNegative = true;  // joint 3 bent negatively in the last SetJoints
    bool fourthAxis = false;
    bool errorLogged = false;   // the inverse's error was logged since the last successful inverse
};
