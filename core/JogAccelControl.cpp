/*
 * Ramps jog speeds towards their targets, for single joints and for the linear and rotational
 * Cartesian parts. Each SetTargetVel call is one cycle: it moves the stored current speeds by at
 * most rate times cycle time and returns them, so it has to run once per period with the cycle
 * time given to Init. An inactive ramp returns the finite targets unchanged and leaves its stored
 * speeds alone.
 */
#include "core/JogAccelControlCart.h"
#include "core/JogAccelControlJoint.h"

#include <cmath>

namespace {

// Moves current towards target by at most step, never past it.
double Approach(double current, double target, double step)
{
    // With a step of 0.045, going from 10.0 towards 10.03 would reach 10.045 and is cut to 10.03,
    // so the speed does not swing around its target.
    if (current < target) {
        current += step;
        return current > target ? target : current;
    }
    if (current > target) {
        current -= step;
        return current < target ? target : current;
    }
    return current;
}

// A rate that is not a finite positive number keeps the one before.
void StoreRate(double* rate, double value)
{
    if (std::isfinite(value) && value > 0.0) {
        *rate = value;
    }
}

// A target that is not finite asks for standstill.
double Finite(double target)
{
    return std::isfinite(target) ? target : 0.0;
}

} // namespace

// These rates stay in force for a joint whose value in Init is zero, negative or not finite.
JogAccelControlJoint::JogAccelControlJoint()
{
    for (int j = 0; j < jointCount; ++j) {
        acceleration[j] = 45.0;
        fastDeceleration[j] = 180.0;
    }
}

// Both arrays must hold jointCount values. The cycle time is kept in seconds, so 10 ms becomes
// 0.01.
void JogAccelControlJoint::Init(bool isActive, int cycleTimeMS, const float* acc, const float* fastDecel)
{
    active = isActive;
    cycleTime = cycleTimeMS / 1000.0;
    for (int j = 0; j < jointCount; ++j) {
        StoreRate(&acceleration[j], acc[j]);
        StoreRate(&fastDeceleration[j], fastDecel[j]);
    }
}

void JogAccelControlJoint::Reset()
{
    for (double& v : currentVelocity) {
        v = 0.0;
    }
}

void JogAccelControlJoint::SetTargetVel(const double* requested, double* out)
{
    double target[jointCount];
    for (int j = 0; j < jointCount; ++j) {
        target[j] = Finite(requested[j]);
    }
    if (!active) {
        for (int j = 0; j < jointCount; ++j) {
            out[j] = target[j];
        }
        return;
    }
    // The fast rate applies only when no joint is requested. A joint released while another still
    // jogs slows at its normal rate: at 10 ms and the default rates that is 0.45 per cycle instead
    // of 1.8.
    bool allZero = true;
    for (int j = 0; j < jointCount; ++j) {
        allZero = allZero && target[j] == 0.0;
    }
    for (int j = 0; j < jointCount; ++j) {
        const double rate = allZero ? fastDeceleration[j] : acceleration[j];
        currentVelocity[j] = Approach(currentVelocity[j], target[j], cycleTime * rate);
        out[j] = currentVelocity[j];
    }
}

void JogAccelControlCart::Init(bool isActive, int cycleTimeMS, double linAcc, double linDecel, double rotAcc,
                               double rotDecel)
{
    active = isActive;
    cycleTime = cycleTimeMS / 1000.0;
    StoreRate(&linearAcceleration, linAcc);
    StoreRate(&linearFastDeceleration, linDecel);
    StoreRate(&rotationalAcceleration, rotAcc);
    StoreRate(&rotationalFastDeceleration, rotDecel);
}

void JogAccelControlCart::Reset()
{
    currentLinear = 0.0;
    currentRotational = 0.0;
}

void JogAccelControlCart::SetTargetVel(double linearRequest, double rotationalRequest, double* linearOut,
                                       double* rotationalOut)
{
    const double linear = Finite(linearRequest);
    const double rotational = Finite(rotationalRequest);
    if (!active) {
        *linearOut = linear;
        *rotationalOut = rotational;
        return;
    }
    // Adding magnitudes keeps opposite signs, such as 5 and -5, from cancelling to a false stop.
    // Both parts must be at zero before either uses its fast rate; with the defaults at 1 ms the
    // linear step is then 0.5 instead of 0.1.
    const bool stopping = (linear < 0 ? -linear : linear) + (rotational < 0 ? -rotational : rotational) == 0.0;
    currentLinear = Approach(currentLinear, linear, cycleTime * (stopping ? linearFastDeceleration : linearAcceleration));
    currentRotational = Approach(currentRotational, rotational,
                                 cycleTime * (stopping ? rotationalFastDeceleration : rotationalAcceleration));
    *linearOut = currentLinear;
    *rotationalOut = currentRotational;
}
