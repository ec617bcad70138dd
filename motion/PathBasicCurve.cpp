/*
 * Splits one distance into a speed-up ramp, a stretch at constant speed and a braking ramp, and
 * then tells the position reached at a given time. PrepareAcceleration must run once the inputs
 * are set and before GetValue, because it fills the three phases that GetValue reads. The ramps
 * are planned first and the constant stretch gets the length they leave over. Braking uses the
 * same ramp class as speeding up, played backwards through its mirror flag.
 */
#include "motion/PathBasicCurve.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "foundation/LogSingleton.h"

namespace Programs {

PathBasicCurve::PathBasicCurve() = default;

std::string PathBasicCurve::ToString()
{
    std::ostringstream text;
    text.precision(2);
    text << std::fixed << "PathBasicCurve from 0 to " << length << " with " << velReached << " units/s in "
         << GetDurationInMs() << " ms";
    return text.str();
}

// Each phase logs by its own flag, so setting the debug member alone would affect only the lines
// written by this class.
void PathBasicCurve::SetDebugFlag(bool flag)
{
    debug = flag;
    accPhase.debug = flag;
    constPhase.debug = flag;
    decPhase.debug = flag;
}

void PathBasicCurve::PrepareAcceleration()
{
    LogSingleton& log = LogSingleton::instance();
    if (debug) {
        log.add(" ");
        log.add("PathBasicCurve - PrepareAcceleration");
        log.addFormat("Length %.2f", length);
        log.addFormat("Vel  %.2f VelStart %.2f VelEnd %.2f", vel, velStart, velEnd);
        log.addFormat("Acc  %.2f AccInc %.2f", acc, accInc);
        log.add(" ");
    }
    if (std::fabs(length) < 0.01f) {
        if (debug) {
            log.add("PathBasicCurve::PrepareAcceleration - Element with length < 0.01 units");
        }
        return;
    }
    // The negated comparison also catches NaN, for which every ordered comparison is false.
    if (!(length >= 0.0f) || !std::isfinite(length)) {
        throw std::invalid_argument("PathBasicCurve: length must be a finite number not below 0!");
    }

    // A few float roundings may leave the constant part a hair below 0; it then takes no time.
    auto constRest = [](float rest) { return std::max(rest, 0.0f); };

    // From rest to rest, each ramp may use at most half the length so that the two cannot overlap.
    // With length 10, vel 2, acc 4 and accInc 8, each ramp covers 1 unit and the constant part
    // gets 10 - 1 - 1 = 8.
    if (velStart == 0.0f && velEnd == 0.0f) {
        accPhase.vel = vel;
        accPhase.acc = acc;
        accPhase.accInc = accInc;
        accPhase.maxLength = length / 2.0f;
        accPhase.mirror = false;
        accPhase.PrepareAcceleration();
        // Braking starts from the speed actually reached, which is below vel when half the length
        // is too short for the full ramp.
        decPhase.vel = accPhase.velocityReached;
        decPhase.acc = acc;
        decPhase.accInc = accInc;
        decPhase.maxLength = length / 2.0f;
        decPhase.mirror = true;
        decPhase.PrepareAcceleration();
        velReached = constPhase.vel = accPhase.velocityReached;
        constPhase.length = constRest(length - accPhase.lengthReached - decPhase.lengthReached);
        constPhase.PrepareAcceleration();
    } else if (velStart == 0.0f && velEnd == vel) {
        // Only one ramp is needed when the motion leaves at full speed, so it may take the whole
        // length.
        accPhase.vel = vel;
        accPhase.acc = acc;
        accPhase.accInc = accInc;
        accPhase.maxLength = length;
        accPhase.mirror = false;
        accPhase.PrepareAcceleration();
        velReached = constPhase.vel = accPhase.velocityReached;
        constPhase.length = constRest(length - accPhase.lengthReached);
        constPhase.PrepareAcceleration();
    } else if (velStart == vel && velEnd == 0.0f) {
        decPhase.vel = vel;
        decPhase.acc = acc;
        decPhase.accInc = accInc;
        decPhase.maxLength = length;
        decPhase.mirror = true;
        decPhase.PrepareAcceleration();
        // The constant part runs before the braking ramp but takes its speed from it, so the ramp
        // has to be planned first.
        velReached = constPhase.vel = decPhase.velocityReached;
        constPhase.length = constRest(length - decPhase.lengthReached);
        constPhase.PrepareAcceleration();
    } else if (velStart == vel && velEnd == vel) {
        constPhase.vel = vel;
        constPhase.length = length;
        constPhase.PrepareAcceleration();
        velReached = vel;
    } else {
        // The comparisons are exact: velStart 0.4999 with vel 0.5 ends up here, so callers must
        // pass the very same value as vel.
        log.add("PathBasicCurve::PrepareAcceleration: Not planned element sequence!");
        throw std::runtime_error("PathBasicCurve: not planned motion type!");
    }
}

float PathBasicCurve::GetDurationInMs() const
{
    return accPhase.GetDurationInMs() + constPhase.GetDurationInMs() + decPhase.GetDurationInMs();
}

float PathBasicCurve::GetValue(float tMs)
{
    const float d1 = accPhase.GetDurationInMs();
    const float d2 = constPhase.GetDurationInMs();
    const float d3 = decPhase.GetDurationInMs();
    float pos;
    // At or after the total duration the length itself is returned, so the end point carries no
    // rounding from the summed phases.
    if (tMs >= d1 + d2 + d3) {
        pos = length;
    } else if (tMs >= d1 + d2) {
        // Each phase counts time and distance from its own start, so the earlier durations are
        // subtracted and the earlier lengths added. In the example with length 10, braking begins
        // at 1 + 8 + 0 = 9.
        pos = accPhase.lengthReached + constPhase.length + decPhase.GetValue(tMs - d1 - d2);
    } else if (tMs >= d1) {
        pos = accPhase.lengthReached + constPhase.GetValue(tMs - d1);
    } else if (tMs >= 0.0f) {
        pos = accPhase.GetValue(tMs);
    } else {
        pos = 0.0f;
    }
    if (debug) {
        LogSingleton::instance().addFormat("Curve: t=%.2f, pos=%.2f", tMs, pos);
    }
    return pos;
}

} // namespace Programs
