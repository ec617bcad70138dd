// Cartesian blend between two path elements: Bezier curves for position, tool x and z axes and the
// external joints, timed by a table whose speed changes linearly from the entry to the exit velocity.
#pragma once

#include <string>

#include "foundation/BezierCasteljau.h"
#include "foundation/Vector3.h"
#include "motion/PathElementBlend.h"

namespace Programs {

class PathElementSpline : public PathElementBlend {
public:
    PathElementSpline(int commandIndex, int nextCommandIndex);

    // Quadratic curves through a, the corner b, and c. Each call appends control points.
    void InitSpline(const DataTypes::RobotState& a, const DataTypes::RobotState& b, const DataTypes::RobotState& c,
                    float vel, float velIn, float velOut, float f4, float f5, float f6) override;
    // Builds the time table; the tool never turns faster than oriVel nor an external joint faster
    // than its own velocity limit (those rows take longer). Returns the duration in ms.
    float PrepareAcceleration() override;
    int GetPosition(float tMs, DataTypes::RobotState& out) override;
    std::string ToString() override;
    // Cubic curves through a, b, c, d.
    virtual void InitSpline(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                            const DataTypes::RobotState& c, const DataTypes::RobotState& d, float vel, float velIn,
                            float velOut, float f4, float f5, float f6);

    DataTypes::BezierCasteljau posCurve{3};
    DataTypes::BezierCasteljau xAxisCurve{3};
    DataTypes::BezierCasteljau zAxisCurve{3};
    DataTypes::BezierCasteljau extCurve{3};
    DataTypes::Vector3 posPoints[4];
    DataTypes::Vector3 xAxisPoints[4];
    DataTypes::Vector3 zAxisPoints[4];
    DataTypes::Vector3 extPoints[4];

private:
    void TakePoint(int k, const DataTypes::RobotState& s);
    // Orthonormal rotation of the blend at u; its columns X, Y, Z.
    void FrameAt(float u, DataTypes::Vector3& x, DataTypes::Vector3& y, DataTypes::Vector3& z) const;
};

} // namespace Programs
