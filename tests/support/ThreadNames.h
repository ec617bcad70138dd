// The names of this process's threads as the kernel shows them (every thread names what it does).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport {

// One name per thread alive now; a thread that ends while they are read may be missing.
inline std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    return names;
}

inline int ThreadsNamed(const std::string& name)
{
    const std::vector<std::string> names = ThreadNames();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

} // namespace TestSupport
