// The console keyboard: operator keys and jog steps typed as lines on standard input.
#pragma once

#include "core/OperatorCommand.h"
#include "core/OperatorInput.h"

#include <atomic>
#include <istream>
#include <string>

class KeyboardInput : public OperatorInput {
public:
    KeyboardInput() = default;
    // Reads lines on a detached thread for the rest of the process; the object must live as long.
    void StartThread(std::istream& in);
    // One typed line (without its line end).
    void HandleLine(const std::string& line);
    void printHelp();

    OperatorCommand TakeCommand() override { return pending.Take(); }
    void GetJogValues(float* nine) override;
    void ResetJogValues() override;

    PendingOperatorCommand pending;
    std::atomic<float> jogValues[9] = {};
    int override = 40;
};
