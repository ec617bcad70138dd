// The log of the benchmark programs, in a temporary folder instead of the working directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/LogSingleton.h"

namespace Bench {

// Created on first use; the kinematics' limit messages and the like go there.
inline LogSingleton& QuietLog()
{
    static LogSingleton& log = [] () -> LogSingleton& {
        std::string folder = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
        LogSingleton::Options options;
        if (mkdtemp(folder.data()) != nullptr) {
            options.workingDirectory = folder;
        }
        return LogSingleton::CreateInstance(options);
    }();
    return log;
}

} // namespace Bench
