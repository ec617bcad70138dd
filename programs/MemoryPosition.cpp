/*
 * Builds and compares the records that hold program variables, and supplies the two conversions
 * they share with other code. Both constructors pass the name through ToLowerCase, so later name
 * comparisons can work byte for byte.
 */
#include "programs/MemoryPosition.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace Programs {

std::string ToLowerCase(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

float ToSingle(double value)
{
    // NaN fails both range tests and reaches the cast, which keeps it NaN.
    if (value > static_cast<double>(FLT_MAX))
        return std::numeric_limits<float>::infinity();
    if (value < -static_cast<double>(FLT_MAX))
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

MemoryPosition::MemoryPosition(const std::string& name, const DataTypes::RobotState& state, bool isStatic)
    : name(ToLowerCase(name)), type(typePosition), state(state), value(0.0), isStatic(isStatic)
{
}

MemoryPosition::MemoryPosition(const std::string& name, double value, bool isStatic)
    : name(ToLowerCase(name)), type(typeNumber), value(value), isStatic(isStatic)
{
}

bool MemoryPosition::operator==(const MemoryPosition& other) const
{
    if (name != other.name || type != other.type)
        return false;
    if (type == typeNumber)
        return std::fabs(value - other.value) < 0.01;
    if (type == typePosition) {
        return std::fabs(state.angleA - other.state.angleA) < 0.01f &&
               std::fabs(state.angleB - other.state.angleB) < 0.01f &&
               std::fabs(state.angleC - other.state.angleC) < 0.01f && state.pose == other.state.pose;
    }
    // Two blank records end here: name and type already match, and their value and state do not
    // count.
    return true;
}

} // namespace Programs
