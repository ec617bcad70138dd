// SCARA with a lift first (type key "SCARA-RRLR"): lift, two horizontal links, optional tool joint.
#pragma once

#include "kinematics/ScaraArm.h"

// Joint 1 lifts the arm (mm), joints 2 and 3 turn the links, joint 4 (with fourthAxis) turns the
// last link about the vertical. The flange z axis lies horizontally along the last link. The
// inverse stays on the elbow branch (joint 3) of the joints last given to SetJoints.
class RobotKinematicSCARARRLR : public ScaraArm {
public:
    RobotKinematicSCARARRLR();

    RobotKinematic* clone() const override;
    void ForwardKin(const float* joints, DataTypes::Matrix44* out) const override;
    void InverseKin(DataTypes::Matrix44 flange, float* joints) override;

protected:
    void ReadKinematic(const RobotIniReader& reader, const tinyxml2::XMLElement* kin) override;
};
