/*
 * Scales nine stored acceleration limits by a percentage on request and returns the handler's own
 * array, which the next call overwrites.
 */
#include "motion/AccHandler.h"

AccHandler::AccHandler(float maxAccAll, float secondValue) : second(secondValue)
{
    for (float& m : maxAcc) {
        m = maxAccAll;
    }
}

float* AccHandler::RequestAcc(float /*value*/)
{
    for (int i = 0; i < 9; ++i) {
        acc[i] = maxAcc[i] * (percent / 100.0f);
    }
    return acc;
}

void AccHandler::ResetAcc()
{
    for (float& a : acc) {
        a = 0.0f;
    }
}
