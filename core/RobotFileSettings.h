// The values the robot configuration file gives the controller, and the reader that fills them in.
#pragma once

#include <string>

struct RobotFileSettings {
    static constexpr int jointCount = 9;
    // Defaults of the cycle thread's scheduling ("CyclePriority", "CyclePollUS"): SCHED_FIFO
    // just below the kernel's interrupt threads (50), and a final poll of 50 us: at that priority a
    // sleep ends some tens of microseconds late, and a longer poll started the demo's periods no
    // earlier but cost it 1.7 % of a core at 2 ms (see the cycle benchmark).
    static constexpr int cyclePriorityDefault = 49;
    static constexpr int cyclePollUsDefault = 50;
    // The longest period a robot file may ask for.
    static constexpr int maxCycleTimeMS = 100;
    // Far beyond the few statements a path is smoothed over.
    static constexpr int maxPathLookAhead = 100;

    // Names the project gives; the file itself, for the write-back.
    std::string robotName;
    std::string robotTypeText;
    std::string robotFilePath;

    // "BusConfiguration"
    std::string protocolKey = "ZELCAN";
    int cycleTimeMS = 200;
    bool preciseTiming = false;
    int cyclePriority = cyclePriorityDefault;  // 0: default scheduling
    int cyclePollUs = cyclePollUsDefault;      // final poll before a deadline at real-time priority

    // "Kinematic"
    std::string kinematicTypeKey = "Delta";

    // "Brake": the output channel, -1 none.
    int brakeOutput = -1;

    // "Velnor"
    bool debugMode = true;
    std::string displayPort = "/dev/ttyO1";
    int jogBias = 30;
    std::string functionButtonAction = "refall";
    bool ignoreConsistencyCheck = false;

    // "PathGeneration"
    bool pathOptimize = true;
    int pathSlicingMS = 50;
    int pathLookAhead = 3;
    int pathGeneratorType = 0;  // 0 "01Joint", 1 "02Linear"
    float smoothDistCart = 100.0f;
    float smoothDistJoint = 10.0f;

    // "Velocities": mm/s and deg/s of a full jog, and the factor on each joint's maximum velocity.
    float jogCart = 200.0f;
    float jogOri = 45.0f;
    float jogJoint = 1.0f;

    // "AccelerationJog"
    bool jogAccelerationActive = false;
    float accelJogJoint = 90.0f;
    float fastDecelJogJoint = 360.0f;
    float accelJogCartMM = 500.0f;
    float fastDecelJogCartMM = 1500.0f;
    float accelJogCartDeg = 45.0f;
    float fastDecelJogCartDeg = 180.0f;
    float jogAccelerationPerJoint[jointCount] = {};
    float jogFastDecelerationPerJoint[jointCount] = {};

    // "ZeroTorque": the joints (A1 to A16) that may be switched to zero torque.
    bool zeroTorqueAllowed[16] = {};

    // The project's home position (user form).
    double homePosition[jointCount] = {};
};

// What ReadRobotFileSettings returns.
enum RobotFileResult {
    RobotFileRead = 0,
    RobotFileNotFound = 2,
    RobotFileNotXml = 3,
    RobotFileNoRobot = 4,
    RobotFileNoBus = 5,
    RobotFileNoProtocol = 6,
    RobotFileBadCycleTime = 7,
    RobotFileNoKinematic = 8,
    RobotFileNoKinematicType = 9,
};

// Reads the robot file at path into settings, section by section, logging what is missing or
// refused. A missing mandatory item (codes 2 to 9) raises the serious failure and ends the read:
// the sections after it keep what settings held. Optional values the file lacks keep what
// settings held, except those each read starts again from (scheduling, brake, debug mode, the
// jog velocities, path optimisation and slicing, zero torque).
int ReadRobotFileSettings(const std::string& path, RobotFileSettings* settings);
