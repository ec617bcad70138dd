// Delta robot with three rotary arms and a translating effector (type key "Delta").
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// Arm k lies in the vertical plane at azimuth -(k-1)*120 deg; every per-arm computation turns the
// point by +(k-1)*120 deg about z and then works in arm 1's frame (the x-z plane, arm towards +x).
// The geometry is fixed; no robot file is read. The effector keeps the base orientation, so the
// flange is a pure translation and the tool centre point is flange * tool frame.
//
// The inverse is closed-form per arm (elbow outwards). The forward intersects the three rod
// spheres in closed form and keeps the one of the two points that lies on the inverse's branch,
// made exact by Newton steps; only where the sphere centres line up (a circle of solutions) does
// a pattern search from the last position pick one.
class RobotKinematicDelta : public RobotKinematic {
public:
    RobotKinematicDelta();

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    // Forward kinematics; throws 13, 14, 50 (check), 30..35 (check), 5 (no position fits the
    // joints), 12 (rod tilt).
    void SetJoints(const float* joints, bool check) override;
    // Inverse kinematics of the target's position; throws 30..35, 5 (out of reach, or no arm
    // solution), 12, 50 (external joint not a number). Joint limits are left to SetJoints.
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // rodLength - |rods| of arm 1 for arm angle theta (deg) and an effector point in arm 1's frame.
    float ComputeError(float theta, DataTypes::Vector3 q) const;
    // Arm angle (deg) for an effector point already turned into that arm's frame; throws 5.
    float ComputeOneJoint(int arm, DataTypes::Vector3 q) const;
    // Joints 1 to 3 (internal) for the translation of pose (the effector point, robot base frame).
    void InverseKin(DataTypes::Matrix44 pose, float* joints) const;
    // The effector point of joints 1 to 3, searched from the translation of pose and written back
    // into it (the rotation is not touched). Returns the remaining error (mm).
    float ForwardKin(const float* joints, DataTypes::Matrix44& pose) const;
    // Throws 12 when the rods of an arm leave the arm's plane by more than maxRodTilt.
    void checkLinkages(const float* joints, DataTypes::Vector3 q) const;

    float shoulderHeight = 20.0f;  // arms' axes above the base origin
    float baseRadius = 50.0f;      // arms' axes from the vertical axis
    float upperArmLength = 140.0f;
    float rodLength = 180.0f;
    float effectorRadius = 30.0f;  // lower rod joints from the effector point
    float effectorHeight = 10.0f;  // lower rod joints below the effector point
    float maxRodTilt = 30.0f;      // degrees
    float reachMargin = 20.0f;     // distance to stay inside the stretched arm and rod

    // Pattern search of the aligned-centres case: initial step (mm); it ends below this error (mm)
    // or this step (mm), after at most this many passes. Newton steps on the sphere equations then
    // make the point exact.
    static constexpr double searchStartStep = 10.0;
    static constexpr double searchErrorTolerance = 0.005;
    static constexpr double searchStepTolerance = 0.001;
    static constexpr int searchMaxPasses = 1000;
    static constexpr int polishMaxSteps = 8;
    // A search that ends with a larger error found no position for the joints.
    static constexpr double searchFailError = 0.01;
    // Joints (deg) within which a point counts as the inverse's own solution.
    static constexpr float branchTolerance = 0.1f;

private:
    struct Point {
        double x, y, z;
    };
    // Pattern search from x; returns the error of the point left in x.
    double Search(const float* joints, Point& x, double step) const;
    // sqrt of the summed squared errors of the three arms.
    double PointError(const float* joints, const Point& q) const;
    // True when the inverse of the point gives the joints back (within branchTolerance): the
    // point lies on the inverse's branch.
    bool InverseAgrees(const float* joints, const Point& q) const;
    // The two common points of the three rod spheres (one, twice, when they only touch or just
    // miss: *tangent). False when the centres coincide or lie in a line.
    bool Intersect(const float* joints, Point solutions[2], bool* tangent) const;
    // Centres of the three rod spheres in the base frame.
    void SphereCentres(const float* joints, Point centres[3]) const;
    // Newton steps from x; returns the error of the point left in x.
    double Polish(const float* joints, Point& x) const;
    DataTypes::Vector3 ArmVector(float theta) const;
};
