/*
 * Gathers checks and small steps that statement classes would otherwise repeat. The functions keep
 * no state of their own: they work on the Command passed in and report through LogSingleton.
 * Missing memory and wrong variable types leave as exceptions, whereas the two read helpers record
 * their outcome in the command's readOk.
 */
#include "programs/StatementSupport.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "foundation/LogSingleton.h"
#include "programs/BooleanLogicParserFrontend.h"
#include "programs/Command.h"
#include "programs/MemoryPosition.h"
#include "programs/StatementContext.h"

namespace StatementSupport {

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // vsnprintf uses up the argument list it is given, so the measuring call takes args and the
    // writing call needs this copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    // The length excludes the closing zero, hence the extra char: "Nr 7" measures 4, gets a buffer
    // of 5 and assigns 4. A negative length (format error) leaves the text empty, as zero does.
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

bool RunsInLogicProgram(const Programs::StatementContext* context)
{
    return context != nullptr && context->RunsLogicProgram();
}

DataTypes::RobotState PositionVariableState(const Command& command, const std::string& name)
{
    Programs::MemoryPosition record;
    command.GetVariableFromProgramMemory(name, &record);
    if (record.type != Programs::MemoryPosition::typePosition) {
        LogSingleton::instance().addFormat("Memory: Variable %s is not a position variable!", name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    return record.state;
}

// Only the exact text "false" with a state given takes the shortcut; " false" or a null state
// still goes through the parser.
bool ConditionHolds(const Command& command, const std::string& condition, DataTypes::RobotState* state)
{
    // Most statements carry "false": parsing it anew every control period only allocated.
    if (condition == "false" && state != nullptr)
        return false;
    BooleanLogicParserFrontend frontend;
    frontend.SetExpression(condition);
    return frontend.GetCurrentResult(command.programMemory, state);
}

DataTypes::Matrix44 RotationOf(const DataTypes::Matrix44& pose)
{
    // Works on a copy, so the caller's pose keeps its translation.
    DataTypes::Matrix44 r = pose;
    r.SetTranslation(0.0f, 0.0f, 0.0f);
    r(3, 0) = r(3, 1) = r(3, 2) = 0.0f;
    r(3, 3) = 1.0f;
    return r;
}

void HandOverMotionSettings(const Command& command, float& vel, float& velPercent, float& acc, float& smooth)
{
    vel = command.vel;
    velPercent = command.velPercent;
    acc = command.acc;
    smooth = command.smooth;
}

void ReadNumberOnly(Command& command, const tinyxml2::XMLElement* element, bool quiet, const char* word)
{
    try {
        const int nr = Command::QueryInt(element, "Nr", 0);
        // Reached only when QueryInt did not throw; after an exception readOk keeps the value it
        // had before the call.
        command.readOk = true;
        if (!quiet) {
            LogSingleton::instance().add(Format("   Nr. %d: %s", nr, word));
        }
    } catch (const std::exception& e) {
        LogSingleton::instance().addError(Format("Error: could not read %s command: %s", word, e.what()));
    }
}

void RefuseIncomplete(Command& command)
{
    command.readOk = false;
    LogSingleton::instance().addError("Could not read " + command.className + ", incomplete arguments");
}

} // namespace StatementSupport
