// Shared base of the SCARA types: link lengths and elbow branch, Init and reading, forward and inverse frames, the two-link planar solution.
#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematic.h"

class RobotIniReader;

// Every SCARA type turns two horizontal links (radius1, radius2; first axis at (distx1, 0), hbase
// high) and keeps the elbow branch of the joints last given to SetJoints; the types differ in
// their chain (ForwardKin, InverseKin) and in the attributes they read.
class ScaraArm : public RobotKinematic {
public:
    // Degree factor of the inverse's angles: the single-precision 57.29578, widened to double.
    static constexpr double radToDegWide = static_cast<double>(57.29578f);
    // Fixed margin below full extension that the wrist point must stay inside.
    static constexpr double reachMargin = 5.0;

    // Two horizontal links (lengths radius1, radius2, first axis at (distx1, 0)) to the point (wx, wy):
    // first link angle and elbow angle in degrees, on the branch elbowNegative selects. False when
    // the point is beyond radius1 + radius2 - reachMargin, too close to the first axis, or not a number.
    static bool SolveTwoLinks(double wx, double wy, double distx1, double radius1, double radius2,
                              bool elbowNegative, double* first, double* elbow);
    // The tool joint's window: 360 is taken off a value of 180 or more; values below -180 stay.
    static double WrapTool(double deg);


    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    void ReadIniFile(const std::string& path);
    // Tool-centre-point pose of internal joints.
    virtual void ForwardKin(const float* joints, DataTypes::Matrix44* out) const = 0;
    // Robot joints (internal) of a flange pose (tool already removed). Throws 22.
    virtual void InverseKin(DataTypes::Matrix44 flange, float* joints) = 0;

    float hbase = 200.0f;    // height of the arm above the base (at lift 0)
    float distx1 = 70.0f;    // first rotary axis from the base origin along x
    float radius1 = 120.0f;  // first link
    float radius2 = 100.0f;  // second link
    float radius3 = 30.0f;   // last link
    bool elbowNegative = true;  // the elbow joint bent negatively in the last SetJoints
    bool fourthAxis = false;    // kinds with a lift: joint 4 turns the last link
    bool errorLogged = false;   // the inverse's error was logged since the last successful inverse

protected:
    // headline: first word of Init's log header; elbowJoint: the joint whose sign is the branch;
    // keepsReachedPose: SetPosition stores the pose the arm reaches rather than the target.
    ScaraArm(const char* className, int robotJoints, const char* headline, int elbowJoint, bool keepsReachedPose);
    // Copies only as one of the kinds (clone), never as the shared base.
    ScaraArm(const ScaraArm&) = default;
    ScaraArm& operator=(const ScaraArm&) = default;

    // The kind's "Kinematic" attributes.
    virtual void ReadKinematic(const RobotIniReader& reader, const tinyxml2::XMLElement* kin) = 0;
    // The inverse's failure: "InvKin: OutofReach" unless already logged since the last success; throws 22.
    [[noreturn]] void FailOutOfReach();
    // Kinds with a lift: the wrist point (wx, wy, wz) and the last link's direction tau (degrees,
    // used with fourthAxis) to lift, the two link joints and the tool joint. Throws 22.
    void SolveLiftedLinks(double wx, double wy, double wz, double tau, float* out);

private:
    const char* headline_;
    int elbowJoint_;
    bool keepsReachedPose_;
};
