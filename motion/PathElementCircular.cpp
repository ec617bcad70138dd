/*
 * Guides the tool centre point along an arc by turning distances on the path into angles on the
 * circle. PrepareGeometry cuts the ends and stores the remaining angle range; GetPosition maps the
 * common progress onto that range and passes the point to WriteState, which adds orientation and
 * external joints.
 */
#include "motion/PathElementCircular.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Programs {

PathElementCircular::PathElementCircular(int command, int nextCommand, std::shared_ptr<const CircleParameters> c)
    : PathElementCartesian("Circular", command, nextCommand), circle(std::move(c))
{
    // Tests the member, since the parameter has been moved from.
    if (!circle) {
        throw std::invalid_argument("PathElementCircular: no circle given");
    }
}

void PathElementCircular::PrepareGeometry(DataTypes::RobotState& given, float distStart, float distEnd,
                                          DataTypes::RobotState& end)
{
    const double arc = circle->arcAngle;
    const float arcLength = static_cast<float>(std::fabs(arc) * circle->radius);
    MeasureComponents(given, std::isfinite(arcLength) ? arcLength : 0.0f, "Circlie");

    float fs = 0.0f;
    float fe = 0.0f;
    LimitCuts(distStart, distEnd, fs, fe);
    // arcAngle is signed, while the length is not. Example: arc -2 with radius 50 is 100 long;
    // cuts of 10 and 20 give angles -0.2 and -1.6, leaving 70.
    startAngle = arc * fs;
    endAngle = arc * (1.0 - fe);
    const DataTypes::Vector3 newStart = circle->CalculatePosition(startAngle);
    const DataTypes::Vector3 newEnd = circle->CalculatePosition(endAngle);
    // Belongs after LimitCuts, which may reduce the cuts, and before ShortenEnds, which copies the
    // lengths into the curves.
    lengths[0] = lengths[0] - distStart - distEnd;

    startDir = circle->CalculateDirection(startAngle);
    endDir = circle->CalculateDirection(endAngle);

    ShortenEnds(given, end, newStart, newEnd, fs, fe, distStart, distEnd,
                "PathElementCircular");
}

float PathElementCircular::PrepareAcceleration()
{
    const float d = PathElementCartesian::PrepareAcceleration();
    LogPrepared("PathElementCircular");
    return d;
}

int PathElementCircular::GetPosition(float tMs, DataTypes::RobotState& out)
{
    float f = 0.0f;
    if (!Progress(tMs, f)) {
        return 0;
    }
    double a = startAngle + f * (endAngle - startAngle);
    // Keeps rounding from passing endAngle; a negative arc runs downwards, so there the larger
    // angle is the limit.
    a = circle->arcAngle > 0.0 ? std::min(a, endAngle) : std::max(a, endAngle);
    WriteState(f, circle->CalculatePosition(a), out);
    return Finish(tMs);
}

std::string PathElementCircular::ToString()
{
    return "PathElementCircular from " + start.pose.GetTranslation().ToString() + " to " +
           target.pose.GetTranslation().ToString();
}

} // namespace Programs
