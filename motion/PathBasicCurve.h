// Velocity profile of one scalar distance: acceleration, constant and deceleration parts chosen by the
// start and end velocities.
#pragma once

#include <string>

#include "motion/PathBasicCurveAcc.h"
#include "motion/PathBasicCurveConst.h"

namespace Programs {

class PathBasicCurve {
public:
    PathBasicCurve();
    // Held by value inside the path elements; never deleted through a pointer.
    virtual std::string ToString();

    // Set vel, velStart, velEnd, acc, accInc and length first. velStart and velEnd must each be 0
    // or vel (std::runtime_error "PathBasicCurve: not planned motion type!"); a length that is
    // negative or not finite throws std::invalid_argument; the parts throw for unusable limits.
    void PrepareAcceleration();
    float GetValue(float tMs);
    float GetDurationInMs() const;
    void SetDebugFlag(bool flag);

    bool debug = false;
    float vel = 0.5f;
    float velStart = 0.0f;
    float velEnd = 0.0f;
    float velReached = 0.0f;
    float acc = 100.0f;
    float accInc = 300.0f;
    float length = 0.0f;
    PathBasicCurveAcc accPhase;
    PathBasicCurveConst constPhase;
    PathBasicCurveAcc decPhase;
};

} // namespace Programs
