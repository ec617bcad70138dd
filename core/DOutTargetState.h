// What one digital output does when the robot is reset or an error occurs, and its file and wire forms.
#pragma once

#include <cctype>
#include <string>

enum class DOutTargetState : int {
    True = 0,      // switched on
    False = 1,     // switched off
    NoChange = 2,  // left as it is
};

// Numeric form of files and clients: True 1, False 0, NoChange 2.
inline unsigned DOutTargetStateToUInt(DOutTargetState state)
{
    switch (state) {
    case DOutTargetState::True:
        return 1;
    case DOutTargetState::False:
        return 0;
    default:
        return 2;
    }
}

// Only the low two bits count: 0 False, 1 True, 2 and 3 NoChange.
inline DOutTargetState DOutTargetStateFromUInt(unsigned value)
{
    switch (value & 3u) {
    case 0:
        return DOutTargetState::False;
    case 1:
        return DOutTargetState::True;
    default:
        return DOutTargetState::NoChange;
    }
}

inline std::string DOutTargetStateToString(DOutTargetState state)
{
    switch (state) {
    case DOutTargetState::True:
        return "True";
    case DOutTargetState::False:
        return "False";
    default:
        return "NoChange";
    }
}

// Any letter case; every other text is NoChange.
inline DOutTargetState DOutTargetStateFromString(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (text == "true") {
        return DOutTargetState::True;
    }
    if (text == "false") {
        return DOutTargetState::False;
    }
    return DOutTargetState::NoChange;
}
