/*
 * Fits a circle to three points, then gives positions and tangents on it by angle from the first
 * point. Both constructors run CalculateCircle first, since the queries need its centre, radius
 * and frame; they differ in whether the arc angle is measured from the points or given in degrees.
 * A negative arc angle reverses the tangent but leaves positions alone.
 */
#include "programs/CircleParameters.h"

#include <cmath>
#include <stdexcept>

namespace {

constexpr double kPi = 3.14159265358979323846;

} // namespace

CircleParameters::CircleParameters(const DataTypes::Vector3& a, const DataTypes::Vector3& b,
                                   const DataTypes::Vector3& c)
    : p1(a), p2(b), p3(c)
{
    CalculateCircle(p1, p2, p3);
    DataTypes::Vector3 toStart = p1 - centre;
    DataTypes::Vector3 toEnd = p3 - centre;
    // Angle wants unit vectors; it clamps rather than normalises.
    toStart.Normalize();
    toEnd.Normalize();
    arcAngle = DataTypes::Vector3::Angle(toStart, toEnd);
    // An end on the far side of the start from the helper: the arc through the helper is the long way.
    DataTypes::Vector3 negativeQuarter = CalculatePosition(-kPi / 2.0);
    DataTypes::Vector3 positiveQuarter = CalculatePosition(kPi / 2.0);
    // Angle yields at most half a turn, so the side decides. With centre 0, p1 (1,0,0), p2 (0,1,0)
    // and p3 (0,-1,0), the measured angle is 90 degrees, p3 lies on the negative quarter, and the
    // arc becomes 360 - 90 = 270 degrees.
    if ((p3 - negativeQuarter).Length() < (p3 - positiveQuarter).Length()) {
        arcAngle = 2.0 * kPi - arcAngle;
    }
}

CircleParameters::CircleParameters(const DataTypes::Vector3& a, const DataTypes::Vector3& b,
                                   const DataTypes::Vector3& c, double angleDeg)
    : p1(a), p2(b), p3(c)
{
    CalculateCircle(p1, p2, p3);
    arcAngle = angleDeg * kPi / 180.0;
    // The negated test also refuses a NaN angle.
    if (!(std::fabs(arcAngle) >= 0.001)) {
        throw std::runtime_error("CommandCircular: Invalid definition of circle, target angle is 0");
    }
}

void CircleParameters::CalculateCircle(const DataTypes::Vector3& a, const DataTypes::Vector3& b,
                                       const DataTypes::Vector3& c)
{
    DataTypes::Vector3 m12 = (a + b) / 2.0f;
    DataTypes::Vector3 m23 = (b + c) / 2.0f;
    // The length of n is twice the triangle's area and must reach 0.1. Perpendicular sides of 0.3
    // and 0.3 give 0.09 and are refused; coinciding points give 0.
    DataTypes::Vector3 n = DataTypes::Vector3::Cross(c - a, b - a);
    // The negated test also refuses points with non-finite coordinates.
    if (!(DataTypes::Vector3::Dot(n, n) >= 0.01f)) {
        throw std::runtime_error("CommandCircular: Invalid definition of circle, points are in line");
    }
    normal = n.Normalized();
    // In-plane directions of the perpendicular bisectors of p1p2 and p2p3.
    DataTypes::Vector3 d1 = DataTypes::Vector3::Cross(normal, b - a);
    DataTypes::Vector3 d2 = DataTypes::Vector3::Cross(normal, b - c);
    // The centre is m12 + s * d1 and also lies on the line through m23 along d2; only s, the first
    // unknown, is used.
    DataTypes::Matrix44 equations(d1, d2, m23 - m12, DataTypes::Vector3());
    DataTypes::Vector3 solution = equations.SolveLinear2();
    centre = m12 + d1 * solution.x;
    DataTypes::Vector3 u = a - centre;
    radius = u.Length();
    u.Normalize();
    frame = DataTypes::Matrix44(DataTypes::Vector3::Cross(u, normal), u, normal, centre);
}

DataTypes::Vector3 CircleParameters::CalculatePosition(double angle) const
{
    DataTypes::Vector3 local(static_cast<float>(radius * std::sin(angle)), static_cast<float>(radius * std::cos(angle)),
                             0.0f);
    return frame * local;
}

DataTypes::Vector3 CircleParameters::CalculateDirection(double angle) const
{
    DataTypes::Matrix44 rotation = frame;
    // A tangent is a direction, so the centre must not be added to it.
    rotation.SetTranslation(0.0f, 0.0f, 0.0f);
    // Derivative of the (sin, cos) used for positions.
    DataTypes::Vector3 direction =
        rotation * DataTypes::Vector3(static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle)), 0.0f);
    direction.Normalize();
    return arcAngle < 0.0 ? -direction : direction;
}
