// Two-axis gantry moving the flange in a vertical plane through x (type key "Cartesian2AxisLine").
#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

// The flange position is the base offset plus each axis value times its direction vector; the
// inverse takes the flange's y as fixed and solves the two axes with the inverse of the matrix
// (d1, d2, y axis). The flange points down; the robot base may ride on external linear axes.
class RobotKinematicCartesian2AxisLine : public RobotKinematic {
public:
    static const std::string KIN_TYPE_CONSTANT;

    RobotKinematicCartesian2AxisLine();
    ~RobotKinematicCartesian2AxisLine() override = default;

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
    // The default equals the fixed third column: a file has to set a direction in the plane.
    DataTypes::Vector3 dirA2{0, 1, 0};
    DataTypes::Matrix44 axisMatrix;  // columns: d1, d2, (0, 1, 0)
    DataTypes::Matrix44 axisMatrixInverse;
    DataTypes::Vector3 baseOffset{0, 0, 0};

private:
    DataTypes::Matrix44 Flange(const float* q) const;
};
