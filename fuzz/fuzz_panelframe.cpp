// Input frames of the hand-held panel on arbitrary bytes, cut into frames of 17: every jog value stays
// within -50..50 and every request is one the main loop knows, with its parameter in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "foundation/LogSingleton.h"
#include "fuzz/FuzzKit.h"
#include "interfaces/Display4DS.h"

namespace {

void QuietLog()
{
    static const bool made = [] {
        static FuzzKit::InstantClock clock;
        LogSingleton::CreateInstance(FuzzKit::QuietLogOptions(clock));
        return true;
    }();
    (void)made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietLog();
    static const std::set<int> codes = {0, 3, 4, 5, 7, 8, 9, 10, 11, 13, 15, 16, 21, 22, 23, 24, 31, 32, 33,
                                        50, 52, 54, 55, 56, 57, 61, 62, 70, 71, 80, 81, 82, 83, 84};
    Display4DS display;
    display.robotJoints = size > 0 ? data[0] % 8 : 6;
    for (size_t at = 1; at + Display4DS::inputFrameSize <= size; at += Display4DS::inputFrameSize) {
        display.HandleInputFrame(data + at);
        for (float v : display.jogValues) {
            if (!(v >= -50.0f && v <= 50.0f))
                std::abort();
        }
        const OperatorCommand c = display.TakeCommand();
        if (codes.count(c.code) == 0 || c.intParam < 0 || c.intParam >= DataTypes::RobotState::maxIOs)
            std::abort();
        if (c.code == 15 && c.intParam >= display.robotJoints)
            std::abort();
        if (!(c.floatParam >= 0.0f && c.floatParam <= 255.0f))
            std::abort();
    }
    return 0;
}
