// The plain record in which the robot's state travels between the parts of the controller.
#pragma once

#include <string>

#include "foundation/Matrix44.h"

namespace DataTypes {

class RobotState {
public:
    static constexpr int maxIOs = 64;      // digital inputs, and digital outputs
    static constexpr int maxSignals = 100; // global signals
    static constexpr int jointCount = 9;   // up to 6 robot joints, then up to 3 external joints
    static constexpr int moduleCount = 16;

    // Every number 0, every flag false, pose all zeros (not the identity), hardwareState "n/a".
    RobotState();
    // Copies never carry lastHardwareState, so every record detects hardware-state changes of its own:
    // the copy constructor leaves it empty, assignment keeps the target's value.
    RobotState(const RobotState& other);
    RobotState& operator=(const RobotState& other);
    ~RobotState() = default;

    // Rotation block of pose := ABCToMatrix(angleA, angleB, angleC); the translation stays and row 3
    // becomes (0, 0, 0, 1).
    void UpdateMatrixFromABC();
    // "( x y z )" of the pose's translation, "%f" each.
    std::string ToStringPos() const;
    // The same form with the first three joint set-points.
    std::string ToStringJoints() const;

    Matrix44 pose;
    float angleA = 0.0f;
    float angleB = 0.0f;
    float angleC = 0.0f;
    float jointSetpoints[jointCount] = {};
    float jointPositions[jointCount] = {};
    float jointVelocities[jointCount] = {};
    // Velocities of the three external axes (entries 6 to 8 above) put aside while a program is
    // paused, so that resuming it drives them on as before.
    float savedExternalAxisVelocities[3] = {};
    // Entry 0 is the gripper value: -1 while no gripper command is pending in a cycle.
    float gripperSetpoints[3] = {};
    float gripperPositions[3] = {};
    float platformSetpoints[4] = {};
    float platformPositions[4] = {};
    bool digitalInputs[maxIOs] = {};
    bool digitalOutputs[maxIOs] = {};
    float overridePercent = 0.0f;
    std::string hardwareState = "n/a";
    std::string lastHardwareState;
    int errorCodes[moduleCount] = {};
    // 0 none, a kinematic error code, -1 other failure, 99 re-set during a hardware error.
    int kinematicState = 0;
    int supplyVoltage = 0;
    int currentAll = 0;
    int jointCurrents[moduleCount] = {};
    int emergencyStop = 0;
    float boardTemperatures[moduleCount] = {};
    float motorTemperatures[moduleCount] = {}; // no protocol fills it; reported as 0
    int referenceState = 0;
    bool jointReferenced[moduleCount] = {};
    int programCommandIndex = 0;
    int programCommandCount = 0;
    int programRunState = 0; // 0 none, 1 running, 2 paused at a statement
    int reservedProgramValue = 0;
    std::string programName;
    bool globalSignals[maxSignals] = {};

private:
    void CopyFrom(const RobotState& other);
};

} // namespace DataTypes
