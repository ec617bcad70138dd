/*
 * Blends position, tool axes and external joints along curves that share one parameter u, so they
 * stay in step. InitSpline supplies the control points, PrepareAcceleration builds the table that
 * relates time to u, and GetPosition looks u up and evaluates the curves there. The points must
 * therefore be in place before the table is built, and the table before a position is asked for.
 */
#include "motion/PathElementSpline.h"

#include <algorithm>
#include <cmath>

#include "foundation/LogSingleton.h"
#include "foundation/Matrix44.h"

namespace Programs {

namespace {

// False for zero, negative, infinite and NaN values, so a limit that fails this test sets no least
// time and is never divided by.
bool PositiveFinite(float v)
{
    return v > 0.0f && std::isfinite(v);
}

} // namespace

PathElementSpline::PathElementSpline(int command, int nextCommand) : PathElementBlend(command, nextCommand) {}

// k only selects the slot in the point arrays; the curves take points in call order, so calls must
// follow the path. The y axis is left out because FrameAt derives it from the other two.
void PathElementSpline::TakePoint(int k, const DataTypes::RobotState& s)
{
    const DataTypes::Matrix44& m = s.pose;
    posPoints[k] = m.GetTranslation();
    xAxisPoints[k] = DataTypes::Vector3(m(0, 0), m(1, 0), m(2, 0));
    zAxisPoints[k] = DataTypes::Vector3(m(0, 2), m(1, 2), m(2, 2));
    extPoints[k] = DataTypes::Vector3(s.jointSetpoints[6], s.jointSetpoints[7], s.jointSetpoints[8]);
    posCurve.AddStartPoint(posPoints[k]);
    xAxisCurve.AddStartPoint(xAxisPoints[k]);
    zAxisCurve.AddStartPoint(zAxisPoints[k]);
    extCurve.AddStartPoint(extPoints[k]);
}

void PathElementSpline::InitSpline(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                                   const DataTypes::RobotState& c, float v, float vIn, float vOut, float, float, float)
{
    TakePoint(0, a);
    TakePoint(1, b);
    // The last point goes to slot 3 although there are only three, so that ToString finds the end
    // in the same place for both forms.
    TakePoint(3, c);
    vel = v;
    velIn = vIn;
    velOut = vOut;
}

void PathElementSpline::InitSpline(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                                   const DataTypes::RobotState& c, const DataTypes::RobotState& d, float v, float vIn,
                                   float vOut, float, float, float)
{
    TakePoint(0, a);
    TakePoint(1, b);
    TakePoint(2, c);
    TakePoint(3, d);
    vel = v;
    velIn = vIn;
    velOut = vOut;
}

void PathElementSpline::FrameAt(float u, DataTypes::Vector3& x, DataTypes::Vector3& y, DataTypes::Vector3& z) const
{
    const DataTypes::VectorN xs = xAxisCurve.Interpolate(u);
    const DataTypes::VectorN zs = zAxisCurve.Interpolate(u);
    x = DataTypes::Vector3(xs[0], xs[1], xs[2]);
    z = DataTypes::Vector3(zs[0], zs[1], zs[2]);
    x.Normalize();
    z.Normalize();
    // Interpolated axes are in general neither of unit length nor perpendicular. z is kept and x
    // gives way: z (0,0,1) with x (0.6,0,0.8) gives y (0,1,0) and then x (1,0,0).
    y = DataTypes::Vector3::Cross(z, x);
    y.Normalize();
    x = DataTypes::Vector3::Cross(y, z);
    x.Normalize();
}

float PathElementSpline::PrepareAcceleration()
{
    if (debug) {
        LogSingleton& log = LogSingleton::instance();
        log.add(" ");
        log.addFormat("Spline veloc %.2f  --  Mid %.2f  --  End %.2f", velIn, vel, velOut);
        log.add(" ");
    }
    auto leastMs = [this](float from, float to) {
        double ms = 0.0;
        if (PositiveFinite(oriVel)) {
            DataTypes::Vector3 x0, y0, z0, x1, y1, z1;
            FrameAt(from, x0, y0, z0);
            FrameAt(to, x1, y1, z1);
            // trace(R0^T R1) = 1 + 2 cos(angle)
            const double trace = DataTypes::Vector3::Dot(x0, x1) + DataTypes::Vector3::Dot(y0, y1) +
                                 DataTypes::Vector3::Dot(z0, z1);
            // Rounding can push the cosine just past 1, where acos would return NaN. A quarter
            // turn has trace 1 and c 0, so at an oriVel of 180 it needs at least 500 ms.
            const double c = std::min(std::max((trace - 1.0) / 2.0, -1.0), 1.0);
            ms = std::max(ms, std::acos(c) * 57.29577951308232 * 1000.0 / oriVel);
        }
        const DataTypes::VectorN e0 = extCurve.Interpolate(from);
        const DataTypes::VectorN e1 = extCurve.Interpolate(to);
        for (int k = 0; k < 3; ++k) {
            if (PositiveFinite(jointVel[6 + k])) {
                ms = std::max(ms, std::fabs(static_cast<double>(e1[k]) - e0[k]) * 1000.0 / jointVel[6 + k]);
            }
        }
        return ms;
    };
    splineDuration = BuildTimeTable(posCurve, velIn, velOut, leastMs, splineLength);
    return static_cast<float>(splineDuration);
}

int PathElementSpline::GetPosition(float tMs, DataTypes::RobotState& out)
{
    const float u = LookUpParameter(tMs);
    const DataTypes::VectorN p = posCurve.Interpolate(u);
    DataTypes::Vector3 x, y, z;
    FrameAt(u, x, y, z);
    out.pose = DataTypes::Matrix44(x, y, z, DataTypes::Vector3(p[0], p[1], p[2]));
    out.pose.MatrixToABC(&out.angleA, &out.angleB, &out.angleC);
    const DataTypes::VectorN e = extCurve.Interpolate(u);
    // Only set-points 6 to 8 are written; those of joints 0 to 5 keep what the caller had in out.
    for (int k = 0; k < 3; ++k) {
        out.jointSetpoints[6 + k] = e[k];
    }
    if (static_cast<double>(tMs) < splineDuration - lastCycleMs) {
        UpdateCycleEstimate(tMs);
        return -1;
    }
    return 0;
}

std::string PathElementSpline::ToString()
{
    return "PathElementSpline from " + posPoints[0].ToString() + " to " + posPoints[3].ToString();
}

} // namespace Programs
