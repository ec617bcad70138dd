#include "foundation/XmlAttributes.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace DataTypes {

namespace {

tinyxml2::XMLError Query(const tinyxml2::XMLElement* element, const char* name, float* value)
{
    return element->QueryFloatAttribute(name, value);
}

tinyxml2::XMLError Query(const tinyxml2::XMLElement* element, const char* name, double* value)
{
    return element->QueryDoubleAttribute(name, value);
}

tinyxml2::XMLError Query(const tinyxml2::XMLElement* element, const char* name, int* value)
{
    return element->QueryIntAttribute(name, value);
}

bool Finite(float value)
{
    return std::isfinite(value);
}

bool Finite(double value)
{
    return std::isfinite(value);
}

bool Finite(int)
{
    return true;
}

bool Fits(const char*, float)
{
    return true;
}

bool Fits(const char*, double)
{
    return true;
}

// "%d" wraps a decimal number beyond int into some other int, maybe a valid index. Hexadecimal
// texts are read as the bits of an unsigned number, as tinyxml2 always has.
bool Fits(const char* text, int)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) {
        ++p;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        return true;
    }
    errno = 0;
    const long long value = std::strtoll(reinterpret_cast<const char*>(p), nullptr, 10);
    return errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
}

template <class Number>
XmlRead ReadNumber(const tinyxml2::XMLElement* element, const char* name, Number* value)
{
    const char* text = element != nullptr && name != nullptr ? element->Attribute(name) : nullptr;
    if (text == nullptr) {
        return XmlRead::Missing;
    }
    // Read into a local: the caller's value must not see a NaN even for a moment.
    Number read = Number();
    if (Query(element, name, &read) != tinyxml2::XML_SUCCESS || !Fits(text, read)) {
        return XmlRead::Invalid;
    }
    if (!Finite(read)) {
        return XmlRead::NotFinite;
    }
    *value = read;
    return XmlRead::Read;
}

} // namespace

XmlRead ReadXmlNumber(const tinyxml2::XMLElement* element, const char* name, float* value)
{
    return ReadNumber(element, name, value);
}

XmlRead ReadXmlNumber(const tinyxml2::XMLElement* element, const char* name, double* value)
{
    return ReadNumber(element, name, value);
}

XmlRead ReadXmlNumber(const tinyxml2::XMLElement* element, const char* name, int* value)
{
    return ReadNumber(element, name, value);
}

} // namespace DataTypes
