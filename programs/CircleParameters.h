// Geometry of a circular arc through three points: centre, radius, plane, frame and the arc's angle.
#pragma once

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"

// A value object shared as a constant between the circular statement and the path element that
// runs the arc; it is replaced, never changed, when the arc is planned anew.
class CircleParameters {
public:
    // The arc from p1 through p2 to p3. Throws std::runtime_error when the points are in line.
    CircleParameters(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3);
    // The arc from p1 over angleDeg degrees, positive towards p2. Throws std::runtime_error when the
    // points are in line or the angle is (nearly) 0.
    CircleParameters(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3,
                     double angleDeg);

    // Centre, radius, normal and frame of the circle through the three points.
    void CalculateCircle(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3);
    // The point on the circle at angle (radians) from p1, base coordinates.
    DataTypes::Vector3 CalculatePosition(double angle) const;
    // Unit tangent at angle (radians) in the sense in which the arc runs.
    DataTypes::Vector3 CalculateDirection(double angle) const;

    DataTypes::Vector3 p1;
    DataTypes::Vector3 p2;
    DataTypes::Vector3 p3;
    DataTypes::Vector3 centre;
    double radius = 0.0;
    DataTypes::Vector3 normal;   // (p3 - p1) x (p2 - p1), normalised
    // Column 0 u x normal, column 1 u, column 2 normal, translation the centre; u points to p1.
    DataTypes::Matrix44 frame;
    double arcAngle = 0.0;       // radians; positive runs from p1 towards p2
};
