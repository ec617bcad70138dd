/*
 * Times a constant-velocity stretch and reads positions off it. PrepareAcceleration has to run
 * again after vel or length changes, because GetValue compares the time with the stored duration.
 */
#include "motion/PathBasicCurveConst.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace Programs {

std::string PathBasicCurveConst::ToString()
{
    std::ostringstream text;
    text.precision(2);
    text << "From 0 to " << length << " with " << vel << " units/s in " << duration << " ms";
    return text.str();
}

void PathBasicCurveConst::PrepareAcceleration()
{
    if (length == 0.0f) {
        duration = 0.0f;
        return;
    }
    if (!(vel > 0.0f) || !std::isfinite(vel) || !std::isfinite(length)) {
        throw std::invalid_argument("PathBasicCurveConst: vel must be a positive finite number!");
    }
    duration = (length / vel) * 1000.0f;
}

float PathBasicCurveConst::GetValue(float tMs) const
{
    // Tested before the start case, so a stretch of duration 0 gives its length even at time 0,
    // and the end is length itself rather than a rounded product.
    if (tMs >= duration) {
        return length;
    }
    if (tMs <= 0.0f) {
        return 0.0f;
    }
    return (tMs * vel) / 1000.0f;
}

} // namespace Programs
