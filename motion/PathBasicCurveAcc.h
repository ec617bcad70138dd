// Jerk-limited S-curve from standstill to a velocity (or, mirrored, from a velocity to standstill).
#pragma once

#include <string>

namespace Programs {

class PathBasicCurveAcc {
public:
    // Held by value inside PathBasicCurve; never deleted through a pointer.
    virtual std::string ToString();

    // Plans the three phases within maxLength and returns the duration in ms. Throws
    // std::invalid_argument, leaving the part unchanged, for an accInc of 0 and for a velocity,
    // acceleration or accInc that is not a positive finite number or a maxLength that is negative
    // or not finite.
    float PrepareAcceleration();
    void ComputeAccValues();
    float GetValue(float tMs) const;
    float GetDurationInMs() const { return duration; }

    bool debug = false;
    bool mirror = false;
    float vel = 0.5f;
    float acc = 100.0f;
    float accInc = 300.0f;
    float maxLength = 0.0f;
    float lengthReached = 0.0f;
    float velocityReached = 0.0f;
    float accReached = 0.0f;
    float duration = 0.0f;
    float t1End = 0.0f;
    float t2End = 0.0f;
    float t3End = 0.0f;
    float durPhase1 = 0.0f;
    float durPhase2 = 0.0f;
    float vel1 = 0.0f;
    float vel2 = 0.0f;
    float vel3 = 0.0f;
    float dv2 = 0.0f;
    float pos1 = 0.0f;
    float pos2 = 0.0f;
    float pos3 = 0.0f;
};

} // namespace Programs
