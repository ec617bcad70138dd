// Conditions are evaluated afresh in every control cycle: cost of one typical condition.
//
// The condition reads "din1 and (var1 > 5 or gsig3)": the language's words for "&&" and "||"
// (it skips "&" and "|", so "din1 && (var1 > 5 || gsig3)" is refused as a syntax error).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/LogSingleton.h"
#include "programs/BooleanLogicParserFrontend.h"
#include "programs/ProgramMemory.h"

namespace {

const char* const condition = "din1 and (var1 > 5 or gsig3)";

struct Setup {
    Setup()
    {
        LogSingleton::Options options;
        std::string folder = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
        if (mkdtemp(folder.data()) != nullptr)
            options.logDirectory = folder;
        options.console = [](bool, const std::string&) {};
        LogSingleton::CreateInstance(options);
        memory = new Programs::ProgramMemory();
        // Created last, so its lookup walks past all 69 system and Modbus variables.
        memory->SetVariable(Programs::MemoryPosition("var1", 7.0, false), Programs::StoreContentType::Number);
        state.digitalInputs[0] = true;
    }
    Programs::ProgramMemory* memory;
    DataTypes::RobotState state;
};

Setup& Shared()
{
    static Setup setup;
    return setup;
}

// What a statement does each cycle: a fresh front end, tokenize and check, resolve, parse.
void BM_ConditionFresh(benchmark::State& bench)
{
    Setup& s = Shared();
    for (auto _ : bench) {
        BooleanLogicParserFrontend frontend;
        frontend.SetExpression(condition);
        benchmark::DoNotOptimize(frontend.GetCurrentResult(s.memory, &s.state));
    }
}
BENCHMARK(BM_ConditionFresh);

// Evaluation alone, on tokens kept from one SetExpression.
void BM_ConditionEvaluateOnly(benchmark::State& bench)
{
    Setup& s = Shared();
    BooleanLogicParserFrontend frontend;
    frontend.SetExpression(condition);
    for (auto _ : bench)
        benchmark::DoNotOptimize(frontend.GetCurrentResult(s.memory, &s.state));
}
BENCHMARK(BM_ConditionEvaluateOnly);

} // namespace
