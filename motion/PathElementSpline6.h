// Joint-space blend between two joint-set elements: one Bezier curve over the nine joint values,
// timed like the Cartesian blend.
#pragma once

#include <string>

#include "foundation/BezierCasteljau.h"
#include "foundation/VectorN.h"
#include "motion/PathElementBlend.h"

namespace Programs {

class PathElementSpline6 : public PathElementBlend {
public:
    PathElementSpline6(int commandIndex, int nextCommandIndex);

    // Quadratic curve through the joints of a, the corner b, and c; velocities are factors of the
    // joint velocity limits. Appends control points on every call.
    void InitSpline(const DataTypes::RobotState& a, const DataTypes::RobotState& b, const DataTypes::RobotState& c,
                    float vel, float velIn, float velOut, float f4, float f5, float f6) override;
    // Joint speeds at entry and exit, then the time table; no joint runs faster than its own
    // velocity limit (those rows take longer). Returns the duration in ms.
    float PrepareAcceleration() override;
    int GetPosition(float tMs, DataTypes::RobotState& out) override;
    std::string ToString() override;

    DataTypes::BezierCasteljau jointCurve{PathElement::jointCount};
    float velStartJoints[PathElement::jointCount] = {};
    float velEndJoints[PathElement::jointCount] = {};
    double speedIn = 0.0;
    double speedOut = 0.0;
    DataTypes::VectorN startJoints;
    DataTypes::VectorN cornerJoints;
    DataTypes::VectorN endJoints;
};

} // namespace Programs
