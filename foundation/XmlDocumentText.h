// The text a write-back puts in a file in place of the one it read.
#pragma once

#include <tinyxml2.h>

#include <string>

namespace DataTypes {

// The printed document, in *text. False when that text would not read back with an element `root`:
// the parser takes some things beside the root (stray text after it) that it does not take back once
// printed, and a file the next start could not read must never replace one it can.
bool PrintReadableDocument(const tinyxml2::XMLDocument& doc, const char* root, std::string* text);

} // namespace DataTypes
