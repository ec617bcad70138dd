// SCARA with vertical link offsets and a downward flange (type key "SCARA-LRRR").
#pragma once

#include "kinematics/ScaraArm.h"

// Joint 1 lifts the arm (mm), joints 2 and 3 turn the links, joint 4 (with fourthAxis) turns the
// last link, which lies along the flange x axis; the flange z axis points down. Each link may sit
// higher than the one before (distz1 to distz3). The inverse stays on the elbow branch (joint 3)
// of the joints last given to SetJoints.
class RobotKinematicSCARALRRR : public ScaraArm {
public:
    RobotKinematicSCARALRRR();

    RobotKinematic* clone() const override;
    void ForwardKin(const float* joints, DataTypes::Matrix44* out) const override;
    void InverseKin(DataTypes::Matrix44 flange, float* joints) override;

    float distz1 = 0.0f;  // height of link 2 above link 1
    float distz2 = 0.0f;  // height of the joint-4 link above link 2
    float distz3 = 0.0f;  // height of the flange above the joint-4 link

protected:
    void ReadKinematic(const RobotIniReader& reader, const tinyxml2::XMLElement* kin) override;
};
