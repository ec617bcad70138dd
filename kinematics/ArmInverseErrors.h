// The serial arms' inverse failures: logged once per episode, thrown as their kinematic codes.
#pragma once

// An episode lasts until the arm's next successful SetPosition clears its flag.
class ArmInverseErrors {
public:
    // "Kinematic Error: too close to center axis! ..." unless *logged; sets *logged, throws 21.
    [[noreturn]] static void CenterAxis(bool* logged, float wx, float wy, float center);
    // "InvKin: OutofReach" unless *logged; sets *logged, throws 22.
    [[noreturn]] static void OutOfReach(bool* logged);
};
