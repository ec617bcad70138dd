#include "kinematics/ScaraArm.h"

#include <cmath>

using DataTypes::Matrix44;

namespace {
constexpr double kDegToRad = 3.141592 / 180.0;
}

Matrix44 ScaraArm::RotZ(double deg, float tx, float ty, float tz)
{
    const double rad = deg * kDegToRad;
    const float c = static_cast<float>(std::cos(rad));
    const float s = static_cast<float>(std::sin(rad));
    Matrix44 m;
    m(0, 0) = c;
    m(0, 1) = -s;
    m(1, 0) = s;
    m(1, 1) = c;
    m.SetTranslation(tx, ty, tz);
    return m;
}

Matrix44 ScaraArm::RotY(double deg, float tx, float ty, float tz)
{
    const double rad = deg * kDegToRad;
    const float c = static_cast<float>(std::cos(rad));
    const float s = static_cast<float>(std::sin(rad));
    Matrix44 m;
    m(0, 0) = c;
    m(0, 2) = s;
    m(2, 0) = -s;
    m(2, 2) = c;
    m.SetTranslation(tx, ty, tz);
    return m;
}

bool ScaraArm::SolveTwoLinks(double wx, double wy, double distx1, double radius1, double radius2,
                             bool elbowNegative, double* first, double* elbow)
{
    const double dx = wx - distx1;
    const double d = std::sqrt(dx * dx + wy * wy);
    if (radius1 + radius2 - reachMargin < d) {
        return false;
    }
    const double alpha = std::acos((d * d + radius1 * radius1 - radius2 * radius2) / (2.0 * d * radius1)) * radToDegWide;
    const double phi = std::atan2(wy, dx) * radToDegWide;
    const double beta =
        std::acos((radius1 * radius1 + radius2 * radius2 - d * d) / (2.0 * radius1 * radius2)) * radToDegWide - 180.0;
    // acos beyond [-1, 1] (closer to the axis than |radius1 - radius2|), d = 0 and NaN input all end here.
    if (!std::isfinite(alpha) || !std::isfinite(phi) || !std::isfinite(beta)) {
        return false;
    }
    if (elbowNegative) {
        *first = phi + alpha;
        *elbow = beta;
    } else {
        *first = phi - alpha;
        *elbow = -beta;
    }
    return true;
}

double ScaraArm::WrapTool(double deg)
{
    return deg >= 180.0 ? deg - 360.0 : deg;
}
