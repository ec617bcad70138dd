// Five-joint articulated arm: base axis, shoulder, elbow, wrist pitch and flange roll (type key "ZELTarvo5").
#pragma once

#include <string>

#include "foundation/PerObject.h"
#include "kinematics/RobotKinematic.h"

// Five joints cannot reach every flange orientation, so the inverse first fits the requested
// orientation to one the arm can reach (the wrist redundancy handling), then solves in closed form
// on the configuration of the last SetJoints.
//   standard: the flange axis is laid into the arm's vertical plane (through the base axis, or ly0
//             beside it) that holds the flange; the flange keeps as much of its y axis as that allows.
//   type 2:   the whole orientation is turned about the vertical until the flange axis lies in that
//             plane. A flange axis pointing straight up or down (upright motion) is taken as it is;
//             changing from upright to free motion needs a joint motion in between (type2State).
class RobotKinematicTarvo5 : public RobotKinematic {
public:
    // type2State values
    static constexpr int type2Unknown = 0;  // no motion since construction
    static constexpr int type2Upright = 1;  // last Cartesian request had a vertical flange axis
    static constexpr int type2Free = 2;     // free Cartesian motion, or a joint motion since
    static constexpr const char* type2ChangeError =
        "ToolComp type2: cannot change from upright motion to free motion. Please use joint command in between!";

    RobotKinematicTarvo5();

    // A new object with this object's state; type2State starts at 0 (see its field).
    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    // Every call, also one that throws, counts as a joint motion for the type-2 method.
    void SetJoints(const float* joints, bool check) override;
    // Stores the requested pose, not the fitted orientation. The type-2 method throws
    // std::runtime_error (type2ChangeError) for a free request while upright.
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // Reads the robot file; failures set their reason and operation mode 1.
    void ReadIniFile(const std::string& path);
    // Chain of joints 1 to 3 up to the wrist point (internal values); sets wristPoint.
    void ForwardKinJ1toJ3(const float* joints, DataTypes::Matrix44* out);
    // Wrist chain of joints 4 and 5 up to the flange.
    void ForwardKinJ4toJ6(const float* joints, DataTypes::Matrix44* out) const;
    // Robot joints (internal) of a tool-centre-point pose without external shift. Of the standard
    // method's two fits the other is taken when only it keeps every joint within its limits.
    void InverseKin(const DataTypes::Matrix44& pose, float* joints);
    // Joints 1 to 5 (internal, fitted into the limits' turns) of a flange pose the arm reaches.
    void SolveFlange(const DataTypes::Matrix44& flange, float* joints);
    // Every robot joint (internal) within its limits.
    bool WithinLimits(const float* joints) const;
    // Joints 1 to 3 of a flange pose; throws 21 or 22.
    void ComputeA1toA3(const DataTypes::Matrix44& flange, float* joints);
    // The flange pose the arm can reach for a tool-centre-point pose.
    DataTypes::Matrix44 LimitOrientationStandard(const DataTypes::Matrix44& pose) const;
    // The standard method's fits: the one that keeps the orientation best, and with ly0 the one
    // into the other plane that holds the flange (true then; false and the same fit otherwise).
    bool StandardFits(const DataTypes::Matrix44& pose, DataTypes::Matrix44* preferred,
                      DataTypes::Matrix44* other) const;
    DataTypes::Matrix44 LimitOrientationType2(const DataTypes::Matrix44& pose);
    // Misalignment (radians) of the flange axis with the arm's vertical plane that holds the flange,
    // for the pose turned by angle (radians) about the vertical.
    double GetErrorForAngle(double angle, const DataTypes::Matrix44& pose) const;
    // Azimuth (radians) of the arm's plane less that of a flange at (fx, fy), for the flange ahead
    // of the base axis: the flange lies ly0 across that plane. 0 when ly0 is 0 or the flange is
    // within ly0 of the base axis.
    double PlaneTurn(double fx, double fy) const;
    // Joint 1 (radians) of the arm whose plane lies ly0 beside a flange at (fx, fy): side 1 with
    // the flange ahead of the base axis, -1 with it behind (two planes, each its own orientation).
    double PlaneAzimuth(double fx, double fy, int side) const;
    // The pose turned by angle (radians) about the vertical through its own position.
    DataTypes::Matrix44 RotateFlangeZ(double angle, const DataTypes::Matrix44& pose) const;

    int wristRedundancyHandling = 0;  // 0 standard, 1 type 2
    // The receiver's own: a copy starts at type2Unknown and an assignment keeps it, so no copy
    // inherits an upright episode.
    PerObject<int, type2Unknown> type2State;
    float lz0 = 122.15f;  // height of the frame of joint 1 above the base
    float lz1 = 76.3f;    // further height up to the axis of joint 2
    float lz2 = 350.0f;   // upper arm
    float lz3 = 45.0f;    // forearm, up to the wrist point on the axis of joint 4
    float lz4 = 0.0f;     // wrist point to flange, first part
    float lz5 = 80.0f;    // wrist point to flange, second part
    float ly0 = 0.0f;     // lateral offset of the wrist across the arm's plane
    bool errorLogged = false;  // an inverse error was logged since the last successful SetPosition
    bool front = true;         // wrist point in front of the base axis (last SetJoints)
    bool elbowUp = true;       // elbow branch (last SetJoints)
    DataTypes::Vector3 wristPoint;  // of the last ForwardKinJ1toJ3
    float center = 100.0f;  // half width of the square around the base axis the wrist must not enter
    float ellbow = 20.0f;   // reach margin below full extension
};
