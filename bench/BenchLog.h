// The log of the benchmark programs, in a temporary folder instead of the working directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/LogSingleton.h"

namespace Bench {

// Created on first use; the kinematics' limit messages and the like go there. console=false (on
// the first call) keeps the log lines off the console as well.
inline LogSingleton& QuietLog(bool console = true)
{
    static LogSingleton& log = [console]() -> LogSingleton& {
        std::string folder = (std::filesystem::temp_directory_path() / "velnor-bench-XXXXXX").string();
        LogSingleton::Options options;
        if (mkdtemp(folder.data()) != nullptr) {
            options.workingDirectory = folder;
        }
        if (!console) {
            options.console = [](bool, const std::string&) {};
        }
        return LogSingleton::CreateInstance(options);
    }();
    return log;
}

} // namespace Bench
