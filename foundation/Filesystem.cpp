/*
 * Answers questions about paths, deletes, moves and replaces files, and checks that a name from
 * outside stays below its folder. A replacement goes from CreateTemporary through the write to
 * CommitTemporary or, after a failed write, to DiscardTemporary; both of these close the
 * descriptor, so just one of them may follow. RemoveStaleTemporaries knows leftovers by the name
 * pattern that temporaryName builds, so the two must change together. ConfinedPath tests the text
 * of a name first and then the folder with its links resolved. Failure lines go to one shared
 * report function or to standard error.
 */
#include "foundation/Filesystem.h"
#include "foundation/XmlDocumentText.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// Initialised before any code runs, so a report that another file's static initialiser installs is
// not overwritten later.
std::atomic<Filesystem::FailureReport> failureReport{nullptr};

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

// The path with every link resolved. A trailing part that does not exist yet is appended as written
// (it cannot be a link); a part that exists but cannot be resolved (a dangling link) fails.
bool resolvedPath(std::string path, std::string* resolved)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty()) {
        path = ".";
    }
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        *resolved = real;
        std::free(real);
        return true;
    }
    struct stat info;
    // ENOENT comes both for a missing entry and for a link whose target is missing; lstat succeeds
    // on the link itself and so tells the two apart.
    if (errno != ENOENT || ::lstat(path.c_str(), &info) == 0) {
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // Recurses upwards until a part exists. With /data linked to /mnt/d and no /data/new, the path
    // /data/new/x goes up to /data, which becomes /mnt/d, and comes back as /mnt/d/new/x.
    if (!resolvedPath(parent, resolved)) {
        return false;
    }
    if (leaf != ".") {
        if (resolved->back() != '/') {
            *resolved += '/';
        }
        *resolved += leaf;
    }
    return true;
}

// Both paths must be resolved, without a trailing slash. The character after the base decides:
// /srv/data/x lies below /srv/data but /srv/data2 does not, and the base counts as below itself.
bool isBelow(const std::string& path, const std::string& base)
{
    if (base == "/") {
        return true;
    }
    return path.compare(0, base.size(), base) == 0 && (path.size() == base.size() || path[base.size()] == '/');
}

// A name nobody can guess ahead, so a link planted beside the file cannot catch the write.
std::string temporaryName(const std::string& path)
{
    static std::atomic<unsigned> serial{0};
    unsigned long long noise = 0;
    // GRND_NONBLOCK makes the call fail instead of wait while the kernel's random pool is not
    // ready; the clock then fills the digits.
    if (::getrandom(&noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        noise = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    char suffix[96];
    // The pid separates processes, the serial separates calls within one. isTemporarySuffix
    // expects this form, with the last number padded to 16 digits.
    std::snprintf(suffix, sizeof suffix, ".%ld-%u-%016llx.tmp", static_cast<long>(::getpid()), serial.fetch_add(1),
                  noise);
    return path + suffix;
}

// write may take only part of the text, so the loop goes on from done. On false errno still holds
// the cause, which ReplaceFile reads.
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

void Filesystem::SetFailureReport(FailureReport report)
{
    failureReport.store(report);
}

void Filesystem::ReportFailure(const std::string& text)
{
    // Loaded once, so that a report changed meanwhile cannot become null between the test and the
    // call.
    if (FailureReport report = failureReport.load()) {
        report(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

bool Filesystem::Delete(const std::string& path)
{
    if (std::remove(path.c_str()) == 0) {
        return true;
    }
    // Saved at once, because the formatting below may change errno.
    const int error = errno;
    char text[1024];
    std::snprintf(text, sizeof text, "Could not delete file '%s': %s", path.c_str(), std::strerror(error));
    ReportFailure(text);
    return false;
}

bool Filesystem::Move(const std::string& from, const std::string& to)
{
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    const int error = errno;
    char text[1024];
    std::snprintf(text, sizeof text, "Could not move file '%s' to '%s': %s", from.c_str(), to.c_str(),
                  std::strerror(error));
    ReportFailure(text);
    return false;
}

namespace {

// "<pid>-<serial>-<16 hex digits>.tmp", the unique part of temporaryName; *pid gets the pid.
bool isTemporarySuffix(const std::string& suffix, long* pid)
{
    std::size_t at = 0;
    auto digits = [&suffix, &at](std::size_t most) {
        const std::size_t start = at;
        while (at < suffix.size() && at - start < most && std::isdigit(static_cast<unsigned char>(suffix[at]))) {
            ++at;
        }
        return at > start;
    };
    const std::size_t pidStart = at;
    // 18 digits fit a 64-bit long without overflow; the serial needs at most 10, as in 4294967295.
    if (!digits(18)) {
        return false;
    }
    const long p = std::strtol(suffix.substr(pidStart, at - pidStart).c_str(), nullptr, 10);
    if (at >= suffix.size() || suffix[at++] != '-' || !digits(10) || at >= suffix.size() || suffix[at++] != '-') {
        return false;
    }
    for (int k = 0; k < 16; ++k, ++at) {
        // Past the end the zero character stands in and fails the test, so at never exceeds the
        // size; compare below would throw if it did.
        const char c = at < suffix.size() ? suffix[at] : '\0';
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) {
            return false;
        }
    }
    if (suffix.compare(at, std::string::npos, ".tmp") != 0) {
        return false;
    }
    *pid = p;
    return true;
}

} // namespace

// For conf/a.xml the folder is conf and the prefix "a.xml.", so the entry
// a.xml.412-0-0123456789abcdef.tmp matches with pid 412. A folder that cannot be opened gives 0.
int Filesystem::RemoveStaleTemporaries(const std::string& path)
{
    const std::string folder = directoryOf(path);
    const std::size_t slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        long pid = 0;
        // Temporaries of this process are passed over: another thread may be writing one now.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            !isTemporarySuffix(name.substr(prefix.size()), &pid) || pid == static_cast<long>(::getpid())) {
            continue;
        }
        const std::string full = folder + "/" + name;
        struct stat info;
        if (::lstat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            stale.push_back(full);
        }
    }
    ::closedir(dir);
    int removed = 0;
    for (const std::string& file : stale) {
        removed += ::unlink(file.c_str()) == 0 ? 1 : 0;
    }
    return removed;
}

int Filesystem::CreateTemporary(const std::string& path, std::string* temporary, int* error)
{
    int fd = -1;
    // Only a name already taken leads to another try, up to 16 in all; a different error ends the
    // loop with errno kept for the caller.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        *temporary = temporaryName(path);
        fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0 && error != nullptr) {
        *error = errno;
    }
    return fd;
}

// Closes fd whether it succeeds or not, so the caller must not discard afterwards. The first
// failure is the one handed out.
bool Filesystem::CommitTemporary(int fd, const std::string& temporary, const std::string& path, int* error)
{
    int failure = 0;
    // The content must reach storage before the rename does, or a power cut could leave path
    // naming an incomplete file.
    bool ok = ::fsync(fd) == 0;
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

void Filesystem::DiscardTemporary(int fd, const std::string& temporary)
{
    // close and unlink may overwrite errno, which the caller may still want for the write that
    // failed.
    const int failure = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = failure;
}

bool Filesystem::ReplaceFile(const std::string& path, const std::string& content, int* error)
{
    std::string temporary;
    const int fd = CreateTemporary(path, &temporary, error);
    if (fd < 0) {
        return false;
    }
    if (!writeAll(fd, content)) {
        if (error != nullptr) {
            *error = errno;
        }
        DiscardTemporary(fd, temporary);
        return false;
    }
    return CommitTemporary(fd, temporary, path, error);
}

bool Filesystem::IsLink(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The checks use the open descriptor, not the path, so they hold for the very file that is read
// even if the name is replaced meanwhile. Closing the returned stream closes the descriptor too.
std::FILE* Filesystem::OpenRegularFile(const std::string& path, int* error, bool followLinks)
{
    int failure = 0;
    // Non-blocking only for the open itself: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        failure = errno;
    } else {
        struct stat info;
        if (::fstat(fd, &info) != 0) {
            failure = errno;
        } else if (!S_ISREG(info.st_mode)) {
            failure = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        } else if (static_cast<long long>(info.st_size) > maxReadBytes) {
            failure = EFBIG;
            char text[1024];
            std::snprintf(text, sizeof text, "Filesystem: %s is larger than %lld bytes: refused", path.c_str(),
                          static_cast<long long>(maxReadBytes));
            ReportFailure(text);
        } else if (std::FILE* file = ::fdopen(fd, "rb")) {
            return file;
        } else {
            failure = errno;
        }
        ::close(fd);
    }
    if (error != nullptr) {
        *error = failure;
    }
    return nullptr;
}

bool fileExists(const std::string& path)
{
    // Without opening it: opening a FIFO waits for a writer.
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// True also covers the cases where nothing moved. changeFileLocked counts on this for old log
// files that do not exist yet.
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
        Filesystem::ReportFailure(failure);
    }
}

// Unlike Delete it reports nothing, so the log can call it while holding its own mutex.
int deleteFile(const std::string& path)
{
    if (!Filesystem::Exists(path)) {
        return 0;
    }
    return std::remove(path.c_str()) == 0 ? 0 : -1;
}

bool Filesystem::IsConfinedName(const std::string& name)
{
    if (name.empty() || name.front() == '/') {
        return false;
    }
    for (const char c : name) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
        const unsigned char code = static_cast<unsigned char>(c);
        if (code < 0x20 || code == 0x7f) {
            return false;
        }
    }
    // The name is written into the project file and sent to clients: it must be text they can read.
    if (!DataTypes::IsXmlText(name)) {
        return false;
    }
    size_t start = 0;
    // Walks the parts between slashes. In a/../b the second part is exactly ".." and the name is
    // refused, whereas a..b is one part of four characters and passes. For the last part end is
    // the size, so start then moves beyond it and the loop ends.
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
    // A link below base (Data/Programs/out -> /elsewhere) would carry the name out of it.
    const std::string full = base + name;
    std::string realBase;
    std::string realFolder;
    // With base /srv/Data/ and its entry out linked to /tmp, the name out/x gives the folder /tmp,
    // which is not below /srv/Data. Only the folder is resolved, since the file may not exist yet.
    if (!resolvedPath(base, &realBase) || !resolvedPath(directoryOf(full), &realFolder) ||
        !isBelow(realFolder, realBase)) {
        return false;
    }
    if (path != nullptr) {
        *path = full;
    }
    return true;
}
