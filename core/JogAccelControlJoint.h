// The speed ramp of joint jog: limits how fast each joint's jog velocity may change.
#pragma once

class JogAccelControlJoint {
public:
    static constexpr int jointCount = 9;

    JogAccelControlJoint();
    virtual ~JogAccelControlJoint() = default;

    void Init(bool active, int cycleTimeMS, const float* acceleration, const float* fastDeceleration);
    void Reset();
    // One ramp step towards the 9 targets; out gets the 9 velocities of this cycle.
    void SetTargetVel(const double* target, double* out);

    bool active = false;
    double acceleration[jointCount];
    double fastDeceleration[jointCount];
    double currentVelocity[jointCount] = {};
    double cycleTime = 0.001;  // seconds
};
