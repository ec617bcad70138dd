/*
 * Moves each joint by the same fraction of its own travel, so that one joint's profile times the
 * whole set. Init stores the target and the scaled limits, PrepareGeometry turns start and target
 * into a length and a sign per joint, PrepareAcceleration chooses the joint that takes longest,
 * and GetPosition follows that joint's curve. They must run in this order, as each builds on the
 * curves and joint vectors left before it.
 */
#include "motion/PathElementJointSet.h"

#include <algorithm>
#include <cmath>

#include "foundation/LogSingleton.h"

namespace Programs {

PathElementJointSet::PathElementJointSet(int command, int nextCommand)
    : PathElement("Joint", command, nextCommand),
      startJoints(PathElement::jointCount),
      targetJoints(PathElement::jointCount),
      jointDir(PathElement::jointCount)
{
}

void PathElementJointSet::Init(const DataTypes::RobotState& target, float velFactor, float velStartFactor,
                               float velEndFactor, float accFactor, float, float)
{
    for (int i = 0; i < PathElement::jointCount; ++i) {
        targetJoints[i] = target.jointSetpoints[i];
    }
    vel = velFactor;
    velIn = velStartFactor;
    velOut = velEndFactor;
    for (int i = 0; i < PathElement::jointCount; ++i) {
        PathBasicCurve& c = curves[i];
        c.SetDebugFlag(false);
        c.vel = jointVel[i] * velFactor;
        c.velStart = jointVel[i] * velStartFactor;
        c.velEnd = jointVel[i] * velEndFactor;
        c.acc = jointAcc[i] * accFactor;
        c.accInc = jointAccInc[i];
    }
}

// Reads start and then overwrites its joints with the shortened beginning; end receives joint
// set-points only. targetJoints is shortened in place, so a second call without a new Init would
// cut it again.
void PathElementJointSet::PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                                          DataTypes::RobotState& end)
{
    LogSingleton& log = LogSingleton::instance();
    for (int i = 0; i < PathElement::jointCount; ++i) {
        startJoints[i] = start.jointSetpoints[i];
    }
    jointDir = targetJoints - startJoints;
    if (debug) {
        log.addFormat("PathElementJointSet from %s  to %s", startJoints.ToString().c_str(),
                      targetJoints.ToString().c_str());
    }
    distance = static_cast<float>(jointDir.Magnitude());
    jointDir.Normalize();

    // A cut that is negative or not a number cuts nothing.
    distStart = distStart > 0.0f ? distStart : 0.0f;
    distEnd = distEnd > 0.0f ? distEnd : 0.0f;
    // Each cut takes at most a third, so the middle third always remains: with a distance of 90
    // and two cuts of 50, both become 30 and 30 is left.
    if (distStart > distance / 3.0f) {
        if (debug) {
            log.addFormat("Limiting JointSplineCut distStart from %.2f to %.2f", distStart, distance / 3.0f);
        }
        distStart = distance / 3.0f;
    }
    if (distEnd > distance / 3.0f) {
        if (debug) {
            log.addFormat("Limiting JointSplineCut distEnd from %.2f to %.2f", distEnd, distance / 3.0f);
        }
        distEnd = distance / 3.0f;
    }
    startJoints += jointDir * distStart;
    targetJoints -= jointDir * distEnd;
    if (debug) {
        log.addFormat("PathElementJointSet Smoothing: before %.2f, after %.2f", distStart, distEnd);
        log.addFormat("PathElementJointSet from %s  to %s", startJoints.ToString().c_str(),
                      targetJoints.ToString().c_str());
    }
    for (int i = 0; i < PathElement::jointCount; ++i) {
        start.jointSetpoints[i] = startJoints[i];
        end.jointSetpoints[i] = targetJoints[i];
    }
    // Both ends have moved, so the difference is taken again, and jointDir changes from a unit
    // vector to a sign per joint. Going from 10 to -20 gives length 30 and sign -1; a standing
    // joint gets length 0, which makes its sign irrelevant.
    jointDir = targetJoints - startJoints;
    distance = static_cast<float>(jointDir.Magnitude());
    for (int i = 0; i < jointCount; ++i) {
        curves[i].length = std::fabs(jointDir[i]);
        jointDir[i] = jointDir[i] < 0.0f ? -1.0f : 1.0f;
    }
}

float PathElementJointSet::PrepareAcceleration()
{
    lastCycleMs = 0.0f;
    lastCallMs = 0.0f;
    // The dominant joint is the one whose own profile lasts longest; the others are then held
    // within their limits by slowing it where needed, which may only lengthen it further.
    float longest = 0.0f;
    dominant = 0;
    for (int i = 0; i < jointCount; ++i) {
        curves[i].PrepareAcceleration();
        const float d = std::fabs(curves[i].GetDurationInMs());
        // Strictly greater, so the lowest index wins a tie and joint 0 leads when nothing moves.
        if (d > longest) {
            longest = d;
            dominant = i;
        }
    }
    KeepFollowersWithinLimits(curves, jointCount, dominant);
    // The leading curve may just have been slowed, so its profile is rebuilt before the duration
    // is read.
    curves[dominant].PrepareAcceleration();
    duration = std::fabs(curves[dominant].GetDurationInMs());
    if (debug) {
        LogSingleton& log = LogSingleton::instance();
        log.add(" ");
        log.addFormat("Joint IPO values, duration %.1f ms", duration);
        for (int i = 0; i < jointCount; ++i) {
            log.add(curves[i].ToString());
        }
        log.add(" ");
    }
    return duration;
}

int PathElementJointSet::GetPosition(float tMs, DataTypes::RobotState& out)
{
    const PathBasicCurve& lead = curves[dominant];
    // Avoids dividing by zero below: the element reports its end and leaves out untouched.
    if (lead.length == 0.0f) {
        return 0;
    }
    // With a leading length of 90 and a curve value of 45, f is 0.5, and a joint of length 30
    // stands 15 from its start.
    float f = curves[dominant].GetValue(tMs) / lead.length;
    f = std::min(std::max(f, 0.0f), 1.0f);
    for (int i = 0; i < jointCount; ++i) {
        // At the end the target itself, so that the next element starts exactly there.
        out.jointSetpoints[i] = f >= 1.0f ? targetJoints[i] : startJoints[i] + f * jointDir[i] * curves[i].length;
    }
    // Ends one cycle early: with a duration of 1000 and a last cycle of 10, the call at 990
    // already returns 0.
    if (tMs < duration - lastCycleMs) {
        for (int i = 0; i < PathElement::jointCount; ++i) {
            lastJointPos[i] = out.jointSetpoints[i];
        }
        UpdateCycleEstimate(tMs);
        return -1;
    }
    return 0;
}

} // namespace Programs
