// Condition texts from program files: the parser never crashes, throws only its own error kinds, and
// gives the same outcome for a text, its upper-case form and a second evaluation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/LogSingleton.h"
#include "fuzz/FuzzScratch.h"
#include "programs/BooleanLogicParserFrontend.h"
#include "programs/ProgramMemory.h"

namespace {

struct Fixture {
    Fixture()
    {
        // A quiet log in a folder of its own, so fuzzing writes no log files where it runs.
        LogSingleton::Options options;
        options.logDirectory = FuzzScratch::Folder();
        options.console = [](bool, const std::string&) {};
        LogSingleton::CreateInstance(options);

        memory.SetVariable(Programs::MemoryPosition("var1", 7.0, false), Programs::StoreContentType::Number);
        memory.SetVariable(Programs::MemoryPosition("big", 1e300, false), Programs::StoreContentType::Number);
        DataTypes::RobotState p;
        p.UpdateMatrixFromABC();
        p.pose.SetTranslation(10.0f, 20.0f, 30.0f);
        memory.SetVariable(Programs::MemoryPosition("p1", p, false), Programs::StoreContentType::Unchanged);
        for (int i = 0; i < DataTypes::RobotState::maxIOs; i += 3)
            state.digitalInputs[i] = true;
        for (int i = 0; i < DataTypes::RobotState::maxSignals; i += 2)
            state.globalSignals[i] = true;
    }
    Programs::ProgramMemory memory;
    DataTypes::RobotState state;
};

// 0 false, 1 true, 2 syntax error, 3 evaluation invalid_argument, 4 runtime_error, 5 text.
int Outcome(Fixture& f, const std::string& text, bool twice)
{
    BooleanLogicParserFrontend frontend;
    try {
        frontend.SetExpression(text);
    } catch (const std::invalid_argument&) {
        return 2;
    } catch (...) {
        std::abort();
    }
    try {
        const bool first = frontend.GetCurrentResult(&f.memory, &f.state);
        if (twice && frontend.GetCurrentResult(&f.memory, &f.state) != first)
            std::abort();
        return first ? 1 : 0;
    } catch (const std::invalid_argument&) {
        return 3;
    } catch (const std::runtime_error&) {
        return 4;
    } catch (const char*) {
        return 5;
    } catch (...) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int outcome = Outcome(fixture, text, true);

    std::string upper = text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (Outcome(fixture, upper, false) != outcome)
        std::abort();
    return 0;
}
