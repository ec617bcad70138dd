// The speed ramp of Cartesian jog: limits how fast the linear and the rotational jog speed may change.
#pragma once

class JogAccelControlCart {
public:
    JogAccelControlCart() = default;
    virtual ~JogAccelControlCart() = default;

    void Init(bool active, int cycleTimeMS, double linearAcceleration, double linearFastDeceleration,
              double rotationalAcceleration, double rotationalFastDeceleration);
    void Reset();
    void SetTargetVel(double linear, double rotational, double* linearOut, double* rotationalOut);

    bool active = false;
    double linearAcceleration = 100.0;
    double linearFastDeceleration = 500.0;
    double rotationalAcceleration = 30.0;
    double rotationalFastDeceleration = 180.0;
    double currentLinear = 0.0;
    double currentRotational = 0.0;
    double cycleTime = 0.001;  // seconds
};
