// Shared steps of the path element tests: limits, the generator's calling order, and sampling an element.
#pragma once

#include <cmath>
#include <vector>

#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "motion/PathElement.h"

namespace ElementKit {

struct Limits {
    float jointVel[9] = {90, 90, 90, 90, 90, 90, 60, 60, 60};
    float jointAcc[9] = {180, 180, 180, 180, 180, 180, 120, 120, 120};
    float jointAccInc[9] = {600, 600, 600, 600, 600, 600, 400, 400, 400};
    float cartVel = 250, cartAcc = 1000, cartAccInc = 3000;
    float oriVel = 100, oriAcc = 1000, oriAccInc = 3000;

    void Give(Programs::PathElement& e)
    {
        e.SetMotionParameter(jointVel, jointAcc, jointAccInc, cartVel, cartAcc, cartAccInc, oriVel, oriAcc, oriAccInc);
        e.SetDebugFlag(false);
    }
};

struct Sample {
    double tMs;
    DataTypes::RobotState state;
};

// The element at 0, 1, 2, ... ms and exactly at its duration, as a control cycle of 1 ms would ask.
inline std::vector<Sample> SampleElement(Programs::PathElement& e, DataTypes::RobotState state)
{
    std::vector<Sample> out;
    const double d = e.GetDuration();
    for (double t = 0; t < d; t += 1.0) {
        e.GetPosition(static_cast<float>(t), state);
        out.push_back({t, state});
    }
    e.GetPosition(static_cast<float>(d), state);
    out.push_back({d, state});
    return out;
}

// Rotation angle in degrees from the orientation of a to that of b, from the skew part of a^T b so that
// small angles keep their precision.
inline double TurnDeg(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b)
{
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            r[i][j] = 0;
            for (int k = 0; k < 3; ++k)
                r[i][j] += double(a(k, i)) * b(k, j);
        }
    const double wx = r[2][1] - r[1][2], wy = r[0][2] - r[2][0], wz = r[1][0] - r[0][1];
    const double s = std::sqrt(wx * wx + wy * wy + wz * wz) / 2.0;
    const double c = (r[0][0] + r[1][1] + r[2][2] - 1.0) / 2.0;
    return std::atan2(s, c) * 180.0 / M_PI;
}

inline double Distance(const DataTypes::RobotState& a, const DataTypes::RobotState& b)
{
    return (a.pose.GetTranslation() - b.pose.GetTranslation()).Length();
}

// Highest speed and acceleration of a quantity over windows of w ms; value(a, b) is the change from a to b.
template <class F>
void Peaks(const std::vector<Sample>& s, F change, double w, double& maxVel, double& maxAcc)
{
    maxVel = 0;
    maxAcc = 0;
    const int step = static_cast<int>(w);
    std::vector<double> v;
    for (std::size_t i = 0; i + step < s.size(); i += 1) {
        const double dt = s[i + step].tMs - s[i].tMs;
        if (dt <= 0)
            continue;
        v.push_back(change(s[i].state, s[i + step].state) * 1000.0 / dt);
        maxVel = std::max(maxVel, std::fabs(v.back()));
    }
    for (std::size_t i = 0; i + step < v.size(); ++i) {
        maxAcc = std::max(maxAcc, std::fabs(v[i + step] - v[i]) * 1000.0 / w);
    }
}

} // namespace ElementKit
