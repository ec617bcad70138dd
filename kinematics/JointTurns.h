// Rotary joint angles a full turn apart: the window a closed-form inverse gives versus the joint's range.
#pragma once

class JointTurns {
public:
    // Into (-180, 180].
    static double WrapHalfTurn(double deg);
    // The formulas give an angle in one window of 360 degrees; when the joint range [lo, hi]
    // (internal) holds the same rotation a full turn (or two) away, the joint goes there, to the
    // turn nearest its current value. A joint whose limits are both 0 is unlimited: every turn is
    // in range. When no turn is in range the value stays as given, for the limit check to refuse.
    static float IntoJointRange(double deg, float lo, float hi, float current);
};
