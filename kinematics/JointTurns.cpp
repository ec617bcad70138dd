/*
 * Chooses among angles that differ by whole turns, so that an inverse solution lands inside a
 * joint's range and near where the joint stands. FitIntoLimits prepares each joint's range in
 * internal degrees and leaves the choice of the turn to IntoJointRange.
 */
#include "kinematics/JointTurns.h"

#include <cmath>
#include <utility>

#include "kinematics/RobotKinematic.h"

double JointTurns::WrapHalfTurn(double deg)
{
    const double r = std::remainder(deg, 360.0);  // [-180, 180]
    // 540 leaves a remainder of -180, which becomes 180, so each direction has one value; a NaN
    // fails the comparison and passes through.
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
        // With a range of 0 to 200, -170 is itself outside, and of its turns 190 is the one that
        // fits.
        if (!found || std::fabs(v - current) < std::fabs(best - current)) {
            best = v;
            found = true;
        }
    }
    return static_cast<float>(best);
}

void JointTurns::FitIntoLimits(const RobotKinematic& k, float* q, int count)
{
    // GetMinMaxValues skips a row with direction 0, which would leave its limits at 0 and make the
    // joint look unlimited.
    for (int i = 0; i < count; ++i) {
        if (k.brandTrafoJointDirections[i] == 0.0f) {
            return;
        }
    }
    float limits[9][2] = {};
    k.GetMinMaxValues(limits);
    for (int i = 0; i < count && i < RobotKinematic::maxJoints; ++i) {
        float lo = limits[i][0];
        float hi = limits[i][1];
        if (!(std::fabs(lo) <= 0.001f && std::fabs(hi) <= 0.001f)) {
            lo = limits[i][0] * k.brandTrafoJointDirections[i] + k.brandTrafoJointOffsets[i];
            hi = limits[i][1] * k.brandTrafoJointDirections[i] + k.brandTrafoJointOffsets[i];
            if (lo > hi) {
                std::swap(lo, hi);
            }
        }
        q[i] = IntoJointRange(q[i], lo, hi, k.joints[i]);
    }
}

void JointTurns::StoreBaseShoulderElbow(double base, double shoulder, double elbow, bool front, float* out)
{
    if (!front) {
        base += 180.0;
        if (base > 180.0) {
            base -= 360.0;
        }
        shoulder = -shoulder;
        elbow = -elbow;
    }
    out[0] = static_cast<float>(base);
    out[1] = static_cast<float>(WrapHalfTurn(shoulder));
    out[2] = static_cast<float>(elbow);
}
