// The error bits of the joint modules' replies, for both generations, plus the two the protocols add.
#pragma once

// Bits 0, 1 and 7 mean one thing on first-generation modules and another on second-generation
// ones, so they carry a name for each; the others mean the same on both.
struct JointModuleErrors {
    enum ErrorBit : int {
        ErrBrownOut = 0x001,       // first generation: brown-out or watch dog
        ErrEmergencyStop = 0x001,  // second generation: emergency stop
        ErrVelocityLag = 0x002,    // first generation
        ErrLowSupply = 0x002,      // second generation
        ErrMotorNotEnabled = 0x004,
        ErrCommWatchDog = 0x008,
        ErrPositionLag = 0x010,
        ErrEncoder = 0x020,
        ErrOverCurrent = 0x040,
        ErrCan = 0x080,            // first generation: CAN error
        ErrGeneral = 0x080,        // second generation: general error
        ErrBusDead = 0x100,        // the CAN interface itself reports "error"
        ErrModuleDead = 0x200,     // no reply for 2 s
    };
};
