// One source of operator requests and jog values (keyboard, hand-held display, text client).
#pragma once

#include "core/OperatorCommand.h"

// The main loop merges the sources; each one only hands out what it has taken in.
class OperatorInput {
public:
    virtual ~OperatorInput() = default;
    // The pending request, cleared; code 0 when none.
    virtual OperatorCommand TakeCommand() = 0;
    virtual void GetJogValues(float* nine) = 0;
    virtual void ResetJogValues() = 0;
};
