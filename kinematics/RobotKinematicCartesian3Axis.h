// Three-axis gantry (type keys "Cartesian3Axis" and "Cartesian"), optionally with a rotary fourth axis about the vertical.
#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

// The flange position is the base offset plus each axis value times its direction vector (used as
// read, neither normalised nor necessarily orthogonal); the inverse multiplies by the inverse of
// the matrix of those directions. The flange points down; the fourth axis turns it about z. The
// robot base may ride on dependent external linear axes.
class RobotKinematicCartesian3Axis : public RobotKinematic {
public:
    static const std::string KIN_TYPE_CONSTANT;

    RobotKinematicCartesian3Axis();
    ~RobotKinematicCartesian3Axis() override = default;

    void clone(const RobotKinematic* source) override;
    RobotKinematic* clone() override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;
    // Writes the internal joint limits into "SoftwareMinMax".
    void UpdateConfigurationFile(tinyxml2::XMLDocument* doc, tinyxml2::XMLElement* robot) override;

    void ReadIniFile(const std::string& path);

    float lx = 500.0f;  // axis lengths (mm), read and logged only
    float ly = 500.0f;
    float lz = 100.0f;
    DataTypes::Vector3 dirA1{1, 0, 0};
    DataTypes::Vector3 dirA2{0, 1, 0};
    DataTypes::Vector3 dirA3{0, 0, -1};
    DataTypes::Matrix44 axisMatrix;         // columns: the directions
    DataTypes::Matrix44 axisMatrixInverse;
    DataTypes::Vector3 baseOffset{-195, -250, 130};  // flange position with all axes at 0
    bool fourthAxis = false;

private:
    // Flange pose (no tool, no external shift) of internal joints.
    DataTypes::Matrix44 Flange(const float* q) const;
};
