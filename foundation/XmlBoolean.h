// The controller's one rule for boolean attributes and texts of every XML file it reads.
#pragma once

#include <tinyxml2.h>

namespace DataTypes {

// An integer at the start of the text is a boolean (non-zero true); else "true" or "false" in any
// letter case. Returns false for any other text (and for null), leaving *value unchanged.
bool ParseXmlBoolean(const char* text, bool* value);

// In place of tinyxml2's own boolean queries, with their result codes: XML_SUCCESS,
// XML_NO_ATTRIBUTE / XML_NO_TEXT_NODE when absent, XML_WRONG_ATTRIBUTE_TYPE / XML_CAN_NOT_CONVERT_TEXT
// when the text is not a boolean. *value changes only on success, so the caller's default stays.
tinyxml2::XMLError QueryXmlBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool* value);
tinyxml2::XMLError QueryXmlBoolText(const tinyxml2::XMLElement* element, bool* value);

// The attribute's boolean value, or defaultValue when it is absent or not a boolean.
bool XmlBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool defaultValue);

} // namespace DataTypes

namespace tinyxml2 {

// Lowers the ASCII letters of a zero-terminated text in place and returns it (null stays null);
// readers compare lower-cased attribute texts with it.
char* strlwr(char* text);

} // namespace tinyxml2
