// One source of jog values and service requests (keyboard, hand-held display, text client) that the main loop reads in every pass.
#pragma once

#include "core/OperatorCommand.h"
#include "foundation/Clock.h"

// A CANopen SDO write, followed by a read of the same object, that the console asks for.
struct SdoRequest {
    int device = 0;  // node id
    int address = 0; // object index
    int subaddress = 0;
    int value = 0;
};

// The main loop merges the sources; each one only hands out what it has taken in. Operator
// requests do not come this way: they go through the command path.
class OperatorInput {
public:
    virtual ~OperatorInput() = default;
    // Writes the source's 9 jog values; a source with nothing to give (no active text client)
    // leaves nine as it is.
    virtual void GetJogValues(float* nine) = 0;
    virtual void ResetJogValues() = 0;
    // When the source last proved alive for its jog values (a text client's last "ALIVEJOG");
    // false for a source that is alive whenever the main loop asks it.
    virtual bool JogAliveSince(Clock::MonotonicTime* /*at*/) { return false; }
    // The pending SDO request, cleared; false when none.
    virtual bool TakeSdoRequest(SdoRequest* /*out*/) { return false; }
};
