#include "foundation/XmlAttributes.h"

#include <cmath>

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

template <class Number>
XmlRead ReadNumber(const tinyxml2::XMLElement* element, const char* name, Number* value)
{
    if (element == nullptr || name == nullptr || element->Attribute(name) == nullptr) {
        return XmlRead::Missing;
    }
    // Read into a local: the caller's value must not see a NaN even for a moment.
    Number read = Number();
    if (Query(element, name, &read) != tinyxml2::XML_SUCCESS || !Finite(read)) {
        return XmlRead::Invalid;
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
