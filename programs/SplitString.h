// Splits a text into the runs of characters between delimiters (variable references at their point).
#pragma once

#include <string>
#include <vector>

// The maximal runs of characters not in delimiters, in order; no empty parts, so delimiters at the
// start, at the end or in a row vanish. An empty text or one of delimiters only gives no part.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);
