/*
 * Gives a test its own folder tree and puts process-wide settings back afterwards. The file
 * methods resolve their paths against a root that lives as long as its object. The two scoped
 * types save the working directory or TMPDIR before changing it, so nested ones must end in
 * reverse order.
 */
#include "support/ScratchDataRoot.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TestSupport {

ScratchDataRoot::ScratchDataRoot()
{
    // The standard temporary folder follows TMPDIR, so a root made under a ScopedTemporaryFolder
    // lies inside its folder. mkdtemp replaces the X's in this same string.
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a scratch data root");
    }
    root_ = pattern;
    std::filesystem::create_directories(root_ / "Data");
}

ScratchDataRoot::~ScratchDataRoot()
{
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string ScratchDataRoot::Root() const
{
    return root_.string() + "/";
}

std::string ScratchDataRoot::Write(const std::string& relative, const std::string& text) const
{
    std::filesystem::path full = root_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << text;
    // Tested after the write, so a failed open is caught here as well.
    if (!out) {
        throw std::runtime_error("cannot write " + full.string());
    }
    return full.string();
}

std::string ScratchDataRoot::Read(const std::string& relative) const
{
    // A file that cannot be opened reads as empty text; Exists tells a missing file from an empty
    // one.
    std::ifstream in(root_ / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ScratchDataRoot::Exists(const std::string& relative) const
{
    return std::filesystem::exists(root_ / relative);
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path())
{
    std::filesystem::current_path(dir);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory()
{
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

ScopedTemporaryFolder::ScopedTemporaryFolder(const std::filesystem::path& dir)
{
    // Copied before setenv, which may invalidate the pointer. The flag keeps an unset variable
    // apart from an empty one.
    if (const char* previous = std::getenv("TMPDIR")) {
        hadPrevious_ = true;
        previous_ = previous;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
}

ScopedTemporaryFolder::~ScopedTemporaryFolder()
{
    if (hadPrevious_) {
        ::setenv("TMPDIR", previous_.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

} // namespace TestSupport
