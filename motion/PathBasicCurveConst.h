// Constant-velocity stretch of a velocity profile: covers a length at one velocity.
#pragma once

#include <string>

namespace Programs {

class PathBasicCurveConst {
public:
    // Held by value inside PathBasicCurve; never deleted through a pointer.
    virtual std::string ToString();

    // duration := length / vel in ms. A length of 0 takes no time; a positive length at a velocity
    // that is not a positive finite number throws std::invalid_argument (it would never arrive).
    void PrepareAcceleration();
    float GetValue(float tMs) const;
    float GetDurationInMs() const { return duration; }

    bool debug = false;
    float vel = 0.5f;
    float length = 0.0f;
    float duration = 0.0f;
};

} // namespace Programs
