// Delta robot whose three drives are carriages on straight, possibly inclined rails (type key "DeltaLinear").
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// Rails at 0, 120 and 240 deg about the vertical axis; joints 1 to 3 are the carriage travels
// from the upper rail ends towards the lower ones (mm), the optional joint 4 turns the tool about
// the vertical axis. Each carriage carries a rod of lengthJoint to the platform, which hangs below
// the carriages with its tool pointing down.
//
// The forward kinematics intersects three spheres (the lower point); the inverse solves each rail
// for the carriage position at rod length from the platform joint, as a signed travel along the
// whole rail line (the higher carriage of the two), so it covers the range the forward covers.
// Reach and trilateration failures are logged once until the next successful SetJoints.
class RobotKinematicDeltaLinear : public RobotKinematic {
public:
    RobotKinematicDeltaLinear();

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    // Throws 13, 14, 50 (check), 28 (spheres do not meet), 30..35 (check), 50 (not a number).
    void SetJoints(const float* joints, bool check) override;
    // Throws 30..35, 22 (a rail cannot reach), 13, 14, 50; stores the target as given.
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // Reasons 51 to 55 on failures; what is not read keeps its default.
    void ReadIniFile(const std::string& path);
    // Rail ends, directions and platform joints from the geometry.
    void PrepareKinematic();
    // Travel of rail i for a flange point; stores that rail's carriage position. Throws 22.
    float ComputeOneJoint(int i, DataTypes::Vector3 flange);
    // q[0..2] for a target pose of the tool centre point.
    void InverseKin(DataTypes::Matrix44 target, float* q);
    // Pose of the tool centre point from the carriage positions (and q[3] with the fourth axis).
    void ForwardKin(const float* q, DataTypes::Matrix44* pose);
    // Residual of the three rods for an effector point (mm); for diagnosis only.
    float Fitness(const float* q, DataTypes::Vector3 p) const;
    // Checks nothing: maxLinkageAngle is only kept.
    void checkLinkages(const float* q, DataTypes::Vector3 p) const;
    // The lower common point of three spheres; throws 28.
    DataTypes::Vector3 Trilateration(DataTypes::Vector3 p1, DataTypes::Vector3 p2, DataTypes::Vector3 p3, float r1,
                                     float r2, float r3);
    // All centres at one height.
    DataTypes::Vector3 TrilaterationSameZHeight(DataTypes::Vector3 p1, DataTypes::Vector3 p2, DataTypes::Vector3 p3,
                                                float r1, float r2, float r3);
    // p3 at another height than p1 and p2.
    DataTypes::Vector3 TrilaterationDifferentZHeight(DataTypes::Vector3 p1, DataTypes::Vector3 p2,
                                                     DataTypes::Vector3 p3, float r1, float r2, float r3);

    float mountZ = 700.0f;      // rail mounting above the base frame
    float distZ1 = 100.0f;      // mounting down to the upper rail ends
    float distZ2 = 200.0f;      // upper down to the lower rail ends
    float radius1 = 250.0f;     // upper rail ends from the vertical axis
    float radius2 = 50.0f;      // lower rail ends from the vertical axis
    float lengthJoint = 400.0f; // rod length
    float distJoint = 30.0f;    // distance of the two rods of a pair (not used by the kinematics)
    float tcpRadius = 30.0f;    // platform joints from the platform centre
    float tcpHeight = 20.0f;    // platform joints above the flange point
    bool fourthAxis = false;
    DataTypes::Vector3 railTop[3];        // upper rail ends
    DataTypes::Vector3 railBottom[3];     // lower rail ends
    DataTypes::Vector3 railDirection[3];  // unit direction of positive travel
    DataTypes::Vector3 carriage[3];       // carriage positions
    DataTypes::Vector3 platformJoint[3];  // platform joints relative to the flange point
    float maxLinkageAngle = 30.0f;        // "Linkage" "MaxAngle": read and kept, nothing is checked with it
    bool errorLogged = false;             // a reach or trilateration message was logged since the last SetJoints

private:
    void LogOnce(const char* text);
};
