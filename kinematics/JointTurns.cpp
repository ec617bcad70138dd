#include "kinematics/JointTurns.h"

#include <cmath>

double JointTurns::WrapHalfTurn(double deg)
{
    const double r = std::remainder(deg, 360.0);  // [-180, 180]
    return r <= -180.0 ? r + 360.0 : r;
}

float JointTurns::IntoJointRange(double deg, float lo, float hi, float current)
{
    // deg itself first, so that it wins a tie.
    static const double turns[5] = {0.0, -360.0, 360.0, -720.0, 720.0};
    const bool unlimited = std::fabs(lo) <= 0.001f && std::fabs(hi) <= 0.001f;
    double best = deg;
    bool found = false;
    for (double turn : turns) {
        const double v = deg + turn;
        if (!unlimited && (v < lo || v > hi)) {
            continue;
        }
        if (!found || std::fabs(v - current) < std::fabs(best - current)) {
            best = v;
            found = true;
        }
    }
    return static_cast<float>(best);
}
