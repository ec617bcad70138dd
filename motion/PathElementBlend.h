// What the two blends between path elements share: no Init or geometry of their own, a length and a duration.
#pragma once

#include "motion/PathElement.h"

namespace Programs {

// A blend is set up by InitSpline and timed by PrepareAcceleration; the path generator asks its
// velocity and duration like any other element's.
class PathElementBlend : public PathElement {
public:
    void Init(const DataTypes::RobotState&, float, float, float, float, float, float) override {}
    void PrepareGeometry(DataTypes::RobotState&, float, float, DataTypes::RobotState&) override {}
    float GetVel() override { return vel; }
    float GetDuration() override { return static_cast<float>(splineDuration); }

    double splineLength = 50.0;
    double splineDuration = 1.0;

protected:
    PathElementBlend(int commandIndex, int nextCommandIndex) : PathElement("Spline", commandIndex, nextCommandIndex) {}
};

} // namespace Programs
