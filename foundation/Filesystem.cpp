#include "foundation/Filesystem.h"

#include "foundation/LogSingleton.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

bool statPath(const std::string& path, struct stat* info)
{
    return ::stat(path.c_str(), info) == 0;
}

} // namespace

bool Filesystem::Exists(const std::string& path)
{
    struct stat info;
    return statPath(path, &info);
}

bool Filesystem::IsFile(const std::string& path)
{
    struct stat info;
    return statPath(path, &info) && S_ISREG(info.st_mode);
}

bool Filesystem::IsDirectory(const std::string& path)
{
    struct stat info;
    return statPath(path, &info) && S_ISDIR(info.st_mode);
}

int Filesystem::GetFileSize(const std::string& path)
{
    struct stat info;
    if (!statPath(path, &info)) {
        return -1;
    }
    return static_cast<int>(info.st_size);
}

bool Filesystem::Delete(const std::string& path)
{
    if (std::remove(path.c_str()) == 0) {
        return true;
    }
    const int error = errno;
    LogSingleton::instance().addFormat("Could not delete file '%s': %s", path.c_str(), std::strerror(error));
    return false;
}

bool Filesystem::Move(const std::string& from, const std::string& to)
{
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    const int error = errno;
    LogSingleton::instance().addFormat("Could not move file '%s' to '%s': %s", from.c_str(), to.c_str(),
                                       std::strerror(error));
    return false;
}

bool fileExists(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

bool moveFileQuiet(const std::string& from, const std::string& to, std::string* failure)
{
    if (!fileExists(from) || Filesystem::Exists(to)) {
        return true;
    }
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    const int error = errno;
    if (failure != nullptr) {
        char text[1024];
        std::snprintf(text, sizeof text, "Moving file '%s' to '%s' failed: %s", from.c_str(), to.c_str(),
                      std::strerror(error));
        *failure = text;
    }
    return false;
}

void moveFile(const std::string& from, const std::string& to)
{
    std::string failure;
    if (!moveFileQuiet(from, to, &failure)) {
        LogSingleton::instance().add(failure);
    }
}

int deleteFile(const std::string& path)
{
    if (!fileExists(path)) {
        return 0;
    }
    return std::remove(path.c_str()) == 0 ? 0 : -1;
}

bool Filesystem::IsConfinedName(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (end - start == 2 && name.compare(start, 2, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool Filesystem::ConfinedPath(const std::string& base, const std::string& name, std::string* path)
{
    if (!IsConfinedName(name)) {
        return false;
    }
    if (path != nullptr) {
        *path = base + name;
    }
    return true;
}
