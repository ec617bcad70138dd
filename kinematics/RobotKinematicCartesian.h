// Shared base of the gantry types: axis directions and base offset from the robot file, forward and inverse through them.
#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

class RobotIniReader;

// The flange position is the base offset plus each axis value times its direction vector (used as
// read, neither normalised nor necessarily orthogonal); the inverse multiplies by the inverse of
// the matrix of those directions. A two-axis kind moves the flange in a plane: the third column of
// that matrix is the plane's fixed normal, and the inverse ignores the flange's offset along it.
// The kinds differ only in their Layout.
class RobotKinematicCartesian : public RobotKinematic {
public:
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath,
              int velocitySetting) override;
    void SetJoints(const float* joints, bool check) override;
    void SetPosition(DataTypes::Matrix44 pose, float* joints) override;
    // Writes the internal joint limits into "SoftwareMinMax".
    void UpdateConfigurationFile(tinyxml2::XMLDocument* doc, tinyxml2::XMLElement* robot) override;

    virtual void ReadIniFile(const std::string& path);

    float lx = 500.0f;  // axis lengths (mm), read and logged only
    float ly = 500.0f;
    float lz = 100.0f;
    DataTypes::Vector3 dirA1{1, 0, 0};
    // For the line kind the default equals the fixed normal: a file has to set a direction in the plane.
    DataTypes::Vector3 dirA2{0, 1, 0};
    DataTypes::Vector3 dirA3{0, 0, -1};   // three-axis kinds only
    DataTypes::Matrix44 axisMatrix;       // columns: the directions (two-axis kinds: d1, d2, the normal)
    DataTypes::Matrix44 axisMatrixInverse;
    DataTypes::Vector3 baseOffset{-195, -250, 130};  // flange position with all axes at 0
    bool fourthAxis = false;  // three-axis kinds only: a rotary axis turning the flange about z

protected:
    struct Layout {
        const char* className;
        const char* headline;    // first word of Init's log header
        int axes;                // linear axes: 3, or 2 in a plane
        int planeNormal;         // two-axis kinds: the fixed coordinate (1 = y, 2 = z)
        int limitJoints;         // rows of "SoftwareMinMax" read and written, the fourth axis not counted
        bool flangeDown;         // rotation block diag(1, -1, -1); otherwise diag(1, -1, 1)
        bool ridesExternalAxes;  // dependent external linear axes shift the robot base
    };
    explicit RobotKinematicCartesian(const Layout& layout);
    // Copies only as one of the kinds (clone), never as the shared base.
    RobotKinematicCartesian(const RobotKinematicCartesian&) = default;
    RobotKinematicCartesian& operator=(const RobotKinematicCartesian&) = default;

private:
    // Flange pose (no tool, no external shift) of internal joints.
    DataTypes::Matrix44 Flange(const float* q) const;
    void ReadOffsets(const RobotIniReader& reader, const tinyxml2::XMLElement* kin);
    int FileJoints() const { return layout_.limitJoints + (fourthAxis ? 1 : 0); }

    Layout layout_;
};
