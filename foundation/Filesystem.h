// Static queries and operations on paths, and the plain file moves of the log rotation.
// The log sits above this class (it rotates its files through it), so the helpers that log a
// failure hand the text to a report the log installs; without one it goes to standard error.
#pragma once

#include <cstdio>
#include <string>

class Filesystem {
public:
    // Any kind of entry whose status can be read.
    static bool Exists(const std::string& path);
    static bool IsFile(const std::string& path);
    static bool IsDirectory(const std::string& path);
    // The entry itself is a symbolic link (whether or not it leads anywhere).
    static bool IsLink(const std::string& path);
    // Size in bytes; -1 when the path cannot be examined or the size does not fit an int.
    static int GetFileSize(const std::string& path);
    // Removes the file; logs "Could not delete file '%s': %s" on failure.
    static bool Delete(const std::string& path);
    // Renames, replacing an existing target; logs "Could not move file '%s' to '%s': %s" on failure.
    static bool Move(const std::string& from, const std::string& to);

    // Rewrites a file so that a power cut leaves either the old or the whole new content: writes a
    // temporary file beside it (path + "." + a unique part + ".tmp", created exclusively and never
    // through a link), syncs it and renames it over path. On failure the old file stays, the
    // temporary is removed, *error (when given) gets the system's error number.
    static bool ReplaceFile(const std::string& path, const std::string& content, int* error);
    // ReplaceFile in steps, for a file written piece by piece: CreateTemporary opens the temporary
    // (its descriptor, or -1 with *error), CommitTemporary syncs and closes it and renames it over
    // path, DiscardTemporary closes and removes it. A failed commit removes the temporary too; the
    // old file stays until a commit succeeds.
    static int CreateTemporary(const std::string& path, std::string* temporary, int* error);
    static bool CommitTemporary(int fd, const std::string& temporary, const std::string& path, int* error);
    static void DiscardTemporary(int fd, const std::string& temporary);
    // Removes the temporaries that a ReplaceFile of path killed half-way left behind: regular files
    // named as ReplaceFile names them, of another process. Returns how many were removed.
    static int RemoveStaleTemporaries(const std::string& path);

    // Larger than any configuration, project or counters file: such a file is refused before it
    // is read into memory.
    static constexpr long long maxReadBytes = 16LL * 1024 * 1024;

    // Opens a file for reading only when it is a regular file (a FIFO or device there would block
    // or never end) of at most maxReadBytes (EFBIG, with a log line, beyond); the caller closes
    // it. Null otherwise, *error (when given) the error number. Without followLinks a link at the
    // file's own name is refused (ELOOP).
    static std::FILE* OpenRegularFile(const std::string& path, int* error, bool followLinks = true);

    // The one check for names that come from outside (programs, sub-programs, tools, triggers,
    // uploads, folders): refuses empty and absolute names, any ".." component, control
    // characters (a line end in a name would forge log lines) and bytes that are not UTF-8 text
    // (the name goes into XML files), so the name stays below the folder it is appended to;
    // subfolders are allowed.
    static bool IsConfinedName(const std::string& name);
    // base (ending in "/") + name when the name passes IsConfinedName and the folder it names a
    // file in, with its links resolved, still lies below base with its links resolved; false and
    // nothing written otherwise. Parts that do not exist yet are taken as written.
    static bool ConfinedPath(const std::string& base, const std::string& name, std::string* path);

    // Where Delete, Move and moveFile send their failure lines (null: standard error).
    using FailureReport = void (*)(const std::string& text);
    static void SetFailureReport(FailureReport report);
    static void ReportFailure(const std::string& text);
};

// True when the file can be opened for reading.
bool fileExists(const std::string& path);
// Renames from to to only when from exists and to does not; a failed rename is logged as
// "Moving file '%s' to '%s' failed: %s". An existing target is never overwritten.
void moveFile(const std::string& from, const std::string& to);
// As moveFile, but hands the failure text to the caller instead of logging it (the log's own
// rotation cannot log while it holds the log). Returns false only when a rename failed.
bool moveFileQuiet(const std::string& from, const std::string& to, std::string* failure);
// Removes the file when it exists: 0 success or absent, -1 failure.
int deleteFile(const std::string& path);
