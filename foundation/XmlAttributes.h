// The controller's one rule for number attributes of every XML file it reads.
#pragma once

#include <tinyxml2.h>

namespace DataTypes {

// How reading an attribute went. Only Read changes the caller's value, so whatever the caller held
// before (its default, the last file's value) stays; the caller writes its own log line or failure.
// Invalid and NotFinite are both refusals; they are told apart only for the callers whose line
// speaks of a value that is not finite.
enum class XmlRead {
    Read,      // present and a finite number (an integer within int where one is wanted): stored
    Missing,   // no such attribute (or no element)
    Invalid,   // present, but no number as tinyxml2 reads one, or an integer beyond int
    NotFinite, // present and a number, but NaN or infinite (a float beyond its range among them)
};

// Whether the attribute was there but refused.
inline bool XmlRefused(XmlRead result)
{
    return result == XmlRead::Invalid || result == XmlRead::NotFinite;
}

// The number is read the way tinyxml2's queries read it (a leading "%f"/"%d", hexadecimal "0x" for
// integers), so every file that loaded before loads to the same values.
XmlRead ReadXmlNumber(const tinyxml2::XMLElement* element, const char* name, float* value);
XmlRead ReadXmlNumber(const tinyxml2::XMLElement* element, const char* name, double* value);
XmlRead ReadXmlNumber(const tinyxml2::XMLElement* element, const char* name, int* value);

// The attribute's value when it reads, else defaultValue (missing or refused alike).
template <class Number>
Number XmlNumberOr(const tinyxml2::XMLElement* element, const char* name, Number defaultValue)
{
    Number value = defaultValue;
    ReadXmlNumber(element, name, &value);
    return value;
}

} // namespace DataTypes
