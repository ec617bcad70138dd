// Four-joint arm: base axis and three parallel pitch joints (type key "ZELTarvo4").
#pragma once

#include <string>

#include "kinematics/PlaneArm.h"

// The arm cannot roll its tool: the inverse first lays the requested tool axis into the vertical
// plane through the base axis and the flange, then solves joints 1 to 3 in closed form on the
// configuration (front or back, elbow branch) of the last SetJoints. The controller also holds an
// object of this class, never initialised, when it cannot read the robot file.
class RobotKinematicTarvo4 : public PlaneArm {
public:
    RobotKinematicTarvo4();

    RobotKinematic* clone() const override;
    // Stores the requested position with the orientation the arm reaches.
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // Chain of joints 1 to 3 up to the wrist joint (internal values); sets wristPoint.
    void ForwardKinJ1toJ3(const float* joints, DataTypes::Matrix44* out) override;
    // Wrist joint (joint 4) to the flange.
    void ForwardKinJ4toJ6(const float* joints, DataTypes::Matrix44* out) const override;
    // Robot joints (internal) of a tool-centre-point pose without external shift.
    void InverseKin(DataTypes::Matrix44 pose, float* joints);
    // Joints 1 to 3 of a flange pose; throws 21 or 22.
    void ComputeA1toA3(DataTypes::Matrix44 flange, float* joints);

protected:
    // Start of joint 4, limits of four joints and of the external joints.
    void SetKindDefaults() override;
    // Taken in the arm's own frame, turned by joint 1.
    bool WristInFront(const float* q) const override;
};
