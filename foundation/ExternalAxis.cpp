/*
 * Translates an axis's kinematic and motion mode between their enum values and the words used for
 * them, and formats a one-line description. Reading ignores letter case and falls back to a
 * default instead of reporting an unknown word, so a misspelt text goes unnoticed here.
 */
#include "foundation/ExternalAxis.h"

#include <cctype>
#include <sstream>

namespace {

std::string Lower(const std::string& text)
{
    std::string out = text;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 127 may have.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

ExternalAxis::ExternalAxisKinematic ExternalAxis::KinematicFromString(const std::string& text)
{
    return Lower(text) == "independent" ? Independent : Dependent;
}

std::string ExternalAxis::KinematicToString(ExternalAxisKinematic k)
{
    return k != Dependent ? "Independent" : "Dependent";
}

ExternalAxis::JointMode ExternalAxis::MotionModeFromString(const std::string& text)
{
    std::string lower = Lower(text);
    if (lower == "velocity")
        return Velocity;
    if (lower == "torque")
        return Torque;
    return Position;
}

std::string ExternalAxis::MotionModeToString(JointMode m)
{
    switch (m) {
    case Velocity: return "Velocity";
    case Torque: return "Torque";
    default: return "Position";
    }
}

std::string ExternalAxis::ToString() const
{
    std::ostringstream out;
    // The label ID shows the slot Number, while CAN-ID shows the field ID. Slot 1 with drive 20 in
    // velocity mode gives "ID=1, CAN-ID=20, Mode=Velocity"; the limits appear only in position
    // mode.
    out << "ID=" << Number << ", CAN-ID=" << ID;
    if (MotionMode == Velocity)
        out << ", Mode=Velocity";
    else if (MotionMode == Position)
        out << ", Mode=Position, Type=" << KinematicToString(Kinematic) << ", Min=" << Min << ", Max=" << Max;
    return out.str();
}
