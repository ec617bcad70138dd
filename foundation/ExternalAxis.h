// Descriptor of one external joint (rail, turntable, extra axis) driven beside the robot's own joints.
#pragma once

#include <string>

class ExternalAxis {
public:
    enum ExternalAxisKinematic {
        Dependent = 0,   // the axis carries the robot: its position moves the robot's base
        Independent = 1, // the axis moves on its own
    };

    // The drive's joint mode numbers.
    enum JointMode {
        Velocity = 2,
        Position = 4,
        Torque = 10,
        ZeroTorque = 11,
    };

    ExternalAxis() = default;

    // "independent" in any letter case gives Independent; every other text Dependent.
    static ExternalAxisKinematic KinematicFromString(const std::string& text);
    static std::string KinematicToString(ExternalAxisKinematic k);
    // "position", "velocity", "torque" in any letter case; anything else is position.
    static JointMode MotionModeFromString(const std::string& text);
    static std::string MotionModeToString(JointMode m);

    std::string ToString() const;

    int Number = 0; // slot 0 to 2
    std::string Type;
    ExternalAxisKinematic Kinematic = Dependent;
    JointMode MotionMode = Position;
    int ID = 0; // CAN identifier of the drive
    double GearScale = 0.0;
    double Min = -1000.0;
    double Max = 1000.0;
    double VelMax = 0.0;
    double Acc = 0.0;
    double AccInc = 0.0;
    bool named = false; // identified by Name rather than Number in the project file
    std::string Name;
    int DirectionAngleToY = 0; // degrees; the kinematic handles 0, 90, -90 and 180
    double lz0 = 0.0;
    double Dir = 1.0;
    double Offset = 0.0;
};
