// Statement "Loop" ... "EndLoop": runs its body a number of times, or until a condition holds.
#pragma once

#include <string>

#include "programs/Command.h"

class CommandLoop : public Command {
public:
    // Loop modes as the element's "Mode" names them.
    enum LoopMode : int {
        LoopCounting = 0,     // "Count": the body runs times times
        LoopConditional = 1,  // "DIn": the body runs until condition holds, tested before every pass
    };

    CommandLoop();
    CommandLoop(const CommandLoop&) = default;
    CommandLoop& operator=(const CommandLoop&) = default;
    ~CommandLoop() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // successor2 for one more pass through the body, successor when the loop is left.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() override;

    std::string condition;
    int times = 0;
    int counter = 0;
    int loopMode = LoopCounting;
};
