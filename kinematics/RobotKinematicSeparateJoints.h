// Shared behaviour of the robot types whose joints are driven one by one, with no pose.
#pragma once

#include <string>

#include "kinematics/RobotKinematic.h"

// Joints are set, checked against their limits and reported as they are; a Cartesian target does
// not move them. The linear and the rotational class differ only in their names and texts.
class RobotKinematicSeparateJoints : public RobotKinematic {
public:
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    // User joints become the joints (directions 1, offsets 0); with check the joint limits only.
    void SetJoints(const float* joints, bool check) override;
    // Does nothing: joints and pose stay, no error.
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;

    // "BusConfiguration"/"Joints" "NrOfJoints", "SoftwareMinMax" and the velocity sections.
    void ReadIniFile(const std::string& path);

protected:
    // logName: the name that opens the "<name> <robot> / <type>  - Kinematic Data: " line of Init.
    RobotKinematicSeparateJoints(const char* className, const char* logName);
    // Copies only as one of the kinds (clone), never as the shared base.
    RobotKinematicSeparateJoints(const RobotKinematicSeparateJoints&) = default;
    RobotKinematicSeparateJoints& operator=(const RobotKinematicSeparateJoints&) = default;

private:
    const char* logName_;
};
