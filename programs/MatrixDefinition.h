// A grid of positions spanned by three corner points A, B and C, as the matrix statements define it.
#pragma once

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"

namespace Programs {

struct MatrixDefinition {
    DataTypes::RobotState origin;  // the whole robot state of corner A
    DataTypes::Vector3 deltaPosAB; // translation of B minus that of A, mm
    DataTypes::Vector3 deltaPosAC; // translation of C minus that of A, mm
    DataTypes::Vector3 deltaAngAB; // angles A, B, C of B minus those of A, degrees
    DataTypes::Vector3 deltaAngAC; // angles of C minus those of A, degrees
    int countX = 0;                // positions along A to B
    int countY = 0;                // positions along A to C
    double stepX = 0.0;            // 1 / (countX - 1)
    double stepY = 0.0;            // 1 / (countY - 1)
};

} // namespace Programs
