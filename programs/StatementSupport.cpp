#include "programs/StatementSupport.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "programs/Command.h"

namespace StatementSupport {

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

Programs::ProgramMemory& Memory(const Command& command)
{
    if (command.programMemory == nullptr) {
        LogSingleton::instance().addError("ERROR in CMD: memory not initialized!");
        throw std::runtime_error("Command: memory not initialized");
    }
    return *command.programMemory;
}

bool RunsInLogicProgram(const IPO* ipo)
{
    return ipo != nullptr && ipo->ipoType == IPO::IpoTypeLogic;
}

} // namespace StatementSupport
