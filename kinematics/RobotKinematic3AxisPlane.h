// Three-joint planar arm moving its tool centre point in the base x-z plane (type key "ZEL3AxisPlane").
#pragma once

#include <string>

#include "kinematics/PlaneArm.h"

// Shoulder, elbow and wrist all turn about y. The inverse first lays the requested tool axis into
// the vertical plane through the base axis and the flange, then solves shoulder and elbow with the
// law of cosines on the elbow branch of the last SetJoints. The side of the base axis (x >= 0 or
// x < 0) is taken from the target's wrist point: the arm has no base joint that could choose it.
class RobotKinematic3AxisPlane : public PlaneArm {
public:
    RobotKinematic3AxisPlane();

    RobotKinematic* clone() const override;
    // Stores the pose as requested, not its projection into the plane.
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // Chain of joints 1 and 2 up to the wrist joint (internal values); sets wristPoint.
    void ForwardKinJ1toJ3(const float* joints, DataTypes::Matrix44* out) override;
    // Wrist joint (joint 3) to the flange.
    void ForwardKinJ4toJ6(const float* joints, DataTypes::Matrix44* out) const override;
    // Joints 1 to 3 (internal) of a tool-centre-point pose without external shift.
    void InverseKin(DataTypes::Matrix44 pose, float* joints);
    // Joints 1 and 2 of a flange pose; sets wristPoint; throws 21 or 22.
    void ComputeA1toA3(DataTypes::Matrix44 flange, float* joints);

    float planeTolerance = 0.01f;  // largest |y| of a wrist point that lies in the plane

protected:
    // Limits of three joints and the acceleration increments.
    void SetKindDefaults() override;
    // x >= 0: the arm has no base joint.
    bool WristInFront(const float* q) const override;
};
