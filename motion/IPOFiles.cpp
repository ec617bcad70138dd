// The interpreter's program files: writing, deletion and the program browser.
#include "motion/IPO.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/DisplayMessages.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/StringHelper.h"
#include "motion/IPOInternal.h"

using IpoInternal::Formatted;

// ---------------------------------------------------------------------------------------------
// Writing and deletion

int IPO::WriteXMLFile(int /*unused*/, const char* fileName)
{
    // Returns the number of statements written, or 0 for each kind of failure. The text is built
    // completely in memory first, so a statement that fails to write leaves the old file
    // untouched.
    LogSingleton& log = LogSingleton::instance();
    // The statements are shared, not copied: the file is written outside the lock, so the control
    // cycle never waits for the disk.
    std::vector<std::shared_ptr<Command>> statements;
    {
        std::lock_guard<std::mutex> lock(programsMutex);
        // Only the main program at index 0 is written. Sub-programs sit behind it in the list and
        // are not saved here.
        if (!programs.empty()) {
            statements = programs[0].commands;
        }
    }
    if (statements.empty()) {
        log.add("IPO:    Cannot write, no Program loaded");
        DisplayMessages::instance().ServerSetMessage("No Program to write");
        return 0;
    }
    const std::string name = fileName != nullptr ? fileName : "";
    // Logs the reason but shows the user just the file name. It returns 0 so that each refusal
    // below can be a single return statement.
    auto fail = [&log, &name](const std::string& why) {
        log.addError("IPO: Could not write XML program file " + name + ": " + why);
        DisplayMessages::instance().ServerSetMessage("Error: Could not write file " + name);
        return 0;
    };
    // Only a name the loader takes: a file it cannot load back would be a program lost.
    std::string path;
    // ConfinedPath also fills path, which every later step uses. As for length, "a.x" with 3
    // characters is refused while "ab.x" with 4 passes.
    if (!IsProgramName(name) || !Filesystem::ConfinedPath(ProgramsDirectory(), name, &path)) {
        return fail("name not allowed");
    }
    // The rename would replace a link at that name, and the loader never follows one.
    if (Filesystem::IsLink(path)) {
        return fail("the file is a link");
    }
    log.add("IPO: Starting to write XML program file " + path);

    // The statements write into memory (their stream's buffer is a text buffer, never a file);
    // the text then replaces the file through a synced temporary beside it.
    std::stringbuf text;
    bool good = false;
    {
        std::ofstream out;
        // The cast is needed because ofstream's own rdbuf() takes no argument and hides the base
        // version that swaps the buffer. The stream is never opened. text is declared outside this
        // block, so it outlives the stream that points at it.
        static_cast<std::ostream&>(out).rdbuf(&text);
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?><Program>";
        int number = 0;
        for (const std::shared_ptr<Command>& command : statements) {
            if (command) {
                command->WriteXML(&out, number);
            }
            // Counts empty slots too, so the number handed to WriteXML stays the statement's index
            // in the list.
            ++number;
        }
        out << "</Program>";
        out.flush();
        // Read after the flush, so an error from any statement shows up here, before the disk is
        // touched.
        good = out.good();
    }
    if (!good) {
        return fail("write failed");
    }
    int error = 0;
    if (!Filesystem::ReplaceFile(path, text.str(), &error)) {
        // ReplaceFile can fail with error still 0, and strerror(0) would then report a success
        // text.
        return fail(error != 0 ? std::strerror(error) : "write failed");
    }
    const int count = static_cast<int>(statements.size());
    log.addFormat("IPO: XML program file written with %d commands", count);
    DisplayMessages::instance().ServerSetMessage(Formatted(64, "%d Cmds written", count));
    return count;
}

// Returns 0 when the file is gone and -1 otherwise. A null name is handled as an empty one. The
// check order matters: ConfinedPath fills the path that IsLink and unlink then use. IsProgramName
// is not asked, so a name with a blank can be deleted although it cannot be loaded.
int IPO::DeleteProgramFile(const char* fileName)
{
    LogSingleton& log = LogSingleton::instance();
    const std::string name = fileName != nullptr ? fileName : "";
    std::string path;
    // A link at the name is left alone, like the loader and the writer leave it.
    if (Filesystem::ConfinedPath(ProgramsDirectory(), name, &path) && !Filesystem::IsLink(path) &&
        ::unlink(path.c_str()) == 0) {
        log.add("Deleted file " + name);
        DisplayMessages::instance().DisplayAndServerSetMessage("Deleted file " + name);
        return 0;
    }
    log.add("Error: Could not delete file " + name);
    DisplayMessages::instance().DisplayAndServerSetMessage("Error: Could not delete file " + name);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Program browser

int IPO::GetFilename(int index, std::string* name)
{
    // The mutex is recursive because the other browser methods call this one while they already
    // hold it. Besides the return value, each call refreshes progShowEntries.
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    // Plain joining works because ProgramsDirectory ends in "/" and progPath is either empty or
    // ends in "/".
    const std::string directory = ProgramsDirectory() + progPath;
    // A folder that leads out of the programs (through a link) is not listed.
    const bool confined = progPath.empty() || Filesystem::ConfinedPath(ProgramsDirectory(), progPath, nullptr);
    DIR* dir = confined ? ::opendir(directory.c_str()) : nullptr;
    if (dir == nullptr) {
        if (!confined) {
            // opendir was not called in this case, so errno is set by hand to give perror a
            // matching reason.
            errno = EACCES;
        }
        std::perror("could not open dir");
        // name is left as it was on this path, so a default the caller put there survives.
        progShowEntries = 0;
        return 0;
    }
    std::vector<std::string> entries;
    // The way up is offered only below the base folder. It is added before the sort, so the
    // comparator decides its position.
    if (!progPath.empty()) {
        entries.emplace_back("../");
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        // Skips "." and ".." as well as hidden files.
        if (entryName.empty() || entryName[0] == '.') {
            continue;
        }
        // stat follows links, so a link to a folder is listed as a folder. An entry that stat
        // cannot read is listed like a file.
        struct stat info {};
        const bool isDirectory =
            ::stat((directory + entryName).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        // Entries are relative to the programs directory, not to the open folder: with progPath
        // "a/", the folder "b" becomes "a/b/". They can therefore go to LoadDirectoryOrProgram
        // unchanged.
        entries.push_back(progPath + entryName + (isDirectory ? "/" : ""));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), DataTypes::fileComparator);
    progShowEntries = static_cast<int>(entries.size());
    if (name != nullptr) {
        // A selection beyond the list, for instance after files were deleted, yields "n/a" while
        // the true count is still returned.
        if (index < 0 || index >= progShowEntries) {
            *name = "n/a";
        } else {
            *name = entries[static_cast<std::size_t>(index)];
        }
    }
    return progShowEntries;
}

// The preset name is returned when the folder cannot be opened. An index out of range gives "n/a"
// instead.
std::string IPO::GetCurrentProgShowName()
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    std::string name = "storage01.xml";
    GetFilename(progShowCnt, &name);
    return name;
}

void IPO::SendCurrentProgShowName()
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    std::string name = GetCurrentProgShowName();
    if (name.size() > 1) {
        // The search starts before the last character to step over a folder's own trailing slash:
        // "a/b/" is searched from position 2, finds the slash at 1 and is shown as "b/". The size
        // check above keeps size() - 2 from wrapping around.
        const std::size_t slash = name.rfind('/', name.size() - 2);
        if (slash != std::string::npos) {
            name = name.substr(slash + 1);
        }
    }
    LogSingleton::instance().addFormat("IPO:     Sending selected filename %d: %s", progShowCnt, name.c_str());
    DisplayMessages::instance().DisplaySetFilename(name);
}

// Placeholders such as "n/a" are tested against the disk like other names, so they count as files
// only if such a file exists.
bool IPO::IsSelectedEntryAFile()
{
    const std::string name = GetCurrentProgShowName();
    std::string path;
    return Filesystem::ConfinedPath(ProgramsDirectory(), name, &path) && Filesystem::IsFile(path);
}

// Returns -1 after a folder change and 2 for a folder that is not allowed. Otherwise the result is
// LoadProgram's, where 0 means the load has started, not finished.
int IPO::LoadDirectoryOrProgram(const std::string& name)
{
    LogSingleton& log = LogSingleton::instance();
    // A folder named without its trailing "/" is still that folder, not a program to load.
    std::string entry = name;
    std::string path;
    if (entry == "..") {
        entry = "../";
    } else if (!entry.empty() && entry.back() != '/' &&
               Filesystem::ConfinedPath(ProgramsDirectory(), entry, &path) && Filesystem::IsDirectory(path)) {
        entry += '/';
    }
    if (!entry.empty() && entry.back() == '/') {
        // "../" skips the check because SetProgPath shortens progPath for it instead of joining it
        // to a path, and an empty progPath stays empty.
        if (entry != "../" && !Filesystem::ConfinedPath(ProgramsDirectory(), entry, nullptr)) {
            log.addFormat("IPO: Program directory not allowed: %s", entry.c_str());
            return 2;
        }
        log.addFormat("IPO: Changing program directory %s", entry.c_str());
        // Held over both calls, so the name sent belongs to the folder just entered.
        std::lock_guard<std::recursive_mutex> lock(browserMutex);
        SetProgPath(entry);
        SendCurrentProgShowName();
        return -1;
    }
    log.add(Formatted(1024, "IPO: Loading program %s", entry.c_str()));
    // The order counts: the old program is stopped before its statements go, and DeleteAll forgets
    // the program name, so it has to run before LoadProgram stores the new one.
    Stop(StopUser, "");
    DeleteAll();
    OffsetReset();
    return LoadProgram(entry, false);
}

int IPO::LoadCurrentDirectoryOrProgram()
{
    return LoadDirectoryOrProgram(GetCurrentProgShowName());
}

void IPO::GotoBasedir()
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    // Selection, folder and stack are reset together, since stacked selections belong to folders
    // that are being left.
    progShowCnt = 0;
    progPath.clear();
    progShowCntStack.clear();
    std::string ignored;
    // Called for its side effect of refreshing progShowEntries for the base folder.
    GetFilename(0, &ignored);
}

void IPO::SetProgPath(std::string entry)
{
    std::lock_guard<std::recursive_mutex> lock(browserMutex);
    if (entry == "../" || entry == "..") {
        // Cuts the last folder: "a/b/" becomes "a/", and "a/" has no earlier slash and becomes
        // empty.
        if (progPath.size() > 1) {
            const std::size_t slash = progPath.rfind('/', progPath.size() - 2);
            progPath = slash == std::string::npos ? std::string() : progPath.substr(0, slash + 1);
        } else {
            progPath.clear();
        }
        // Going up restores the selection that was saved when the folder was entered. With an
        // empty stack the selection stays as it is.
        if (!progShowCntStack.empty()) {
            progShowCnt = progShowCntStack.back();
            progShowCntStack.pop_back();
        }
        return;
    }
    // progPath always ends in "/": its entries are appended to it.
    if (entry.empty() || entry.back() != '/') {
        entry += '/';
    }
    // A refused folder leaves progPath and the stack unchanged, so the two stay in step.
    if (!Filesystem::ConfinedPath(ProgramsDirectory(), entry, nullptr)) {
        LogSingleton::instance().addFormat("IPO: Program directory not allowed: %s", entry.c_str());
        return;
    }
    // Replaces the path instead of appending, because listed entries already carry the folders
    // above them.
    progPath = entry;
    progShowCntStack.push_back(progShowCnt);
}
