// The text a write-back puts in a file in place of the one it read.
#pragma once

#include <tinyxml2.h>

#include <cstddef>
#include <string>

namespace DataTypes {

// The printed document, in *text. False when that text would not read back with an element `root`:
// the parser takes some things beside the root (stray text after it) that it does not take back once
// printed, and a file the next start could not read must never replace one it can. With
// requireXmlText the text must also be XML character text (IsXmlText): the parser stores any byte it
// is given, a standard reader refuses the file. Callers ask for it when the file as read was such text,
// so that a write-back never spoils a well-formed file and never refuses to touch an old one.
bool PrintReadableDocument(const tinyxml2::XMLDocument& doc, const char* root, std::string* text,
                           bool requireXmlText);

// Whether the printed document is XML character text.
bool IsXmlText(const tinyxml2::XMLDocument& doc);

// Valid UTF-8 whose every character XML allows: no control character other than tab, line feed and
// carriage return, no surrogate, no U+FFFE or U+FFFF; overlong and truncated sequences are refused.
bool IsXmlText(const char* text, std::size_t length);
inline bool IsXmlText(const std::string& text)
{
    return IsXmlText(text.data(), text.size());
}

} // namespace DataTypes
