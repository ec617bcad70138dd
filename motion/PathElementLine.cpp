/*
 * Runs the tool along a straight line by turning a progress fraction into a distance along one
 * unit vector. PrepareGeometry must come first, since it sets that vector and takes the cuts off
 * both ends; the base class does the timing and fills in the rest of the state.
 */
#include "motion/PathElementLine.h"

#include "foundation/LogSingleton.h"

namespace Programs {

PathElementLine::PathElementLine(int command, int nextCommand) : PathElementCartesian("Line", command, nextCommand) {}

void PathElementLine::PrepareGeometry(DataTypes::RobotState& given, float distStart, float distEnd,
                                      DataTypes::RobotState& end)
{
    const DataTypes::Vector3 from = given.pose.GetTranslation();
    const DataTypes::Vector3 to = target.pose.GetTranslation();
    direction = to - from;
    const float pathLength = direction.Length();
    direction.Normalize();
    MeasureComponents(given, pathLength, "Line");

    float fs = 0.0f;
    float fe = 0.0f;
    LimitCuts(distStart, distEnd, fs, fe);
    const DataTypes::Vector3 newStart = from + direction * distStart;
    const DataTypes::Vector3 newEnd = to - direction * distEnd;
    lengths[0] = lengths[0] - distStart - distEnd;

    const DataTypes::Vector3 chord = newEnd - newStart;
    // A chord of 0.0001 or less has no dependable direction, so normalising it is avoided. On a
    // line both ends share one tangent.
    startDir = chord.Length() > 0.0001f ? chord.Normalized() : DataTypes::Vector3();
    endDir = startDir;

    ShortenEnds(given, end, newStart, newEnd, fs, fe, distStart, distEnd,
                "PathElementLine");
}

float PathElementLine::PrepareAcceleration()
{
    const float d = PathElementCartesian::PrepareAcceleration();
    LogPrepared("PathElementLine");
    return d;
}

int PathElementLine::GetPosition(float tMs, DataTypes::RobotState& out)
{
    float f = 0.0f;
    if (!Progress(tMs, f)) {
        return 0;
    }
    // The cuts lie on the line itself, so direction still holds after shortening. With a length of
    // 70 and f at 0.5 the point is 35 from the start.
    const DataTypes::Vector3 position = start.pose.GetTranslation() + direction * (curves[0].length * f);
    WriteState(f, position, out);
    return Finish(tMs);
}

std::string PathElementLine::ToString()
{
    return "PathElementLine from " + start.pose.GetTranslation().ToString() + " to " +
           target.pose.GetTranslation().ToString();
}

} // namespace Programs
