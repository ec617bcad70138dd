// Helpers the interpreter's source files share; include only from motion/IPO*.cpp.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace IpoInternal {

inline std::string Formatted(std::size_t size, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline std::string Formatted(std::size_t size, const char* format, ...)
{
    std::vector<char> buffer(size, '\0');
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    return std::string(buffer.data());
}

} // namespace IpoInternal
