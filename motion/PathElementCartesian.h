// What the line and the arc element share: one profile each for the path, the orientation angle and
// the three external joints, all following the dominant one.
#pragma once

#include <string>

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "motion/PathBasicCurve.h"
#include "motion/PathElement.h"

namespace Programs {

class PathElementCartesian : public PathElement {
public:
    static constexpr int curveCount = 5;

    void Init(const DataTypes::RobotState& target, float vel, float velStart, float velEnd, float accFactor, float f5,
              float f6) override;
    void InitSpline(const DataTypes::RobotState&, const DataTypes::RobotState&, const DataTypes::RobotState&, float,
                    float, float, float, float, float) override
    {
    }
    // Prepares the five curves and returns the path curve's duration.
    float PrepareAcceleration() override;
    // Path velocity (mm/s) the element holds at full speed, whichever curve times it; a blend takes
    // it as its entry or exit speed along its own position curve.
    float GetVel() override;
    float GetDuration() override;
    virtual void SetMotionParameter(float*, float*, float*) {}

    DataTypes::RobotState target;
    DataTypes::RobotState start;
    PathBasicCurve curves[curveCount];
    float lengths[curveCount] = {};
    float durations[curveCount] = {};
    DataTypes::Vector3 rotAxis;
    float rotAngle = 0.0f;
    float targetExt[3] = {};
    float startExt[3] = {};
    float extSign[3] = {};
    int dominant = 0;

protected:
    PathElementCartesian(const std::string& name, int commandIndex, int nextCommandIndex);

    // Steps shared by both PrepareGeometry forms. The first takes the start, the orientation, the
    // external joints and picks the dominant curve; pathLength and pathMs are the path's own.
    void MeasureComponents(const DataTypes::RobotState& given, float pathLength, const char* kind);
    // Cuts both ends to at most a third of the path; returns the fractions cut at start and end.
    void LimitCuts(float& distStart, float& distEnd, float& fs, float& fe) const;
    // Orientation and external joints of both shortened ends, members, curve lengths.
    void ShortenEnds(DataTypes::RobotState& given, DataTypes::RobotState& end, const DataTypes::Vector3& newStart,
                     const DataTypes::Vector3& newEnd, float fs, float fe, float distStart, float distEnd,
                     const char* kind);
    // Progress 0..1 of the dominant curve at tMs; false when the dominant curve has no length.
    bool Progress(float tMs, float& f);
    // Orientation at progress f and the external joints, with position as translation.
    void WriteState(float f, const DataTypes::Vector3& position, DataTypes::RobotState& out) const;
    int Finish(float tMs);
    void LogPrepared(const char* kind);
};

} // namespace Programs
