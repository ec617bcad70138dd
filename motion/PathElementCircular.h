// Circular path element: the tool centre point on an arc of a shared circle, orientation and external
// joints as on a line.
#pragma once

#include <memory>
#include <string>

#include "motion/PathElementCartesian.h"
#include "programs/CircleParameters.h"

namespace Programs {

class PathElementCircular : public PathElementCartesian {
public:
    PathElementCircular(int commandIndex, int nextCommandIndex, std::shared_ptr<const CircleParameters> circle);

    void PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                         DataTypes::RobotState& end) override;
    float PrepareAcceleration() override;
    int GetPosition(float tMs, DataTypes::RobotState& out) override;
    std::string ToString() override;

    std::shared_ptr<const CircleParameters> circle;
    double startAngle = 0.0;
    double endAngle = 0.0;
};

} // namespace Programs
