// Helpers shared by the gantry types (and the linear deltas): axis directions from the robot file, their matrix, the fourth-axis rotation, limit write-back.
#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"

namespace tinyxml2 {
class XMLElement;
}
class RobotKinematic;

class CartesianAxes {
public:
    // What every gantry's and linear delta's constructor sets after the base's: limits of joints 1
    // to 4 and 7 to 9 ((-5, 500), (-5, 500), (-5, 300), then +-179.5), velocity, acceleration and
    // its increase 100 for all nine joints, AccLin 1000 and AccLinInc 2000.
    static void SetConstructorDefaults(RobotKinematic* kinematic);
    // A direction text of three numbers ("%f %f %f") into x, y, z in turn; components that do not
    // parse keep their values, and a component that is not finite is refused with a log line.
    static void ReadDirection(const tinyxml2::XMLElement* element, const char* name, DataTypes::Vector3* direction,
                              const std::string& who);
    // Columns d1, d2, d3 and (0, 0, 0) and its inverse. Directions that span no space (singular
    // matrix) are logged as an error with reason "54 Robot Ini not complete" and operation mode 1;
    // the inverse then stays the identity and the result is false.
    static bool BuildAxisMatrices(const DataTypes::Vector3& d1, const DataTypes::Vector3& d2,
                                  const DataTypes::Vector3& d3, DataTypes::Matrix44* axes,
                                  DataTypes::Matrix44* inverse, const std::string& who);
    // Flange rotation with the fourth axis at q4 degrees: rows (cos, sin, 0), (sin, -cos, 0), (0, 0, -1).
    static DataTypes::Matrix44 FourthAxisRotation(float q4);
    // Sets a pose's rotation block to that of r, keeping its translation.
    static void SetRotation(DataTypes::Matrix44* pose, const DataTypes::Matrix44& r);
    // "A1Min", "A1Max", ... for joints 1..count from internal limits into the robot's "SoftwareMinMax".
    // Missing element: error "<who>: line SoftwareMinMax not found in robot configuration file!".
    static void WriteLimits(tinyxml2::XMLElement* robot, const float limits[9][2], int count, const std::string& who);
    // "   Linear Axis N:  Dir x, y, z   Length: l".
    static void LogAxis(int number, const DataTypes::Vector3& direction, float length);
    // "   Joint %d:  Min ..." per robot joint, "   ExtJoint %d: ..." per external joint.
    static void LogJoints(int robotJoints, int externalJoints, const float limits[9][2], const float* velocities,
                          const float* accelerations, const float* offsets, const float* directions);
};
