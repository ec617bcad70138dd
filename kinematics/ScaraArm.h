// Geometry shared by the SCARA types: elementary link transforms, the two-link planar solution, joint angle windows.
#pragma once

#include "foundation/Matrix44.h"

// Stateless helpers; every SCARA type keeps its own lengths and branch flag.
class ScaraArm {
public:
    // Degree factor of the inverse's angles: the single-precision 57.29578, widened to double.
    static constexpr double radToDegWide = static_cast<double>(57.29578f);
    // Fixed margin below full extension that the wrist point must stay inside.
    static constexpr double reachMargin = 5.0;

    // [Rz(deg) | t] and [Ry(deg) | t], with the angle converted as Matrix44::SetRotationDeg does.
    static DataTypes::Matrix44 RotZ(double deg, float tx = 0.0f, float ty = 0.0f, float tz = 0.0f);
    static DataTypes::Matrix44 RotY(double deg, float tx = 0.0f, float ty = 0.0f, float tz = 0.0f);

    // Two horizontal links (lengths radius1, radius2, first axis at (distx1, 0)) to the point (wx, wy):
    // first link angle and elbow angle in degrees, on the branch elbowNegative selects. False when
    // the point is beyond radius1 + radius2 - reachMargin, too close to the first axis, or not a number.
    static bool SolveTwoLinks(double wx, double wy, double distx1, double radius1, double radius2,
                              bool elbowNegative, double* first, double* elbow);

    // The tool joint's window: 360 is taken off a value of 180 or more; values below -180 stay.
    static double WrapTool(double deg);
};
