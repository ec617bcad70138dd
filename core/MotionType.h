// What jog moves: joints, the tool centre in the base or the tool frame, the platform, or the moulding-cell sequence.
#pragma once

enum MotionType : int {
    MotionTypeJoint = 0,     // "ROBOT-JOINT": each jog value moves one joint
    MotionTypeCartBase = 1,  // "ROBOT-CART-BASE": x, y, z, A, B, C in the base frame
    MotionTypeCartTool = 2,  // "ROBOT-CART-TOOL": the same in the tool frame
    MotionTypePlatform = 3,  // "PLATFORM": no jog in the control cycle
    MotionTypeFSM = 4,       // "FSM": the moulding-cell sequence drives the robot
};
