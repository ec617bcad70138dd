// Straight-line path element: the tool centre point on a line, the orientation about one fixed axis.
#pragma once

#include <string>

#include "motion/PathElementCartesian.h"

namespace Programs {

class PathElementLine : public PathElementCartesian {
public:
    PathElementLine(int commandIndex, int nextCommandIndex);

    // A line without translation (orientation or external joints only) gets zero tangents.
    void PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                         DataTypes::RobotState& end) override;
    float PrepareAcceleration() override;
    int GetPosition(float tMs, DataTypes::RobotState& out) override;
    std::string ToString() override;

    DataTypes::Vector3 direction;
};

} // namespace Programs
