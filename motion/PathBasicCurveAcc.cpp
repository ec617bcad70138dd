/*
 * Plans a ramp from standstill in three phases: acceleration grows at the rate accInc, stays
 * constant, then falls back to zero. PrepareAcceleration first plans for the wanted velocity and
 * then shortens the phases if the ramp would exceed maxLength, in which case the velocity reached
 * is lower. ComputeAccValues turns the phase durations into the velocities and positions at the
 * phase ends, and GetValue continues from these, so it needs a prepared ramp. Phase durations are
 * in seconds, but the end times, duration and tMs are in milliseconds.
 */
#include "motion/PathBasicCurveAcc.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "foundation/LogSingleton.h"

namespace Programs {

namespace {

// NaN fails the first comparison, so it is rejected together with zero, negative and infinite
// values.
bool PositiveFinite(float v)
{
    return v > 0.0f && std::isfinite(v);
}

} // namespace

std::string PathBasicCurveAcc::ToString()
{
    std::ostringstream text;
    text.precision(2);
    text << "From 0 to " << lengthReached << " with " << velocityReached << " units/s in " << duration << " ms";
    return text.str();
}

float PathBasicCurveAcc::PrepareAcceleration()
{
    LogSingleton& log = LogSingleton::instance();
    const float J = accInc;
    const float a = acc;
    const float L = maxLength;
    if (debug) {
        log.addFormat("PathBasicCurveAcc - PrepareAcceleration: from 0.0 to %.2f in max %.2f units. acc=%.2f, accInc=%.2f",
                      vel, L, a, J);
    }
    if (J == 0.0f) {
        throw std::invalid_argument("PathBasicCurveAcc: accInc must not be 0!");
    }
    // Any of these would turn the phase lengths into infinities or NaN further down.
    if (!PositiveFinite(J)) {
        throw std::invalid_argument("PathBasicCurveAcc: accInc must be a positive finite number!");
    }
    if (!PositiveFinite(a)) {
        throw std::invalid_argument("PathBasicCurveAcc: acc must be a positive finite number!");
    }
    if (!PositiveFinite(vel)) {
        throw std::invalid_argument("PathBasicCurveAcc: vel must be a positive finite number!");
    }
    // Zero is allowed: the jerk length then exceeds it, and the ramp shrinks to no duration and no
    // length.
    if (!(L >= 0.0f) || !std::isfinite(L)) {
        throw std::invalid_argument("PathBasicCurveAcc: maxLength must be a finite number not below 0!");
    }

    velocityReached = vel;
    accReached = a;
    // Time needed to build up full acceleration; vel1 is the speed gained meanwhile. The closing
    // phase gains the same amount, so full acceleration is reached only if vel is at least twice
    // vel1.
    durPhase1 = a / J;
    vel1 = 0.5f * J * durPhase1 * durPhase1;

    if (vel < 2.0f * vel1) {
        if (debug) {
            log.addFormat("*********** Test1: 2.0f * v0 %.2f > velSetPoint %.2f ****************", 2.0f * vel1, vel);
        }
        // The peak acceleration drops so that the two jerk phases alone give vel. With vel 0.5,
        // acc 100 and accInc 300, durPhase1 becomes about 0.041 s and accReached about 12.2.
        durPhase1 = std::sqrt(vel / J);
        accReached = durPhase1 * J;
        vel1 = vel / 2.0f;
        if (debug) {
            log.addFormat("*********** Results: new acc %.2f, original acc %.2f", accReached, a);
        }
    }

    // The speed still missing is gained at constant acceleration. After the branch above it is 0,
    // since vel1 was set to half of vel, and phase 2 vanishes.
    dv2 = velocityReached - 2.0f * vel1;
    durPhase2 = dv2 / accReached;
    ComputeAccValues();

    // Distance covered by the two jerk phases with nothing between them. If even that is too long,
    // phase 2 is dropped and J * T^3 = L is solved for T: with accInc 300 and maxLength 2.4, T is
    // 0.2 s, accReached 60 and the final velocity 12.
    const float jerkLength = J * durPhase1 * durPhase1 * durPhase1;
    if (jerkLength > L) {
        const float before = durPhase1;
        durPhase1 = static_cast<float>(std::pow(static_cast<double>(L) / J, 1.0 / 3.0));
        durPhase2 = 0.0f;
        accReached = J * durPhase1;
        ComputeAccValues();
        if (debug) {
            log.addFormat("*********** Test2: tmpP2Inc %.2f > maxLength %.2f ****************", jerkLength, L);
            log.addFormat("Limiting duration0 from %.2f to %.2f", before, durPhase1);
            log.addFormat("*********** Results: new length %.2f in %.2f ms", J * durPhase1 * durPhase1 * durPhase1,
                          2.0f * durPhase1 * 1000.0f);
        }
    } else if (pos3 > L) {
        if (debug) {
            log.addFormat("*********** Test3: p2 %.2f > maxLength %.2f ****************", pos3, L);
        }
        // Solves vel1 * T2 + a * T2^2 / 2 = L - J * T1^3 for the phase 2 duration. This omits the
        // distance a * T2 * T1 that the last phase gains from the higher speed, so the root is an
        // upper estimate which the loop lowers.
        double d = static_cast<double>(vel1) * vel1 +
                   2.0 * a * (static_cast<double>(L) - static_cast<double>(J) * durPhase1 * durPhase1 * durPhase1);
        const float r = static_cast<float>(std::sqrt(std::max(d, 0.0)));
        durPhase2 = std::max((r - vel1) / a, (-vel1 - r) / a);
        int loops = 0;
        // Phase 2 never becomes negative. At 0 the two jerk phases alone are left, which Test 2
        // found to fit; a rounding hair above maxLength must not keep the loop running.
        do {
            // Takes off 10 ms per pass, the first included, so the ramp may end a little short of
            // maxLength. With accInc 8, acc 4, vel 10 and maxLength 5, 34 passes lower 1.186 s to
            // 0.846 s, giving about 4.97 units.
            durPhase2 = std::max(durPhase2 - 0.01f, 0.0f);
            accReached = durPhase1 * J;
            ComputeAccValues();
            ++loops;
        } while (pos3 > L && durPhase2 > 0.0f);
        if (debug) {
            log.addFormat("Iteration finished after %d loops", loops);
            log.addFormat("*********** Results: new duration phase1 %.2f, length %.2f, accReached %.2f (planned: %.2f)",
                          durPhase2, pos3, accReached, a);
        }
    }

    lengthReached = pos3;
    t1End = durPhase1 * 1000.0f;
    t2End = (durPhase1 + durPhase2) * 1000.0f;
    t3End = duration = (2.0f * durPhase1 + durPhase2) * 1000.0f;
    if (debug) {
        log.addFormat("CurveAcc: lengthReached %.2f, velocityReached %.2f duration %.2f", lengthReached, velocityReached,
                      duration);
        log.addFormat("CurveAcc Duration AccInc: %.2f  - Acc: %.2f  - AccInc: %.2f  - Complete: %.2f", durPhase1,
                      durPhase2, durPhase1, duration);
        log.add(" ");
    }
    return duration;
}

// Must run again after any change to durPhase1, durPhase2 or accReached, as it also overwrites
// velocityReached. It relies on accReached being accInc * durPhase1; otherwise the acceleration
// would not end at zero.
void PathBasicCurveAcc::ComputeAccValues()
{
    const float T1 = durPhase1;
    const float T2 = durPhase2;
    const float A = accReached;
    const float J = accInc;
    vel1 = J * T1 * T1 / 2.0f;
    vel2 = vel1 + A * T2;
    vel3 = vel2 + A * T1 - vel1;
    velocityReached = vel3;
    pos1 = J * T1 * T1 * T1 / 6.0f;
    pos2 = pos1 + vel1 * T2 + A * T2 * T2 / 2.0f;
    pos3 = pos2 + vel2 * T1 + A * T1 * T1 / 2.0f - J * T1 * T1 * T1 / 6.0f;
}

float PathBasicCurveAcc::GetValue(float tMs) const
{
    // A mirrored ramp is read from its end, and the distance is subtracted from lengthReached
    // below. For a ramp of 1 unit in 1000 ms, time 0 reads the full 1 unit and returns 0.
    float t = mirror ? duration - tMs : tMs;
    const float A = accReached;
    const float J = accInc;
    float value;
    if (t >= t3End) {
        value = lengthReached;
    } else if (t > t2End) {
        // Time since this phase began, in seconds to match the velocities; starting from pos2 and
        // vel2 keeps the curve continuous at the boundary.
        const float s = (t - t2End) / 1000.0f;
        value = pos2 + vel2 * s + A * s * s / 2.0f - J * s * s * s / 6.0f;
    } else if (t > t1End) {
        const float s = (t - t1End) / 1000.0f;
        value = pos1 + vel1 * s + A * s * s / 2.0f;
    } else {
        const float s = t / 1000.0f;
        value = J * s * s * s / 6.0f;
    }
    if (mirror) {
        value = lengthReached - value;
    }
    return value;
}

} // namespace Programs
