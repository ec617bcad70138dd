// One segment of a path planned by the linear path generator: line, arc, joint move or blend.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"

namespace DataTypes {
class BezierCasteljau;
}

namespace Programs {

class PathBasicCurve;

// Calling order: constructor, SetMotionParameter, SetDebugFlag, Init or InitSpline, PrepareGeometry,
// PrepareAcceleration (a spline again when velIn or velOut changed), GetVel and GetDuration on the
// path thread; then GetPosition once per control cycle on the control thread. GetPosition returns
// -1 while the element goes on and 0 when the next cycle would pass its end (or when it has
// nothing to move); at and after its duration it hands out the element's end state exactly.
class PathElement {
public:
    struct TableElem {
        float param;
        float length;
        float timeMs;
    };

    static constexpr int jointCount = DataTypes::RobotState::jointCount;

    PathElement(const std::string& name, int commandIndex, int nextCommandIndex);
    virtual ~PathElement();
    PathElement(const PathElement&) = delete;
    PathElement& operator=(const PathElement&) = delete;

    virtual void Init(const DataTypes::RobotState& target, float vel, float velStart, float velEnd, float accFactor,
                      float f5, float f6) = 0;
    virtual void InitSpline(const DataTypes::RobotState& a, const DataTypes::RobotState& b,
                            const DataTypes::RobotState& c, float vel, float velIn, float velOut, float f4, float f5,
                            float f6) = 0;
    virtual float PrepareAcceleration() = 0;
    virtual int GetPosition(float tMs, DataTypes::RobotState& out) = 0;
    virtual float GetVel() = 0;
    virtual float GetDuration() = 0;
    virtual std::string ToString() = 0;
    virtual void SetDebugFlag(bool flag) { debug = flag; }
    virtual void PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                                 DataTypes::RobotState& end) = 0;

    void SetMotionParameter(float* jointVel, float* jointAcc, float* jointAccInc, float cartVel, float cartAcc,
                            float cartAccInc, float oriVel, float oriAcc, float oriAccInc);
    static float signumLocal(float x);

    bool debug = false;
    std::string name;
    int commandIndex;
    int nextCommandIndex;
    float vel = 100.0f;
    float velIn = 0.0f;
    float velOut = 0.0f;
    float jointVel[jointCount] = {};
    float jointAcc[jointCount] = {};
    float jointAccInc[jointCount] = {};
    float cartVel = 100.0f;
    float cartAcc = 1000.0f;
    float cartAccInc = 3000.0f;
    float oriVel = 100.0f;
    float oriAcc = 1000.0f;
    float oriAccInc = 3000.0f;
    float lastCycleMs = 0.0f;
    float lastCallMs = -1.0f;
    float lastJointPos[jointCount] = {};
    DataTypes::Vector3 startDir;
    DataTypes::Vector3 endDir;
    std::vector<TableElem> lookUpTable;
    int tableCursor = 0;

protected:
    // Learns the control cycle from consecutive calls; done on every call that returns -1.
    void UpdateCycleEstimate(float tMs);
    // Duration estimate at constant velocity, ms: 0 for no distance; a distance at a velocity that
    // is not a positive finite number can never be covered and counts as the longest possible, so
    // that its curve dominates and its profile refuses the plan.
    static float EstimateMs(float length, float velocity);
    // The other components follow the dominant curve in proportion to their lengths, so a follower
    // runs at (its length / dominant length) times the dominant's velocity, acceleration and jerk.
    // Lowers the dominant's limits (keeping a start or end at full velocity at full velocity) until
    // every follower stays within its own; the dominant's time stretches accordingly.
    static void KeepFollowersWithinLimits(PathBasicCurve* curves, int count, int dominant);

    // Speed at curve parameter u, changing linearly from vIn to vOut; 0 where it is not a
    // positive finite number.
    static float GetVelOnSpline(float u, double vIn, double vOut);
    // Fills lookUpTable with rows 5 ms apart along curve at GetVelOnSpline's speed; a row lasts longer
    // where leastMs(from, to) asks for more time to pass from parameter from to parameter to (a
    // component that would otherwise outrun its own limit). Stores the distance in length and
    // returns the duration in ms.
    double BuildTimeTable(const DataTypes::BezierCasteljau& curve, double vIn, double vOut,
                          const std::function<double(float from, float to)>& leastMs, double& length);
    // Curve parameter at tMs from the table, never outside 0..1 (so the curve is not extrapolated
    // past its end point).
    float LookUpParameter(float tMs);
};

} // namespace Programs
