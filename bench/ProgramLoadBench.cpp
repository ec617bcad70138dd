// Loading time of deeply nested blocks: the block linking must grow linearly with the statement count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "programs/ProgramMemory.h"

namespace {

// A temporary project folder with the logger pointed at it, removed again with everything in it on
// destruction.
struct Setup {
    Setup()
    {
        LogSingleton::Options options;
        std::string folder = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, which is why it gets the string's
        // own buffer.
        if (mkdtemp(folder.data()) != nullptr) {
            root = folder + "/";
            options.logDirectory = folder;
        }
        // A sink that does nothing keeps log lines out of the benchmark's output.
        options.console = [](bool, const std::string&) {};
        LogSingleton::CreateInstance(options);
        LogSingleton::instance().SetWorkingDirectory(root);
        std::filesystem::create_directories(root + "Data/Programs");
    }
    ~Setup()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string root;
};

Setup& Shared()
{
    // Built on first use and kept until the process exits, so all benchmarks share one folder and
    // one logger set-up.
    static Setup setup;
    return setup;
}

// n loops (or matrices) nested into each other around one statement.
std::string Nested(int n, bool matrices)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<Program>\n";
    for (int i = 0; i < n; ++i) {
        // The elements close themselves, so the XML stays flat however large n is; the nesting
        // comes only from the order of start and end statements.
        xml += matrices ? "<Matrix VarPointA=\"a\" VarPointB=\"b\" VarPointC=\"c\" VarTargetPos=\"t\" VarCntX=\"x\" "
                          "VarCntY=\"y\" CntX=\"2\" CntY=\"2\"/>\n"
                        : "<Loop Mode=\"Count\" Times=\"1\"/>\n";
    }
    xml += "<Comment Descr=\"\"/>\n";
    for (int i = 0; i < n; ++i) {
        xml += matrices ? "<MatrixEnd/>\n" : "<EndLoop/>\n";
    }
    return xml + "</Program>\n";
}

void LoadNested(benchmark::State& state, bool matrices)
{
    Setup& setup = Shared();
    const int n = static_cast<int>(state.range(0));
    const std::string name = std::string(matrices ? "matrices" : "loops") + std::to_string(n) + ".xml";
    {
        // The inner scope closes the stream, so the whole program is on disk before the first
        // load.
        std::ofstream out(setup.root + "Data/Programs/" + name);
        out << Nested(n, matrices);
    }
    Programs::ProgramMemory memory;
    for (auto _ : state) {
        // A new interpreter for each iteration, so no load finds the statements of the one before.
        IPO ipo(IPO::IpoTypeLogic);
        ipo.SetMemory(&memory);
        ipo.LoadProgramSynchronous(name, true);
        // The n block starts and the one comment count, the end statements do not: 625 loops must
        // give 626. Without this check a failed load would pass as a very fast one.
        if (ipo.loadedCommandCount.load() != n + 1) {
            state.SkipWithError("program not loaded");
            break;
        }
    }
    state.SetComplexityN(n);
}

void BM_LoadNestedLoops(benchmark::State& state) { LoadNested(state, false); }
void BM_LoadNestedMatrices(benchmark::State& state) { LoadNested(state, true); }

// The sizes are both ends of the range and the powers of 4 between them: 625, 1024, 4096, 16384
// and 40000. Complexity fits a growth curve to their times.
BENCHMARK(BM_LoadNestedLoops)->RangeMultiplier(4)->Range(625, 40000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_LoadNestedMatrices)->RangeMultiplier(4)->Range(625, 40000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace
