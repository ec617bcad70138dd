// The process-wide log: its lines, files and their rotation, the ring of recent lines and the console.
#pragma once

#include "foundation/Clock.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class LogSingleton {
public:
    // Receives every console line (without its line feed); toStdErr marks lines of addError.
    using ConsoleSink = std::function<void(bool toStdErr, const std::string& line)>;

    // How an instance is built. The defaults are the production behaviour.
    struct Options {
        Clock* clock = nullptr;        // null: the system clock
        std::string workingDirectory;  // empty: the process's working directory
        std::string logDirectory;      // empty: the working directory
        ConsoleSink console;           // empty: standard output and standard error
    };

    static constexpr int linesPerFile = 5000;
    // When a new file cannot be opened, the rotation is tried again after this many lines.
    static constexpr int rotationRetryLines = 100;
    static constexpr int ringSize = 500;
    static constexpr int addFormatBufferSize = 1024;
    // Lines a queued thread may have waiting for the writer; further lines are dropped and counted.
    static constexpr int queuedLinesMax = 1000;

    // The process-wide object. Created on first use (the executable uses it during static
    // initialisation) and never destroyed, so threads that outlive main may still log.
    static LogSingleton& instance();
    // Creates the process-wide object with these options if it does not exist yet; returns it.
    static LogSingleton& CreateInstance(const Options& options);

    // A separate instance, e.g. for a test in its own folder. Waits 2 s (on its clock) and
    // rotates the log files of its log folder, like the process-wide object.
    explicit LogSingleton(const Options& options);
    LogSingleton();
    virtual ~LogSingleton();
    LogSingleton(const LogSingleton&) = delete;
    LogSingleton& operator=(const LogSingleton&) = delete;

    // ---- log lines ----
    void add(const std::string& text);
    // As add, with the console copy on standard error.
    void addError(const std::string& text);
    // "%s %d" of text and value.
    void add(const std::string& text, int value);
    // "%s %.1f" of text and value.
    void add(const std::string& text, float value);
    // printf-style into 1024 bytes (longer output is cut), then add. The format is a literal;
    // outside texts go in as arguments.
    void addFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Number of unread ring lines before the call; when not 0, moves the oldest into *out.
    int GetLogMessage(std::string* out);
    // Writes the lines queued by queued threads, then flushes the file.
    void Flush();
    // Lines logged from the calling thread from now on go through a bounded queue to a writer
    // thread, so that logging never waits for the file, its rotation or the console (the control
    // cycle's thread). Every other thread writes at once, after the queued lines.
    static void QueueLinesOfThisThread(bool on);
    // Queued lines lost because the queue was full.
    long long DroppedQueuedLines() const { return droppedQueued_.load(); }
    // text with every control character (and DEL) written as "\xNN", so that no name or text from
    // outside can end a line early or forge a line of its own.
    static std::string EscapeControlCharacters(const std::string& text);
    // Time since start, "%02d:%02d:%02d:%03d" (hours unbounded).
    std::string GetTimeString() const;
    // "%3.1d days   %.2d h   %.2d min" of a number of minutes.
    static std::string GetHourString(int minutes);
    // The nearest of path and its ancestors that holds a "Data" directory, with a trailing "/";
    // path itself (with "/") when none does. The file-system root is never tested.
    static std::string findRootDirectory(const std::string& path);
    // Name of the current log file.
    std::string get_currentLogFile() const;

    // The clock that stamps the lines.
    Clock& GetClock() const { return clock_; }

    // Replaces the console output; returns the previous sink (empty: the real console).
    ConsoleSink SwapConsoleSink(ConsoleSink sink);

    // ---- paths ----
    const std::string& get_programPath() const;
    const std::string& get_rootPath() const;
    // Seam: points the program path and the data root at another working directory
    // (tests use a scratch folder). Earlier texts stay valid for readers that hold them.
    void SetWorkingDirectory(const std::string& directory);

private:
    struct QueuedLine {
        std::string stamp;
        std::string text;
        bool toStdErr;
    };
    void write(const std::string& text, bool toStdErr);
    void writeLineLocked(const std::string& text, bool toStdErr, bool mayRotate);
    void writeLineLocked(const std::string& stamp, const std::string& text, bool toStdErr, bool mayRotate);
    void enqueue(const std::string& text, bool toStdErr);
    void drainQueueLocked();
    void writerLoop();
    void consoleLocked(bool toStdErr, const std::string& line);
    void changeFileLocked();
    void addHeaderLocked();
    std::string logFilePath(int index) const;
    const std::string& internText(const std::string& text);

    Clock& clock_;

    // log
    mutable std::mutex logMutex_;
    std::ofstream file_;
    std::string logDirectory_;
    std::string fileNames_[5];
    int lineCounter_ = 0;
    std::string ring_[ringSize];
    int ringWrite_ = 0;
    int ringRead_ = 0;
    Clock::MonotonicTime startTime_;
    ConsoleSink console_;

    // lines of queued threads; queueMutex_ is never held while writing
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<QueuedLine> queue_;
    bool writerStop_ = false;
    std::thread writer_;
    std::atomic<long long> droppedQueued_{0};
    long long droppedReported_ = 0; // under logMutex_

    // Paths handed out by reference: every text ever set stays alive, the pointers swap whole.
    mutable std::mutex pathMutex_;
    std::deque<std::string> pathTexts_;
    std::atomic<const std::string*> programPath_{nullptr};
    std::atomic<const std::string*> rootPath_{nullptr};
};
