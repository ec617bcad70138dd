// Geometry shared by the SCARA types: the two-link planar solution and the tool joint's angle window.
#pragma once

class RobotKinematic;

// Stateless helpers; every SCARA type keeps its own lengths and branch flag.
class ScaraArm {
public:
    // Degree factor of the inverse's angles: the single-precision 57.29578, widened to double.
    static constexpr double radToDegWide = static_cast<double>(57.29578f);
    // Fixed margin below full extension that the wrist point must stay inside.
    static constexpr double reachMargin = 5.0;

    // Two horizontal links (lengths radius1, radius2, first axis at (distx1, 0)) to the point (wx, wy):
    // first link angle and elbow angle in degrees, on the branch elbowNegative selects. False when
    // the point is beyond radius1 + radius2 - reachMargin, too close to the first axis, or not a number.
    static bool SolveTwoLinks(double wx, double wy, double distx1, double radius1, double radius2,
                              bool elbowNegative, double* first, double* elbow);

    // Defaults every SCARA type's Init sets before it reads the robot file: the pose at (400, 50, 300),
    // and for all nine joints velocity 20, acceleration 100 and user limits (-150, 150).
    static void SetInitDefaults(RobotKinematic* kinematic);
    // "Kinematic length: ..." of Init.
    static void LogLengths(float hbase, float distx1, float radius1, float radius2, float radius3);
    // The inverse's failure: "InvKin: OutofReach" unless already logged since the last success; throws 22.
    [[noreturn]] static void FailOutOfReach(bool* errorLogged);

    // The tool joint's window: 360 is taken off a value of 180 or more; values below -180 stay.
    static double WrapTool(double deg);
};
