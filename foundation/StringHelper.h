// Text helpers: the last part of a delimited text, and the sort order of program file listings.
#pragma once

#include <string>

namespace DataTypes {

class StringHelper {
public:
    virtual ~StringHelper() = default;

    // The part of text after the last delimiter (for example the file name of a path with "/");
    // text itself when the delimiter does not occur or is empty.
    static std::string SplitGetLast(std::string text, std::string delimiter);
};

// Sorts-before relation of directory listings: empty names first, then folders (ending in "/"),
// then names without regard to letter case. A strict weak ordering, so std::sort may use it.
bool fileComparator(const std::string& a, const std::string& b);

} // namespace DataTypes
