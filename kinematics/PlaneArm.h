// Shared base of the arms whose links pitch in one vertical plane (three-axis plane arm, four-axis arm): geometry, Init, reading, SetJoints.
#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

// Shoulder height (lz0 + lz1), upper arm lz2, forearm lz3 up to the wrist joint, lz4 on to the
// flange; the wrist joint pitches like the shoulder and elbow, so the arm cannot roll its tool.
// The kinds keep the configuration (front or back, elbow branch) of the last SetJoints and differ
// in their chain, their defaults and their inverse.
class PlaneArm : public RobotKinematic {
public:
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;

    // Reads the robot file; failures set their reason and operation mode 1.
    void ReadIniFile(const std::string& path);
    // Chain up to the wrist joint (internal values); sets wristPoint.
    virtual void ForwardKinJ1toJ3(const float* joints, DataTypes::Matrix44* out) = 0;
    // Wrist joint to the flange.
    virtual void ForwardKinJ4toJ6(const float* joints, DataTypes::Matrix44* out) const = 0;

    float lz0 = 158.0f;  // shoulder height above the base, first part
    float lz1 = 60.0f;   // shoulder height, second part
    float lz2 = 190.0f;  // upper arm
    float lz3 = 220.0f;  // forearm, elbow to wrist joint
    float lz4 = 46.0f;   // wrist joint to flange
    float center = 5.0f;   // half width of the square around the base axis the wrist must not enter
    float ellbow = 30.0f;  // reach margin below full extension
    DataTypes::Vector3 wristPoint;  // of the last forward chain or inverse
    bool elbowUp = true;       // elbow branch (last SetJoints)
    bool front = true;         // wrist point in front of the base axis (last SetJoints)
    bool errorLogged = false;  // an inverse error was logged since the last successful SetPosition

protected:
    struct Layout {
        const char* className;
        int robotJoints;
        const char* headline;    // first word of Init's log header
        int elbowJoint;          // the joint whose sign is the elbow branch
        bool storesAllJoints;    // SetJoints keeps all nine values, the slots the arm lacks included
        bool logsSingularities;  // Init logs the singularity margins
    };
    // The controller may hold an arm that was never initialised: every member gets a usable value.
    explicit PlaneArm(const Layout& layout);
    // Copies only as one of the kinds (clone), never as the shared base.
    PlaneArm(const PlaneArm&) = default;
    PlaneArm& operator=(const PlaneArm&) = default;

    // The kind's start joints, limits and acceleration increments, set by Init before the file is read.
    virtual void SetKindDefaults() = 0;
    // Whether the wristPoint of the chain of q lies in front of the base axis.
    virtual bool WristInFront(const float* q) const = 0;

    // Degree factor of the inverse's angles.
    static constexpr double radToDeg = 57.29578;
    // The wrist joint's position for a flange pose: lz4 back along the flange axis.
    DataTypes::Vector3 WristOf(const DataTypes::Matrix44& flange) const;
    // Shoulder and elbow angles (degrees, elbow branch up) that bring the wrist joint to (wx, wy, wz)
    // in the arm's plane, seen from its front; beyond lz2 + lz3 - ellbow the out-of-reach failure.
    void SolveShoulderElbow(float wx, float wy, float wz, bool up, double* shoulder, double* elbow);
    // The wrist joint (degrees) that turns the chain of q onto the flange's axis; sets wristPoint.
    float WristPitch(const DataTypes::Matrix44& flange, const float* q);

private:
    Layout layout_;
};
