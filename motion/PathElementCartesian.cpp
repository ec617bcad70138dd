/*
 * Moves the path, the orientation and three external joints together, using the component with the
 * longest estimated time as the clock. Init loads limits and target; then the geometry steps run
 * in the order MeasureComponents, LimitCuts, ShortenEnds and leave the shortened lengths in the
 * curves, which PrepareAcceleration plans. While moving, Progress turns the dominant curve's value
 * into one fraction, WriteState applies that fraction to orientation and external joints, and
 * Finish decides whether the element goes on.
 */
#include "motion/PathElementCartesian.h"

#include <algorithm>
#include <cmath>

#include "foundation/LogSingleton.h"
#include "foundation/Matrix44.h"

namespace Programs {

namespace {

// A cut that is negative or not a number cuts nothing.
float UsableCut(float d)
{
    return d > 0.0f ? d : 0.0f;
}

} // namespace

PathElementCartesian::PathElementCartesian(const std::string& kind, int command, int nextCommand)
    : PathElement(kind, command, nextCommand)
{
}

// Copies the limits into the curves, so SetMotionParameter has to come first; values set later do
// not reach them. accFactor scales acceleration and jerk but leaves the velocities alone.
void PathElementCartesian::Init(const DataTypes::RobotState& t, float v, float velStart, float velEnd, float accFactor,
                                float, float)
{
    target = t;
    for (int k = 0; k < 3; ++k) {
        targetExt[k] = t.jointSetpoints[6 + k];
    }
    auto set = [&](PathBasicCurve& c, float cv, float cs, float ce, float ca, float cai) {
        c.vel = cv;
        c.velStart = cs;
        c.velEnd = ce;
        c.acc = ca * accFactor;
        c.accInc = cai * accFactor;
    };
    set(curves[0], v, velStart, velEnd, cartAcc, cartAccInc);
    set(curves[1], oriVel, oriVel * signumLocal(velStart), oriVel * signumLocal(velEnd), oriAcc, oriAccInc);
    // External joints sit at indices 6 to 8 of the joint arrays. An entry or exit in motion starts
    // or ends them at their full velocity, one at rest at 0, because signumLocal reduces the path
    // speed to 1 or 0: velStart 80 gives jv, velStart 0 gives 0.
    for (int k = 0; k < 3; ++k) {
        const float jv = jointVel[6 + k];
        set(curves[2 + k], jv, jv * signumLocal(velStart), jv * signumLocal(velEnd), jointAcc[6 + k],
            jointAccInc[6 + k]);
    }
}

void PathElementCartesian::MeasureComponents(const DataTypes::RobotState& given, float pathLength,
                                             const char* dominantLine)
{
    start = given;
    for (int k = 0; k < 3; ++k) {
        startExt[k] = given.jointSetpoints[6 + k];
    }
    lengths[0] = pathLength;
    durations[0] = EstimateMs(lengths[0], curves[0].vel);

    rotAngle = 0.0f;
    // Rotation that leads from the start to the target orientation. Held as one axis and one
    // angle, it can be cut and interpolated by scaling the angle alone.
    const DataTypes::Matrix44 turn = DataTypes::Matrix44::inverse(start.pose) * target.pose;
    turn.GetAxisAngle(&rotAxis, &rotAngle);
    lengths[1] = rotAngle;
    durations[1] = EstimateMs(rotAngle, curves[1].vel);

    for (int k = 0; k < 3; ++k) {
        const float d = targetExt[k] - startExt[k];
        extSign[k] = signumLocal(d);
        lengths[2 + k] = std::fabs(d);
        durations[2 + k] = EstimateMs(lengths[2 + k], curves[2 + k].vel);
    }

    // The comparisons are strict, so on a tie the lower index stays dominant: 400, 650, 650 ms
    // picks curve 1. When nothing moves, dominant keeps its value and Progress reports a curve
    // without length.
    float longest = 0.0f;
    if (durations[0] > 0.0f) {
        dominant = 0;
        longest = durations[0];
    }
    for (int i = 1; i < curveCount; ++i) {
        if (durations[i] > longest) {
            longest = durations[i];
            dominant = i;
        }
    }
    if (debug) {
        LogSingleton::instance().addFormat("%s: longest is %d with %lf ms", dominantLine, dominant, static_cast<double>(longest));
    }
}

void PathElementCartesian::LimitCuts(float& distStart, float& distEnd, float& fs, float& fe) const
{
    distStart = UsableCut(distStart);
    distEnd = UsableCut(distEnd);
    // With each cut held to a third, at least a third of the path remains. Example: length 90 with
    // cuts 40 and 10 becomes cuts 30 and 10, fractions 0.333 and 0.111.
    if (lengths[0] / 3.0f < distStart) {
        if (debug) {
            LogSingleton::instance().addFormat("Limiting SplineCut distStart from %f to %f", distStart, lengths[0] / 3.0f);
        }
        distStart = lengths[0] / 3.0f;
    }
    if (lengths[0] / 3.0f < distEnd) {
        if (debug) {
            LogSingleton::instance().addFormat("Limiting SplineCut distEnd from %f to %f", distEnd, lengths[0] / 3.0f);
        }
        distEnd = lengths[0] / 3.0f;
    }
    // A path this short would make the division meaningless or divide by zero, so orientation and
    // external joints are then not shortened at all.
    if (lengths[0] > 0.001f) {
        fs = distStart / lengths[0];
        fe = distEnd / lengths[0];
    } else {
        fs = fe = 0.0f;
    }
}

void PathElementCartesian::ShortenEnds(DataTypes::RobotState& given, DataTypes::RobotState& end,
                                       const DataTypes::Vector3& newStart, const DataTypes::Vector3& newEnd, float fs,
                                       float fe, float distStart, float distEnd, const char* smoothingLine)
{
    // The start turn needs the full rotAngle, so it comes before the angle is reduced. Example:
    // angle 90 with fs 0.2 and fe 0.1 turns the start by 18 and leaves 63, and m2 continues from
    // m1 by that rest.
    DataTypes::Matrix44 m1 = start.pose;
    m1.RotateAxisAngle(rotAxis, fs * rotAngle);
    rotAngle = static_cast<float>(static_cast<double>(rotAngle) * (1.0 - fs - fe));
    lengths[1] = rotAngle;
    DataTypes::Matrix44 m2 = m1;
    m2.RotateAxisAngle(rotAxis, rotAngle);
    m1.SetTranslation(newStart);
    m2.SetTranslation(newEnd);

    DataTypes::RobotState shortenedEnd = target;
    // Written into the caller's state, which thereby becomes the shortened start.
    given.pose = m1;
    given.pose.MatrixToABC(&given.angleA, &given.angleB, &given.angleC);
    shortenedEnd.pose = m2;
    shortenedEnd.pose.MatrixToABC(&shortenedEnd.angleA, &shortenedEnd.angleB, &shortenedEnd.angleC);

    // Both ends are moved with the uncut length, so lengths is scaled last. Example: a joint going
    // from 100 to 200 with fs 0.2 and fe 0.1 now runs from 120 to 190, length 70.
    for (int k = 0; k < 3; ++k) {
        startExt[k] = startExt[k] + extSign[k] * lengths[2 + k] * fs;
        given.jointSetpoints[6 + k] = startExt[k];
        targetExt[k] = targetExt[k] - extSign[k] * lengths[2 + k] * fe;
        shortenedEnd.jointSetpoints[6 + k] = targetExt[k];
        lengths[2 + k] = lengths[2 + k] * (1.0f - fs - fe);
    }
    end = shortenedEnd;

    // From here on the members describe the shortened element. The original target is gone, so
    // planning the geometry again needs a fresh Init.
    start = given;
    target = end;
    // lengths[0] is not reduced in this method; the caller has to subtract the cuts beforehand or
    // the path curve would be planned too long.
    for (int i = 0; i < curveCount; ++i) {
        curves[i].length = lengths[i];
    }
    if (debug) {
        LogSingleton::instance().addFormat("%s Smoothing: before %lf A=%lf, after %lf A=%lf", smoothingLine,
                                           static_cast<double>(distStart),
                                           static_cast<double>(given.angleA), static_cast<double>(distEnd),
                                           static_cast<double>(end.angleA));
    }
}

float PathElementCartesian::PrepareAcceleration()
{
    // Has to precede the planning below, which would otherwise use the uncapped limits. The loop
    // then replaces the estimates in durations with planned times, which Finish relies on.
    KeepFollowersWithinLimits(curves, curveCount, dominant);
    for (int i = 0; i < curveCount; ++i) {
        curves[i].PrepareAcceleration();
        durations[i] = curves[i].GetDurationInMs();
    }
    return durations[0];
}

void PathElementCartesian::LogPrepared(const char* line)
{
    if (debug) {
        LogSingleton& log = LogSingleton::instance();
        log.add(" ");
        log.addFormat("%s from %s to %s", line, start.pose.GetTranslation().ToString().c_str(),
                      target.pose.GetTranslation().ToString().c_str());
        log.add(curves[0].ToString());
        log.add(" ");
    }
}

float PathElementCartesian::GetVel()
{
    if (dominant == 0) {
        return curves[0].velReached;
    }
    const PathBasicCurve& lead = curves[dominant];
    if (!(lead.length > 0.0f)) {
        return 0.0f;
    }
    // Path speed follows from the length ratio: a lead of length 100 reaching 40 with a path of
    // length 50 gives 20.
    return static_cast<float>(static_cast<double>(lead.velReached) * curves[0].length / lead.length);
}

float PathElementCartesian::GetDuration()
{
    return curves[dominant].GetDurationInMs();
}

bool PathElementCartesian::Progress(float tMs, float& f)
{
    if (curves[dominant].length == 0.0f) {
        return false;
    }
    // Clamping absorbs rounding in the quotient, so the fraction handed on stays within 0..1.
    f = curves[dominant].GetValue(tMs) / lengths[dominant];
    f = std::min(std::max(f, 0.0f), 1.0f);
    return true;
}

void PathElementCartesian::WriteState(float f, const DataTypes::Vector3& position, DataTypes::RobotState& out) const
{
    if (f >= 1.0f) {
        // The end state itself, not a rounding of it, so that the next element starts where this one ended.
        out.pose = target.pose;
        out.angleA = target.angleA;
        out.angleB = target.angleB;
        out.angleC = target.angleC;
        for (int k = 0; k < 3; ++k) {
            out.jointSetpoints[6 + k] = targetExt[k];
        }
        return;
    }
    // Each state is computed from the start pose and not from the previous output, so rounding
    // does not build up over the cycles.
    DataTypes::Matrix44 m = start.pose;
    m.RotateAxisAngle(rotAxis, f * rotAngle);
    m.SetTranslation(position);
    out.pose = m;
    out.pose.MatrixToABC(&out.angleA, &out.angleB, &out.angleC);
    for (int k = 0; k < 3; ++k) {
        out.jointSetpoints[6 + k] = startExt[k] + extSign[k] * curves[2 + k].length * f;
    }
}

int PathElementCartesian::Finish(float tMs)
{
    // Example: with a duration of 500 ms and a learned cycle of 10 ms, 489 ms still returns -1 and
    // 490 ms returns 0. Until a cycle is learned, lastCycleMs is 0 and the full duration counts.
    if (tMs < durations[dominant] - lastCycleMs) {
        UpdateCycleEstimate(tMs);
        return -1;
    }
    return 0;
}

} // namespace Programs
