// Program files: loading any bytes as a program (with sub-programs it names) never crashes, and
// either leaves a program whose links stay inside it or leaves nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/LogSingleton.h"
#include "fuzz/FuzzScratch.h"
#include "motion/IPO.h"
#include "programs/ProgramMemory.h"

namespace {

struct Fixture {
    Fixture()
    {
        LogSingleton::Options options;
        root = FuzzScratch::Folder();
        if (root.empty()) {
            std::abort();
        }
        options.logDirectory = root;
        options.console = [](bool, const std::string&) {};
        LogSingleton& log = LogSingleton::CreateInstance(options);
        std::filesystem::create_directories(root + "Data/Programs");
        log.SetWorkingDirectory(root);
        // A sub-program that the inputs may name.
        std::ofstream(root + "Data/Programs/sub.xml") << "<Program><Comment Descr=\"s\"/></Program>";
        ipo.SetMemory(&memory);
    }
    std::string root;
    Programs::ProgramMemory memory;
    IPO ipo{IPO::IpoTypeMotion};
};

// Every successor a statement holds is -2 (end) or a statement of the same program.
bool LinksInside(const RobotProgram& program)
{
    const int count = static_cast<int>(program.commands.size());
    for (const auto& command : program.commands) {
        for (int link : {command->successor, command->successor2, command->successor3}) {
            if (link != -2 && (link < 0 || link >= count)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    {
        std::ofstream out(fixture.root + "Data/Programs/fuzz.xml", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fixture.ipo.LoadProgramSynchronous("fuzz.xml", true);
    for (const RobotProgram& program : fixture.ipo.programs) {
        if (!LinksInside(program)) {
            std::abort();
        }
    }
    fixture.ipo.DeleteAll();
    return 0;
}
