// Rotary joint angles a full turn apart: the window a closed-form inverse gives versus the joint's range.
#pragma once

class RobotKinematic;

class JointTurns {
public:
    // Into (-180, 180]. Never loops: an infinite or NaN angle gives NaN, a huge one its remainder.
    static double WrapHalfTurn(double deg);
    // The formulas give an angle in one window of 360 degrees; when the joint range [lo, hi]
    // (internal) holds the same rotation a full turn (or two) away, the joint goes there, to the
    // turn nearest its current value. A joint whose limits are both 0 is unlimited: every turn is
    // in range. When no turn is in range the value stays as given, for the limit check to refuse.
    static float IntoJointRange(double deg, float lo, float hi, float current);
    // The arms' rule for their first count internal joints q: IntoJointRange with the joint's limits
    // and its current value, so that the inverse never answers a full turn away from where the
    // joint stands. All joints stay as given while any of them has direction 0.
    static void FitIntoLimits(const RobotKinematic& kinematic, float* q, int count);
    // out[0..2] := base, shoulder and elbow (degrees) of a solution worked out facing the wrist
    // point. Behind the base axis (not front) the base turns half a turn (one turn back above
    // 180) and shoulder and elbow mirror. The shoulder is wrapped into (-180, 180]: the elbow-down
    // angle can come out beyond 180.
    static void StoreBaseShoulderElbow(double base, double shoulder, double elbow, bool front, float* out);
};
