// A scratch folder for one fuzz run: created on first use, removed when the process ends normally.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace FuzzScratch {

// The folder, with a trailing "/"; empty when none could be made.
inline const std::string& Folder()
{
    static const std::string folder = [] {
        std::error_code error;
        std::string pattern = (std::filesystem::temp_directory_path(error) / "velnor-fuzz-XXXXXX").string();
        if (error || ::mkdtemp(pattern.data()) == nullptr) {
            return std::string();
        }
        static std::string made;
        made = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return pattern + "/";
    }();
    return folder;
}

} // namespace FuzzScratch
