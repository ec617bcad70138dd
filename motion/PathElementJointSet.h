// Joint-interpolated path element: all joints on a straight line in joint space, arriving together.
#pragma once

#include <string>

#include "foundation/VectorN.h"
#include "motion/PathBasicCurve.h"
#include "motion/PathElement.h"

namespace Programs {

class PathElementJointSet : public PathElement {
public:
    PathElementJointSet(int commandIndex, int nextCommandIndex);

    // Velocities are factors of each joint's velocity limit; accFactor scales the accelerations.
    void Init(const DataTypes::RobotState& target, float velFactor, float velStartFactor, float velEndFactor,
              float accFactor, float f5, float f6) override;
    void InitSpline(const DataTypes::RobotState&, const DataTypes::RobotState&, const DataTypes::RobotState&, float,
                    float, float, float, float, float) override
    {
    }
    void PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                         DataTypes::RobotState& end) override;
    float PrepareAcceleration() override;
    int GetPosition(float tMs, DataTypes::RobotState& out) override;
    float GetVel() override { return vel; }
    float GetDuration() override { return duration; }
    std::string ToString() override { return "PathElementJointSet"; }
    void SetDebugFlag(bool flag) override { debug = flag; }

    // Hides the base's flag on purpose: the element logs by its own.
    bool debug = false;
    int jointCount = PathElement::jointCount;
    PathBasicCurve curves[PathElement::jointCount];
    float duration = 1.0f;
    float distance = 0.0f;
    DataTypes::VectorN startJoints;
    DataTypes::VectorN targetJoints;
    DataTypes::VectorN jointDir;
    int dominant = 0;
};

} // namespace Programs
