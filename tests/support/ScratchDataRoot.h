// A fresh temporary data root for one test: writes the files the test needs, removes them after.
#pragma once

#include <filesystem>
#include <string>

namespace TestSupport {

class ScratchDataRoot {
public:
    ScratchDataRoot();
    ~ScratchDataRoot();
    ScratchDataRoot(const ScratchDataRoot&) = delete;
    ScratchDataRoot& operator=(const ScratchDataRoot&) = delete;

    // The root folder, with a trailing '/', as the controller's root path looks.
    std::string Root() const;
    std::filesystem::path Path() const { return root_; }

    // Writes text to a file relative to the root, creating its folders; returns the full path.
    std::string Write(const std::string& relative, const std::string& text) const;
    std::string Read(const std::string& relative) const;
    bool Exists(const std::string& relative) const;

private:
    std::filesystem::path root_;
};

// Changes the working directory for the lifetime of the object.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& dir);
    ~ScopedWorkingDirectory();

private:
    std::filesystem::path previous_;
};

// Points the temporary folder (TMPDIR) at dir for the lifetime of the object. A death test's child
// ends without running destructors, so the scratch folders it makes are left behind unless they lie
// inside one its parent removes.
class ScopedTemporaryFolder {
public:
    explicit ScopedTemporaryFolder(const std::filesystem::path& dir);
    ~ScopedTemporaryFolder();
    ScopedTemporaryFolder(const ScopedTemporaryFolder&) = delete;
    ScopedTemporaryFolder& operator=(const ScopedTemporaryFolder&) = delete;

private:
    bool hadPrevious_ = false;
    std::string previous_;
};

} // namespace TestSupport
