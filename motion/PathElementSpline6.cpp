/*
 * Rounds the corner between two joint moves with one curve through joint space, so all joints
 * share the parameter u. InitSpline sets the control points, PrepareAcceleration derives the entry
 * and exit speeds from the two legs and builds the time table, and GetPosition turns time into u
 * and u into joint values. InitSpline must come first, since the legs are measured from its three
 * points.
 */
#include "motion/PathElementSpline6.h"

#include <algorithm>
#include <cmath>

#include "foundation/LogSingleton.h"

namespace Programs {

namespace {

DataTypes::VectorN JointsOf(const DataTypes::RobotState& s)
{
    DataTypes::VectorN v(PathElement::jointCount);
    for (int i = 0; i < PathElement::jointCount; ++i) {
        v[i] = s.jointSetpoints[i];
    }
    return v;
}

double Magnitude(const float* v, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<double>(v[i]) * v[i];
    }
    return std::sqrt(sum);
}

} // namespace

PathElementSpline6::PathElementSpline6(int command, int nextCommand)
    : PathElementBlend(command, nextCommand),
      startJoints(PathElement::jointCount),
      cornerJoints(PathElement::jointCount),
      endJoints(PathElement::jointCount)
{
}

void PathElementSpline6::InitSpline(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                                    const DataTypes::RobotState& c, float v, float vIn, float vOut, float, float,
                                    float)
{
    startJoints = JointsOf(a);
    cornerJoints = JointsOf(b);
    endJoints = JointsOf(c);
    // The order matters: the curve starts at the first point and ends at the last, while the
    // corner only pulls it. For a joint at 0, 10 and 10 the value at u 0.5 is 7.5.
    jointCurve.AddStartPoint(startJoints);
    jointCurve.AddStartPoint(cornerJoints);
    jointCurve.AddStartPoint(endJoints);
    vel = v;
    velIn = vIn;
    velOut = vOut;
}

float PathElementSpline6::PrepareAcceleration()
{
    lastCycleMs = 0.0f;
    lastCallMs = 0.0f;
    float dIn[PathElement::jointCount];
    float dOut[PathElement::jointCount];
    int refIn = 0;
    int refOut = 0;
    for (int i = 0; i < PathElement::jointCount; ++i) {
        dIn[i] = cornerJoints[i] - startJoints[i];
        dOut[i] = endJoints[i] - cornerJoints[i];
        velStartJoints[i] = jointVel[i] * velIn * signumLocal(dIn[i]);
        velEndJoints[i] = jointVel[i] * velOut * signumLocal(dOut[i]);
        // Finds the joint that travels furthest on each leg; the scaling needs it, so it waits for
        // a second loop.
        if (std::fabs(dIn[i]) > std::fabs(dIn[refIn])) {
            refIn = i;
        }
        if (std::fabs(dOut[i]) > std::fabs(dOut[refOut])) {
            refOut = i;
        }
    }
    for (int i = 0; i < PathElement::jointCount; ++i) {
        // Scales each joint by its share of the longest travel, and skips a leg without movement
        // to avoid dividing by zero. With limits of 100, velIn 0.5 and travels of 20 and -5, the
        // entry velocities become 50 and -12.5.
        if (std::fabs(dIn[refIn]) > 0.0f) {
            velStartJoints[i] *= std::fabs(dIn[i] / dIn[refIn]);
        }
        if (std::fabs(dOut[refOut]) > 0.0f) {
            velEndJoints[i] *= std::fabs(dOut[i] / dOut[refOut]);
        }
    }
    // The time table takes one speed along the curve, so the joint velocities are combined into
    // their magnitude: 50 and -12.5 give about 51.5.
    speedIn = Magnitude(velStartJoints, PathElement::jointCount);
    speedOut = Magnitude(velEndJoints, PathElement::jointCount);

    auto leastMs = [this](float from, float to) {
        const DataTypes::VectorN j0 = jointCurve.Interpolate(from);
        const DataTypes::VectorN j1 = jointCurve.Interpolate(to);
        double ms = 0.0;
        for (int i = 0; i < PathElement::jointCount; ++i) {
            if (jointVel[i] > 0.0f && std::isfinite(jointVel[i])) {
                // The slowest joint decides the least time of a row: 9 units at a limit of 90 need
                // 100 ms.
                ms = std::max(ms, std::fabs(static_cast<double>(j1[i]) - j0[i]) * 1000.0 / jointVel[i]);
            }
        }
        return ms;
    };
    splineDuration = BuildTimeTable(jointCurve, speedIn, speedOut, leastMs, splineLength);

    if (debug) {
        LogSingleton& log = LogSingleton::instance();
        log.add(" ");
        log.addFormat("Spline Start %s  --  Mid %s  --  End %s", startJoints.ToString().c_str(),
                      cornerJoints.ToString().c_str(), endJoints.ToString().c_str());
        log.addFormat("Spline veloc %.2f  --  Mid %.2f  --  End %.2f", velIn, vel, velOut);
        log.addFormat("Spline velIn %.2f  --  velOut %.2f", speedIn, speedOut);
        log.addFormat("Spline length %.2f  --  Duration %.2f", splineLength, splineDuration);
        log.add(" ");
    }
    return static_cast<float>(splineDuration);
}

int PathElementSpline6::GetPosition(float tMs, DataTypes::RobotState& out)
{
    const float u = LookUpParameter(tMs);
    float joints[PathElement::jointCount];
    jointCurve.Interpolate(u, joints);
    for (int i = 0; i < PathElement::jointCount; ++i) {
        out.jointSetpoints[i] = joints[i];
    }
    // Compares with the cycle length known from earlier calls, before the estimate is updated.
    // lastJointPos is stored only while the blend goes on, so the final call leaves it unchanged.
    if (tMs < splineDuration - lastCycleMs) {
        for (int i = 0; i < PathElement::jointCount; ++i) {
            lastJointPos[i] = joints[i];
        }
        UpdateCycleEstimate(tMs);
        return -1;
    }
    return 0;
}

std::string PathElementSpline6::ToString()
{
    return "PathElementSpline6 from " + startJoints.ToString() + " to " + endJoints.ToString();
}

} // namespace Programs
