/*
 * Writes log lines to the console, to the current file and to a ring that GetLogMessage empties,
 * and keeps five numbered files by renaming. write escapes a line and then writes it at once under
 * logMutex_ or, on a thread that asked for it, queues it for a writer thread. Methods ending in
 * Locked need logMutex_ held. Where both mutexes are held, logMutex_ is taken before queueMutex_,
 * and the writer releases queueMutex_ before it takes logMutex_. The paths are published through
 * atomic pointers and read without a lock.
 */
#include "foundation/LogSingleton.h"

#include "foundation/Filesystem.h"
#include "foundation/ThreadSetup.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<LogSingleton*> processInstance{nullptr};
thread_local bool queueLinesOfThisThread = false;
std::mutex processInstanceMutex;

// The file helpers below the log report their failures here, from the start of the process on.
void ReportFileFailure(const std::string& text)
{
    LogSingleton::instance().add(text);
}
// Storing the function does not create the log; that waits for the first call of instance or
// CreateInstance.
const bool fileFailuresReachTheLog = (Filesystem::SetFailureReport(&ReportFileFailure), true);

std::string currentWorkingDirectory()
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

// Flushes the file system that holds the folder (the log and counters must survive a power cut).
void syncFolder(const std::string& folder)
{
    // syncfs covers the whole file system that holds the folder; when the folder cannot be opened
    // or the call fails, sync flushes all of them instead.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        ::sync();
        return;
    }
    if (::syncfs(fd) != 0) {
        ::sync();
    }
    ::close(fd);
}

} // namespace

// ---------------------------------------------------------------- construction

LogSingleton& LogSingleton::instance()
{
    // The acquire pairs with the release in CreateInstance: a thread that sees the pointer also
    // sees the finished object.
    LogSingleton* log = processInstance.load(std::memory_order_acquire);
    if (log != nullptr) {
        return *log;
    }
    return CreateInstance(Options{});
}

// Only the options of the first call count. Once the log exists, also when instance made it with
// default options, later calls get the same object back.
LogSingleton& LogSingleton::CreateInstance(const Options& options)
{
    std::lock_guard<std::mutex> lock(processInstanceMutex);
    LogSingleton* log = processInstance.load(std::memory_order_acquire);
    if (log == nullptr) {
        // Never deleted: threads that outlive main may still log.
        log = new LogSingleton(options);
        processInstance.store(log, std::memory_order_release);
    }
    return *log;
}

LogSingleton::LogSingleton() : LogSingleton(Options{}) {}

LogSingleton::LogSingleton(const Options& options)
    : clock_(options.clock != nullptr ? *options.clock : Clock::System()), console_(options.console)
{
    logDirectory_ = options.logDirectory.empty() ? options.workingDirectory : options.logDirectory;
    // Index 0 is logMessages01.txt, the current file; index 4 is logMessages05.txt, the oldest.
    for (int i = 0; i < 5; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "logMessages%02d.txt", i + 1);
        fileNames_[i] = name;
    }
    // Found once: readers hold the texts by reference while the controller runs.
    SetWorkingDirectory(options.workingDirectory.empty() ? currentWorkingDirectory() : options.workingDirectory);

    // The paths must be set before changeFileLocked, whose header reads them through the atomic
    // pointers.
    std::lock_guard<std::mutex> lock(logMutex_);
    consoleLocked(false, "Velnor initing, wait a few seconds...");
    clock_.SleepFor(std::chrono::seconds(2));
    startTime_ = clock_.MonotonicNow();
    changeFileLocked();
    lineCounter_ = 0;
    consoleLocked(false, "LogSingleton:" + fileNames_[0]);
}

LogSingleton::~LogSingleton()
{
    {
        // Set under the mutex, so that the writer cannot test the flag and then miss the
        // notification before it sleeps.
        std::lock_guard<std::mutex> lock(queueMutex_);
        writerStop_ = true;
    }
    queueChanged_.notify_all();
    // Joined before logMutex_ is taken, because the writer needs that mutex to write out what is
    // still queued.
    if (writer_.joinable()) {
        writer_.join();
    }
    std::lock_guard<std::mutex> lock(logMutex_);
    drainQueueLocked();
    if (file_.is_open()) {
        file_.flush();
        file_.close();
        syncFolder(logDirectory_);
    }
}

// ---------------------------------------------------------------- log lines

std::string LogSingleton::logFilePath(int index) const
{
    if (logDirectory_.empty()) {
        return fileNames_[index];
    }
    if (logDirectory_.back() == '/') {
        return logDirectory_ + fileNames_[index];
    }
    return logDirectory_ + "/" + fileNames_[index];
}

std::string LogSingleton::get_currentLogFile() const
{
    return logFilePath(0);
}

void LogSingleton::consoleLocked(bool toStdErr, const std::string& line)
{
    // The sink runs with logMutex_ held, so it must not write a log line directly: the mutex is
    // not recursive.
    if (console_) {
        console_(toStdErr, line);
        return;
    }
    std::FILE* stream = toStdErr ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Since sinks are called under this mutex, the old one is no longer running once it is handed
// back.
LogSingleton::ConsoleSink LogSingleton::SwapConsoleSink(ConsoleSink sink)
{
    std::lock_guard<std::mutex> lock(logMutex_);
    std::swap(console_, sink);
    return sink;
}

std::string LogSingleton::EscapeControlCharacters(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // A line feed becomes the four characters \x0a, so one call stays one line in the file.
        if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

void LogSingleton::writeLineLocked(const std::string& text, bool toStdErr, bool mayRotate)
{
    writeLineLocked(GetTimeString(), text, toStdErr, mayRotate);
}

void LogSingleton::writeLineLocked(const std::string& stamp, const std::string& text, bool toStdErr, bool mayRotate)
{
    consoleLocked(toStdErr, stamp + "     " + text);
    if (file_.is_open()) {
        file_ << stamp << "     " << text << '\n';
        file_.flush();
    }
    ++lineCounter_;
    // The line is already in the old file here. Lines logged by changeFileLocked itself pass
    // mayRotate as false, or it could call itself again through this test.
    if (mayRotate && lineCounter_ > linesPerFile) {
        changeFileLocked();
    }
    ring_[ringWrite_] = stamp + " " + text;
    ringWrite_ = (ringWrite_ + 1) % ringSize;
    // Equal indexes mean an empty ring, so a write that catches up with the reader drops the
    // oldest unread line; at most ringSize - 1 lines wait.
    if (ringWrite_ == ringRead_) {
        ringRead_ = (ringRead_ + 1) % ringSize;
    }
}

void LogSingleton::QueueLinesOfThisThread(bool on)
{
    queueLinesOfThisThread = on;
}

void LogSingleton::write(const std::string& text, bool toStdErr)
{
    const std::string clean = EscapeControlCharacters(text);
    if (queueLinesOfThisThread) {
        enqueue(clean, toStdErr);
        return;
    }
    std::lock_guard<std::mutex> lock(logMutex_);
    // Lines queued earlier go out first, each with the stamp it got when it was queued.
    drainQueueLocked();
    writeLineLocked(clean, toStdErr, true);
}

void LogSingleton::enqueue(const std::string& text, bool toStdErr)
{
    std::string stamp = GetTimeString();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // A full queue refuses the new line and counts it rather than make the thread wait;
        // drainQueueLocked reports the count.
        if (writerStop_ || static_cast<int>(queue_.size()) >= queuedLinesMax) {
            droppedQueued_.fetch_add(1);
            return;
        }
        // Started by the first queued line. If the thread cannot be created, that line counts as
        // dropped and the next one tries again.
        if (!writer_.joinable()) {
            try {
                writer_ = std::thread(&LogSingleton::writerLoop, this);
            } catch (...) {
                droppedQueued_.fetch_add(1);
                return;
            }
        }
        queue_.push_back(QueuedLine{std::move(stamp), text, toStdErr});
    }
    queueChanged_.notify_one();
}

void LogSingleton::drainQueueLocked()
{
    std::deque<QueuedLine> lines;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // The swap holds queueMutex_ only briefly, so threads that queue lines do not wait for the
        // console or the file.
        lines.swap(queue_);
    }
    for (const QueuedLine& line : lines) {
        writeLineLocked(line.stamp, line.text, line.toStdErr, true);
    }
    const long long dropped = droppedQueued_.load();
    // The total only grows, and the difference is what is new: with 12 dropped and 9 reported, the
    // line says 3.
    if (dropped != droppedReported_) {
        char text[128];
        std::snprintf(text, sizeof text, "LogSingleton: %lld queued log lines dropped, the writer fell behind",
                      dropped - droppedReported_);
        droppedReported_ = dropped;
        writeLineLocked(text, true, true);
    }
}

void LogSingleton::writerLoop()
{
    // The control cycle's first queued line starts this thread: it writes files at normal priority.
    ThreadSetup::Begin("log-writer");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueChanged_.wait(lock, [this] { return writerStop_ || !queue_.empty(); });
            // A stop does not end the loop while lines are left; they are written first.
            if (queue_.empty() && writerStop_) {
                return;
            }
        }
        try {
            std::lock_guard<std::mutex> lock(logMutex_);
            drainQueueLocked();
        } catch (...) {
            // a console sink that throws loses its lines, never the writer
        }
    }
}

void LogSingleton::add(const std::string& text)
{
    write(text, false);
}

void LogSingleton::addError(const std::string& text)
{
    write(text, true);
}

void LogSingleton::add(const std::string& text, int value)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%s %d", text.c_str(), value);
    add(std::string(buffer));
}

void LogSingleton::add(const std::string& text, float value)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%s %.1f", text.c_str(), static_cast<double>(value));
    add(std::string(buffer));
}

void LogSingleton::addFormat(const char* format, ...)
{
    char buffer[addFormatBufferSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
    }
    add(std::string(buffer));
}

int LogSingleton::GetLogMessage(std::string* out)
{
    std::lock_guard<std::mutex> lock(logMutex_);
    // Adding ringSize keeps the difference positive after the write index has wrapped: with a size
    // of 8, write 1 and read 6 give 3 unread.
    const int unread = (ringWrite_ - ringRead_ + ringSize) % ringSize;
    if (unread == 0) {
        return 0;
    }
    if (out != nullptr) {
        *out = ring_[ringRead_];
    }
    // The line is consumed even when out is null. The result counts it too, so 1 means that none
    // is left.
    ringRead_ = (ringRead_ + 1) % ringSize;
    return unread;
}

void LogSingleton::Flush()
{
    std::lock_guard<std::mutex> lock(logMutex_);
    // Written lines are flushed one by one already; this brings out those still queued.
    drainQueueLocked();
    if (file_.is_open()) {
        file_.flush();
    }
}

std::string LogSingleton::GetTimeString() const
{
    // 3723004 milliseconds give 01:02:03:004; the hours do not wrap at 24.
    long long ms = Clock::MillisecondsBetween(startTime_, clock_.MonotonicNow());
    if (ms < 0) {
        ms = 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%03lld", ms / 3600000, (ms / 60000) % 60,
                  (ms / 1000) % 60, ms % 1000);
    return text;
}

// 1505 minutes give 1 day, 1 hour and 5 minutes: 1505 / 1440 = 1, 25 % 24 = 1, 1505 % 60 = 5.
std::string LogSingleton::GetHourString(int minutes)
{
    char text[128];
    std::snprintf(text, sizeof text, "%3.1d days   %.2d h   %.2d min", minutes / 1440, (minutes / 60) % 24,
                  minutes % 60);
    return text;
}

void LogSingleton::changeFileLocked()
{
    // The new file is opened before any old one is moved or removed: when it cannot be (no
    // descriptor left, a full disk) the history stays whole and the current file goes on.
    const std::string fresh = logFilePath(0) + ".new";
    std::ofstream next(fresh, std::ios::out | std::ios::trunc);
    if (!next.is_open()) {
        const int error = errno;
        // Sets the count back below the limit, so the next attempt comes about rotationRetryLines
        // lines later and not with the very next line.
        lineCounter_ = linesPerFile - rotationRetryLines;
        if (!file_.is_open()) {
            // No file to keep writing to (the folder is not there): console and ring as before.
            return;
        }
        char text[512];
        std::snprintf(text, sizeof text, "Log: could not open a new log file '%s' (%s); the old files are kept",
                      fresh.c_str(), std::strerror(error));
        writeLineLocked(text, false, false);
        return;
    }
    std::vector<std::string> failures;
    std::string failure;
    deleteFile(logFilePath(4));
    // The oldest goes first, because moveFileQuiet leaves an existing target alone: 04 moves to
    // the freed 05, then 03 to 04, then 02 to 03.
    for (int i = 3; i >= 1; --i) {
        if (!moveFileQuiet(logFilePath(i), logFilePath(i + 1), &failure)) {
            failures.push_back(failure);
        }
    }
    if (file_.is_open()) {
        file_.flush();
        file_.close();
    }
    if (!moveFileQuiet(logFilePath(0), logFilePath(1), &failure)) {
        failures.push_back(failure);
    }
    if (!moveFileQuiet(fresh, logFilePath(0), &failure)) {
        failures.push_back(failure);
    }
    syncFolder(logDirectory_);
    // An open stream is not tied to the name, so it goes on writing to the same file after the
    // rename.
    file_ = std::move(next);
    lineCounter_ = 0;
    addHeaderLocked();
    // Logged into the new file; these lines never start a rotation of their own.
    for (const std::string& text : failures) {
        writeLineLocked(text, false, false);
    }
}

void LogSingleton::addHeaderLocked()
{
    if (file_.is_open()) {
        file_ << "ZEL Velnor LogFile.\n";
    }
    consoleLocked(false, "ZEL Velnor");
    if (file_.is_open()) {
        const std::time_t now = std::chrono::system_clock::to_time_t(clock_.RealTimeNow());
        std::tm local{};
        localtime_r(&now, &local);
        char date[64];
        if (std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y\n", &local) == 0) {
            date[0] = '\0';
        }
        file_ << date;
    }
    consoleLocked(false, "Program path: " + get_programPath());
    consoleLocked(false, "Root path: " + get_rootPath());
    if (file_.is_open()) {
        file_ << '\n';
        file_.flush();
    }
    lineCounter_ += 3;
}

// Climbs to the nearest folder that holds a Data folder: from /opt/app/bin it tries that, then
// /opt/app, then /opt, but not the root. Without a match it returns the path itself. The result
// ends in a slash in each case.
std::string LogSingleton::findRootDirectory(const std::string& path)
{
    if (path.empty()) {
        // The working directory could not be read: stay relative to it.
        return "./";
    }
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    for (;;) {
        if (dir != "/" && Filesystem::IsDirectory(dir + "/Data")) {
            return dir + "/";
        }
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            break;
        }
        dir.erase(slash);
    }
    return path.back() == '/' ? path : path + "/";
}

// ---------------------------------------------------------------- paths

const std::string& LogSingleton::internText(const std::string& text)
{
    // Older texts are kept, so references handed out before a later SetWorkingDirectory stay
    // valid. The container must not move its elements when one is appended.
    std::lock_guard<std::mutex> lock(pathMutex_);
    pathTexts_.push_back(text);
    return pathTexts_.back();
}

void LogSingleton::SetWorkingDirectory(const std::string& directory)
{
    const std::string& program = internText(directory);
    const std::string& root = internText(findRootDirectory(directory));
    // Published only once the text is complete; the release pairs with the acquire in the getters.
    programPath_.store(&program, std::memory_order_release);
    rootPath_.store(&root, std::memory_order_release);
}

const std::string& LogSingleton::get_programPath() const
{
    return *programPath_.load(std::memory_order_acquire);
}

const std::string& LogSingleton::get_rootPath() const
{
    return *rootPath_.load(std::memory_order_acquire);
}
