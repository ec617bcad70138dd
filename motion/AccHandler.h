// Per-joint acceleration limits, scaled by a percentage.
#pragma once

class AccHandler {
public:
    AccHandler(float maxAcc, float second);

    // acc[i] := maxAcc[i] * percent / 100 for all nine joints; the argument has no effect.
    float* RequestAcc(float value);
    void ResetAcc();

    float acc[9] = {};
    float percent = 100.0f;
    float maxAcc[9];
    float second;  // kept for callers that pass it; nothing reads it
};
