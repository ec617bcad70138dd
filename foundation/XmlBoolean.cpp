/*
 * Turns XML attribute values and element texts into booleans. Both query functions fetch a text
 * from tinyxml2, pass it to ParseXmlBoolean and map an absent or unusable text to a tinyxml2 error
 * code. The parser tries a leading integer before the words, and writes its result only when it
 * succeeds. The in-place lowering of text at the end is independent of this.
 */
#include "foundation/XmlBoolean.h"

#include <cctype>
#include <strings.h>

namespace DataTypes {

namespace {

// The start of the text as "%d" scans it: blanks, an optional sign, at least one digit.
// Only whether the number is 0 matters, so long digit runs need no conversion.
bool leadingInteger(const char* text, bool* nonZero)
{
    // Read as unsigned char because isspace and isdigit are undefined for negative values other
    // than EOF, which bytes above 0x7f could give.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (!std::isdigit(*p)) {
        return false;
    }
    bool any = false;
    // "-007" gives true and "000" false; "0.5" gives false too, since scanning stops at the point.
    for (; std::isdigit(*p); ++p) {
        any = any || *p != '0';
    }
    *nonZero = any;
    return true;
}

} // namespace

bool ParseXmlBoolean(const char* text, bool* value)
{
    if (text == nullptr) {
        return false;
    }
    bool nonZero = false;
    if (leadingInteger(text, &nonZero)) {
        *value = nonZero;
        return true;
    }
    // The whole text must match here, so " true" with a leading blank is refused although " 1" is
    // accepted.
    if (strcasecmp(text, "true") == 0) {
        *value = true;
        return true;
    }
    if (strcasecmp(text, "false") == 0) {
        *value = false;
        return true;
    }
    return false;
}

tinyxml2::XMLError QueryXmlBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool* value)
{
    if (element == nullptr || name == nullptr) {
        return tinyxml2::XML_NO_ATTRIBUTE;
    }
    const char* text = element->Attribute(name);
    if (text == nullptr) {
        return tinyxml2::XML_NO_ATTRIBUTE;
    }
    return ParseXmlBoolean(text, value) ? tinyxml2::XML_SUCCESS : tinyxml2::XML_WRONG_ATTRIBUTE_TYPE;
}

tinyxml2::XMLError QueryXmlBoolText(const tinyxml2::XMLElement* element, bool* value)
{
    if (element == nullptr) {
        return tinyxml2::XML_NO_TEXT_NODE;
    }
    const char* text = element->GetText();
    if (text == nullptr) {
        return tinyxml2::XML_NO_TEXT_NODE;
    }
    return ParseXmlBoolean(text, value) ? tinyxml2::XML_SUCCESS : tinyxml2::XML_CAN_NOT_CONVERT_TEXT;
}

bool XmlBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool defaultValue)
{
    bool value = defaultValue;
    // The result code can be dropped: on failure value still holds defaultValue.
    QueryXmlBoolAttribute(element, name, &value);
    return value;
}

} // namespace DataTypes

namespace tinyxml2 {

char* strlwr(char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    for (char* p = text; *p != '\0'; ++p) {
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return text;
}

} // namespace tinyxml2
