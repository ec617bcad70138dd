// Planar delta robot with two carriages on straight rails, working in the x-z plane (type key "Delta2Linear").
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// Joints 1 and 2 are the travels of the left and right carriage from their rails' first ends
// towards the second ends (mm); both rods of length lengthJoint meet in one platform joint, which
// hangs below the carriages. The tool points down and the tool centre point stays in y = 0.
//
// Its two kinematic errors are thrown as texts (const char*), not as int codes:
// notReachableText when no platform or carriage position exists, noYMotionText for a target off
// the plane y = 0. The limit and box codes of the base are thrown as int.
class RobotKinematicDelta2Linear : public RobotKinematic {
public:
    static constexpr const char* notReachableText = "Kinematics Error Delta2: not reachable";
    static constexpr const char* noYMotionText = "Kinematics Error Delta2: no y motion";

    RobotKinematicDelta2Linear();

    RobotKinematic* clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // Reasons 51 to 55 on failures; what is not read keeps its default.
    void ReadIniFile(const std::string& path);
    // Rail ends, directions and the carriages at the first rail ends.
    void PrepareKinematic();
    // q[0] and q[1] for a target pose of the tool centre point.
    void InverseKin(DataTypes::Matrix44 target, float* q);
    // The forward computation of SetJoints from the carriage positions, into pose.
    void ForwardKin(const float* q, DataTypes::Matrix44* pose);
    // Intersections of two circles in the x-z plane: 0, 1 (touching) or 2; missing points (0, 0, 0).
    int FindCircleCircleIntersections(DataTypes::Vector3 c0, float r0, DataTypes::Vector3 c1, float r1,
                                      DataTypes::Vector3* o1, DataTypes::Vector3* o2) const;
    // Intersections of the line p1 + t(p2 - p1) with a circle in the x-z plane: o1 at the larger t,
    // o2 at the smaller; 0, 1 or 2.
    int FindLineCircleIntersections(DataTypes::Vector3 c, float r, DataTypes::Vector3 p1, DataTypes::Vector3 p2,
                                    DataTypes::Vector3* o1, DataTypes::Vector3* o2) const;

    float mountZ = 760.0f;
    float railLUX = 100.0f;  // left rail, first end: x = -railLUX
    float railLUZ = 200.0f;  //   z = mountZ - railLUZ
    float railLDX = 250.0f;  // left rail, second end
    float railLDZ = 50.0f;
    float railRUX = 100.0f;  // right rail, first end: x = +railRUX
    float railRUZ = 200.0f;
    float railRDX = 250.0f;  // right rail, second end
    float railRDZ = 50.0f;
    float distStab = 30.0f;  // kept, not used by the kinematics
    float lengthJoint = 400.0f;
    float tcpLeft = 10.0f;   // x from the platform joint to the flange point
    float tcpRight = 10.0f;  // kept, not used by the kinematics
    float tcpHeight = 20.0f; // platform joint above the flange point
    float connDepth = 10.0f; // kept, not used by the kinematics
    DataTypes::Vector3 LU, RU;  // first rail ends
    DataTypes::Vector3 LD, RD;  // second rail ends
    DataTypes::Vector3 uL, uR;  // unit directions of positive travel
    DataTypes::Vector3 CL, CR;  // carriage positions

private:
    // Of the two carriage positions at rod length from a platform joint, the one at the larger
    // (+1) or the smaller (-1) rail parameter: the side of the rod's foot on the rail line on which
    // the carriage stands when both are at their first rail ends. 0: unknown (no platform position
    // there, or the rod square to the rail).
    static int HomeBranch(const DataTypes::Vector3& carriage, const DataTypes::Vector3& direction,
                          const DataTypes::Vector3& joint, float rod);
    // Travel along the rail from first to second of the carriage at rod length from joint j; side
    // -1 for the left rail, +1 for the right one.
    float RailTravel(const DataTypes::Vector3& joint, const DataTypes::Vector3& first,
                     const DataTypes::Vector3& second, const DataTypes::Vector3& direction, int branch,
                     int side) const;

    int branchL = 0;  // HomeBranch of the left and the right rail, set by PrepareKinematic
    int branchR = 0;
};
