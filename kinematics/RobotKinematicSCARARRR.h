// SCARA of three rotary joints at a fixed height, no lift (type key "SCARA-RRR").
#pragma once

#include "kinematics/ScaraArm.h"

// Joints 1 and 2 turn the links, joint 3 the last link; the flange z axis lies horizontally along
// the last link. The inverse refuses a height other than the arm's own and stays on the elbow
// branch (joint 2) of the joints last given to SetJoints.
class RobotKinematicSCARARRR : public ScaraArm {
public:
    RobotKinematicSCARARRR();

    RobotKinematic* clone() const override;
    void ForwardKin(const float* joints, DataTypes::Matrix44* out) const override;
    void InverseKin(DataTypes::Matrix44 flange, float* joints) override;

    // Height the wrist point may differ from the arm's fixed height.
    static constexpr double heightTolerance = 0.001;

    float h1 = 0.0f;  // height of link 2 above link 1
    float h2 = 0.0f;  // height of link 3 above link 2
    float h3 = 0.0f;  // height of the flange above link 3

protected:
    void ReadKinematic(const RobotIniReader& reader, const tinyxml2::XMLElement* kin) override;
};
