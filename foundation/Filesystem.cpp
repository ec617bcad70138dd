#include "foundation/Filesystem.h"

#include "foundation/LogSingleton.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool statPath(const std::string& path, struct stat* info)
{
    return ::stat(path.c_str(), info) == 0;
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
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
    // A size the 32-bit result cannot hold is refused like a path that cannot be examined, rather
    // than handed out wrapped round to a small or negative number.
    if (!statPath(path, &info) || info.st_size < 0 || info.st_size > INT_MAX) {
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

bool Filesystem::ReplaceFile(const std::string& path, const std::string& content, int* error)
{
    int failure = 0;
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (!ok) {
        failure = errno;
    } else {
        ok = writeAll(fd, content) && ::fsync(fd) == 0;
        if (!ok) {
            failure = errno;
        }
        if (::close(fd) != 0 && ok) {
            ok = false;
            failure = errno;
        }
        if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
            ok = false;
            failure = errno;
        }
        if (!ok) {
            ::unlink(temporary.c_str());
        }
    }
    if (!ok) {
        if (error != nullptr) {
            *error = failure;
        }
        return false;
    }
    // The rename itself must reach storage too, or a power cut may bring back the old file.
    const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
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
