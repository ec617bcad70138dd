/*
 * Cuts a text down to its last delimited part and compares file names for sorted listings.
 */
#include "foundation/StringHelper.h"

namespace DataTypes {

namespace {

bool EndsWithSlash(const std::string& s)
{
    return !s.empty() && s.back() == '/';
}

unsigned char Fold(char c)
{
    // Unsigned bytes put characters above 127 after the ASCII ones, whatever the sign of char.
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// Byte-wise comparison of the letter-folded texts, as strcasecmp compares.
int CompareIgnoringCase(const std::string& a, const std::string& b)
{
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ca = Fold(a[i]), cb = Fold(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    // When one text is the start of the other, the shorter sorts first: "prog" before "Prog1".
    return a.size() < b.size() ? -1 : 1;
}

} // namespace

std::string StringHelper::SplitGetLast(std::string text, std::string delimiter)
{
    // find would report an empty delimiter at 0 forever and erase nothing, so the loop would not
    // end.
    if (delimiter.empty())
        return text;
    for (;;) {
        std::size_t at = text.find(delimiter);
        if (at == std::string::npos)
            return text;
        // With "/", "a/b/c" becomes "b/c", then "c"; a text ending in the delimiter gives an empty
        // result.
        text.erase(0, at + delimiter.size());
    }
}

bool fileComparator(const std::string& a, const std::string& b)
{
    // Two empty names are equivalent; an empty name sorts before every other one.
    if (a.empty() || b.empty())
        return a.empty() && !b.empty();
    bool aFolder = EndsWithSlash(a), bFolder = EndsWithSlash(b);
    if (aFolder != bFolder)
        return aFolder;
    return CompareIgnoringCase(a, b) < 0;
}

} // namespace DataTypes
