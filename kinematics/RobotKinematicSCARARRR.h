// SCARA of three rotary joints at a fixed height, no lift (type key "SCARA-RRR").
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// Joints 1 and 2 turn the links, joint 3 the last link; the flange z axis lies horizontally along
// the last link. The inverse refuses a height other than the arm's own and stays on the elbow
// branch (joint 2) of the joints last given to SetJoints.
class RobotKinematicSCARARRR : public RobotKinematic {
public:
    RobotKinematicSCARARRR();
    ~RobotKinematicSCARARRR() override = default;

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

    // Height the wrist point may differ from the arm's fixed height.
    static constexpr double heightTolerance = 0.001;

    float hbase = 200.0f;
    float h1 = 0.0f;  // height of link 2 above link 1
    float h2 = 0.0f;  // height of link 3 above link 2
    float h3 = 0.0f;  // height of the flange above link 3
    float distx1 = 70.0f;
    float radius1 = 120.0f;
    float radius2 = 100.0f;
    float radius3 = 30.0f;
    bool elbowNegative = true;  // joint 2 bent negatively in the last SetJoints
    bool errorLogged = false;
};
