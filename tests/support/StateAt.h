// A robot state standing at a pose given as translation and A, B, C angles, for tests of statements and stored positions.
#pragma once

#include "foundation/RobotState.h"

namespace TestSupport {

// The state at (x, y, z) turned by the angles (a, b, c) in degrees; joints stay zero.
inline DataTypes::RobotState StateAt(float x, float y, float z, float a = 0, float b = 0, float c = 0)
{
    DataTypes::RobotState s;
    s.angleA = a;
    s.angleB = b;
    s.angleC = c;
    s.UpdateMatrixFromABC();
    s.pose.SetTranslation(x, y, z);
    return s;
}

} // namespace TestSupport
