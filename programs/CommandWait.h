// Statement "Wait": waits a time counted in control cycles, or until a condition holds.
#pragma once

#include <cstdint>
#include <string>

#include "programs/Command.h"

class CommandWait : public Command {
public:
    // Wait types as the element's "Type" names them.
    enum WaitType : int {
        WaitTime = 0,         // "Time": waitMs milliseconds
        WaitConditional = 1,  // "Conditional": until condition holds
    };

    // Longest wait a file can ask for, in seconds; the milliseconds then still fit their 32 bits.
    static constexpr int maxWaitSeconds = INT32_MAX / 1000;

    CommandWait();
    explicit CommandWait(int ms);
    CommandWait(const CommandWait&) = default;
    CommandWait& operator=(const CommandWait&) = default;
    ~CommandWait() override = default;

    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // -1 while waiting, successor when done; a timed wait takes floor(waitMs / cycleMs) + 1 calls.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;

    // Milliseconds of a "Seconds" text read as integer i and as float d: i * 1000 when i >= d,
    // else d * 1000 truncated; seconds clamped to +-maxWaitSeconds.
    static std::int32_t MillisecondsOf(int seconds, float decimalSeconds);

    std::int32_t waitMs = 0;
    int elapsedMs = 0;
    int waitType = WaitTime;
    std::string condition;
};
