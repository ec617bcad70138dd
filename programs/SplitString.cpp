/*
 * Walks the text once with two alternating searches, one for the next non-delimiter and one for
 * the next delimiter, so ",a,,b" split at "," gives "a" and "b".
 */
#include "programs/SplitString.h"

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> parts;
    std::string::size_type start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        const std::string::size_type end = text.find_first_of(delimiters, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return parts;
}
