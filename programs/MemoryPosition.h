// One program variable: a number or a position (pose and joint values), by lower-cased name.
#pragma once

#include <string>

#include "foundation/RobotState.h"

namespace Programs {

// A to Z become a to z; every other byte stays.
std::string ToLowerCase(const std::string& text);
// A double as a float; values beyond the float range become infinities (a plain conversion of
// those is undefined), NaN stays NaN.
float ToSingle(double value);

class MemoryPosition {
public:
    // Record types as clients and statements see them.
    static constexpr int typeNone = 0;
    static constexpr int typePosition = 1;
    static constexpr int typeNumber = 2;

    // A blank record that names no variable.
    MemoryPosition() = default;
    // A position holding a copy of state; value 0.
    MemoryPosition(const std::string& name, const DataTypes::RobotState& state, bool isStatic);
    // A number with a default-constructed state.
    MemoryPosition(const std::string& name, double value, bool isStatic);

    // Names byte for byte, types, and numbers within 0.01 or positions whose angles are within
    // 0.01 and whose poses compare equal. Joint values are not compared.
    bool operator==(const MemoryPosition& other) const;
    bool operator!=(const MemoryPosition& other) const { return !(*this == other); }

    std::string name;
    int type = typeNone;
    DataTypes::RobotState state;
    double value = 0.0;
    bool isStatic = false;
};

} // namespace Programs
