#include "foundation/LogSingleton.h"

#include "foundation/Filesystem.h"
#include "foundation/ThreadSetup.h"

#include <tinyxml2.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// Adds n to a counter, stopping at the ends of the int range instead of wrapping round.
int saturatingAdd(std::atomic<int>& counter, int n)
{
    int value = counter.load();
    int next = 0;
    do {
        if (n > 0 && value > INT_MAX - n) {
            next = INT_MAX;
        } else if (n < 0 && value < INT_MIN - n) {
            next = INT_MIN;
        } else {
            next = value + n;
        }
    } while (!counter.compare_exchange_weak(value, next));
    return next;
}

enum class CountText { Missing, NotANumber, OutOfRange, Good };

// A counter attribute of the counters file: a decimal integer from minimum to INT_MAX, nothing else
// (the XML reader's own conversion wraps "2147483648" round to a negative number).
CountText readCount(const tinyxml2::XMLElement* element, const char* name, long long minimum, int* value)
{
    const char* text = element->Attribute(name);
    if (text == nullptr) {
        return CountText::Missing;
    }
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    const bool digits = end != text && std::isdigit(static_cast<unsigned char>(end[-1]));
    while (end != nullptr && std::isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    if (!digits || *end != '\0') {
        return CountText::NotANumber;
    }
    if (errno == ERANGE || number < minimum || number > INT_MAX) {
        return CountText::OutOfRange;
    }
    *value = static_cast<int>(number);
    return CountText::Good;
}

const char* const upTimeNames[4] = {"UpTimeComplete", "UpTimeLast", "UpTimeEnabled", "UpTimeMotion"};
const char* const upTimeLabels[4] = {"System Variable: UpTimeComplete = ", "System Variable: UpTimeLast =     ",
                                     "System Variable: UpTimeEnabled =  ", "System Variable: UpTimeMotion =   "};

} // namespace

// ---------------------------------------------------------------- construction

LogSingleton& LogSingleton::instance()
{
    LogSingleton* log = processInstance.load(std::memory_order_acquire);
    if (log != nullptr) {
        return *log;
    }
    return CreateInstance(Options{});
}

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
    for (auto& value : systemVars_) {
        value.store(0);
    }
    for (auto& value : accumulatorsMs_) {
        value.store(0);
    }
    logDirectory_ = options.logDirectory.empty() ? options.workingDirectory : options.logDirectory;
    for (int i = 0; i < 5; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "logMessages%02d.txt", i + 1);
        fileNames_[i] = name;
    }
    // Found once: readers hold the texts by reference while the controller runs.
    SetWorkingDirectory(options.workingDirectory.empty() ? currentWorkingDirectory() : options.workingDirectory);

    std::lock_guard<std::mutex> lock(logMutex_);
    consoleLocked(false, "Velnor initing, wait a few seconds...");
    clock_.SleepFor(std::chrono::seconds(2));
    startTime_ = clock_.MonotonicNow();
    lastStorageWrite_ = startTime_;
    displayShownSince_ = startTime_;
    changeFileLocked();
    lineCounter_ = 0;
    consoleLocked(false, "LogSingleton:" + fileNames_[0]);
}

LogSingleton::~LogSingleton()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        writerStop_ = true;
    }
    queueChanged_.notify_all();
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
    if (console_) {
        console_(toStdErr, line);
        return;
    }
    std::FILE* stream = toStdErr ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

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
    if (mayRotate && lineCounter_ > linesPerFile) {
        changeFileLocked();
    }
    ring_[ringWrite_] = stamp + " " + text;
    ringWrite_ = (ringWrite_ + 1) % ringSize;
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
    drainQueueLocked();
    writeLineLocked(clean, toStdErr, true);
}

void LogSingleton::enqueue(const std::string& text, bool toStdErr)
{
    std::string stamp = GetTimeString();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (writerStop_ || static_cast<int>(queue_.size()) >= queuedLinesMax) {
            droppedQueued_.fetch_add(1);
            return;
        }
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
        lines.swap(queue_);
    }
    for (const QueuedLine& line : lines) {
        writeLineLocked(line.stamp, line.text, line.toStdErr, true);
    }
    const long long dropped = droppedQueued_.load();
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
    const int unread = (ringWrite_ - ringRead_ + ringSize) % ringSize;
    if (unread == 0) {
        return 0;
    }
    if (out != nullptr) {
        *out = ring_[ringRead_];
    }
    ringRead_ = (ringRead_ + 1) % ringSize;
    return unread;
}

void LogSingleton::Flush()
{
    std::lock_guard<std::mutex> lock(logMutex_);
    drainQueueLocked();
    if (file_.is_open()) {
        file_.flush();
    }
}

std::string LogSingleton::GetTimeString() const
{
    long long ms = Clock::MillisecondsBetween(startTime_, clock_.MonotonicNow());
    if (ms < 0) {
        ms = 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%03lld", ms / 3600000, (ms / 60000) % 60,
                  (ms / 1000) % 60, ms % 1000);
    return text;
}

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

// ---------------------------------------------------------------- settings

const std::string& LogSingleton::internText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(pathMutex_);
    pathTexts_.push_back(text);
    return pathTexts_.back();
}

void LogSingleton::SetWorkingDirectory(const std::string& directory)
{
    const std::string& program = internText(directory);
    const std::string& root = internText(findRootDirectory(directory));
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

void LogSingleton::set_softwareVersion(const std::string& text, int major, int minor)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    softwareVersion_ = text;
    softwareVersionMajor_ = major;
    softwareVersionMinor_ = minor;
}

const std::string& LogSingleton::get_softwareVersion() const
{
    return softwareVersion_;
}

int LogSingleton::get_softwareVersionMajor() const
{
    return softwareVersionMajor_;
}

int LogSingleton::get_softwreVersionMinor() const
{
    return softwareVersionMinor_;
}

void LogSingleton::set_robotName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    robotName_ = name;
}

const std::string& LogSingleton::get_robotName() const
{
    return robotName_;
}

void LogSingleton::set_robotType(const std::string& type)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    robotType_ = type;
}

const std::string& LogSingleton::get_robotType() const
{
    return robotType_;
}

void LogSingleton::set_robotGripper(const std::string& gripper)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    robotGripper_ = gripper;
}

std::string LogSingleton::get_robotGripper() const
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return robotGripper_;
}

PLCInterfaceConfig LogSingleton::get_plcInterface() const
{
    std::lock_guard<std::mutex> lock(plcInterfaceMutex_);
    return plcInterface_;
}

void LogSingleton::set_plcInterface(const PLCInterfaceConfig& config)
{
    std::lock_guard<std::mutex> lock(plcInterfaceMutex_);
    plcInterface_ = config;
}

void LogSingleton::update_plcInterface(const std::function<void(PLCInterfaceConfig&)>& change)
{
    std::lock_guard<std::mutex> lock(plcInterfaceMutex_);
    change(plcInterface_);
}

void LogSingleton::set_pathGeneratorFlagOptimize(bool optimize)
{
    pathGeneratorFlagOptimize_.store(optimize);
}

bool LogSingleton::get_pathGeneratorFlagOptimize() const
{
    return pathGeneratorFlagOptimize_.load();
}

void LogSingleton::set_pathGeneratorSlicingMS(int ms)
{
    pathGeneratorSlicingMS_.store(ms);
}

int LogSingleton::get_pathGeneratorSlicingMS() const
{
    return pathGeneratorSlicingMS_.load();
}

void LogSingleton::set_opMode(operationMode mode)
{
    opMode_.store(mode);
}

operationMode LogSingleton::get_opMode() const
{
    return opMode_.load();
}

bool LogSingleton::change_opMode(operationMode from, operationMode to)
{
    return opMode_.compare_exchange_strong(from, to);
}

void LogSingleton::set_seriousFailReason(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    seriousFailReason_ = reason;
}

std::string LogSingleton::get_seriousFailReason() const
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return seriousFailReason_;
}

// ---------------------------------------------------------------- message channels

void LogSingleton::SetServerMessageCallback(ServerMessageCallback callback)
{
    auto installed = callback ? std::make_shared<const ServerMessageCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> lock(serverMessageMutex_);
    serverMessageCallback_ = std::move(installed);
}

void LogSingleton::ServerSetMessage(const std::string& text)
{
    std::shared_ptr<const ServerMessageCallback> callback;
    {
        std::lock_guard<std::mutex> lock(serverMessageMutex_);
        callback = serverMessageCallback_;
    }
    if (callback) {
        (*callback)(text);
    }
}

void LogSingleton::DisplayAndServerSetMessage(const std::string& text)
{
    ServerSetMessage(text);
    std::lock_guard<std::mutex> lock(displayMutex_);
    displayQueue_.push_back(text);
    while (static_cast<int>(displayQueue_.size()) > displayQueueMax) {
        displayQueue_.pop_front();
    }
}

bool LogSingleton::DisplayGetMessage(std::string* out)
{
    std::lock_guard<std::mutex> lock(displayMutex_);
    if (displayQueue_.empty()) {
        return false;
    }
    if (out != nullptr) {
        *out = displayQueue_.front();
    }
    const Clock::MonotonicTime now = clock_.MonotonicNow();
    if (displayFirstMessage_) {
        displayFirstMessage_ = false;
        displayShownSince_ = now;
    } else if (Clock::MillisecondsBetween(displayShownSince_, now) > displayShowMs) {
        displayQueue_.pop_front();
        displayShownSince_ = now;
    }
    return true;
}

void LogSingleton::DisplaySetFilename(const std::string& name)
{
    std::lock_guard<std::mutex> lock(displayMutex_);
    displayFilename_ = name;
    displayFilenameNew_ = true;
}

bool LogSingleton::DisplayGetFilename(std::string* out)
{
    std::lock_guard<std::mutex> lock(displayMutex_);
    if (!displayFilenameNew_) {
        return false;
    }
    if (out != nullptr) {
        *out = displayFilename_;
    }
    displayFilenameNew_ = false;
    return true;
}

std::string LogSingleton::getIPAdress() const
{
    std::string result = "Running on IP address: ";
    struct ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (struct ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            char address[INET_ADDRSTRLEN] = {};
            const auto* inet = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &inet->sin_addr, address, sizeof address) == nullptr) {
                continue;
            }
            if (std::strcmp(address, "127.0.0.1") == 0) {
                continue;
            }
            result += address;
            result += "   ";
        }
        ::freeifaddrs(interfaces);
    }
    if (result.size() > 512) {
        result.resize(512);
    }
    return result;
}

// ---------------------------------------------------------------- persistent counters

void LogSingleton::IncreaseSystemVariables(int id, int n)
{
    auto addMilliseconds = [this, n](int slot) {
        const int total = saturatingAdd(accumulatorsMs_[slot], n);
        if (total >= 60000) {
            accumulatorsMs_[slot].fetch_sub(60000);
            saturatingAdd(systemVars_[slot], 1);
        }
    };
    switch (id) {
    case SysVarUpTimeComplete:
        if (n < 0) {
            return;
        }
        addMilliseconds(SysVarUpTimeComplete);
        addMilliseconds(SysVarUpTimeLast);
        break;
    case SysVarUpTimeEnabled:
    case SysVarUpTimeMotion:
        if (n < 0) {
            return;
        }
        addMilliseconds(id);
        break;
    case SysVarProgramStarts:
        saturatingAdd(systemVars_[SysVarProgramStarts], n);
        break;
    default:
        if (id >= SysVarJointDirChanges1 && id <= SysVarJointDirChanges9) {
            saturatingAdd(systemVars_[id], 1);
        }
        break;
    }
}

int LogSingleton::GetSystemVar(SystemVar id) const
{
    const int index = static_cast<int>(id);
    if ((index >= 0 && index <= SysVarProgramStarts) ||
        (index >= SysVarJointDirChanges1 && index <= SysVarJointDirChanges9)) {
        return systemVars_[index].load();
    }
    return -1;
}

std::string LogSingleton::storageText() const
{
    auto var = [this](int id) { return systemVars_[id].load(); };
    char line[1024];
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<!-- Storage for Velnor persistent system and user variable -->\n"
                       "<Data>\n";
    std::snprintf(line, sizeof line,
                  "<SystemVariables UpTimeComplete=\"%d\" UpTimeLast=\"%d\" UpTimeEnabled=\"%d\" "
                  "UpTimeMotion=\"%d\" ProgramStarts=\"%d\"/>\n",
                  var(0), var(1), var(2), var(3), var(4));
    text += line;
    std::snprintf(line, sizeof line,
                  "<JointDirChanges J1=\"%d\" J2=\"%d\" J3=\"%d\" J4=\"%d\" J5=\"%d\" J6=\"%d\" J7=\"%d\" "
                  "J8=\"%d\" J9=\"%d\"/>\n",
                  var(10), var(11), var(12), var(13), var(14), var(15), var(16), var(17), var(18));
    text += line;
    std::snprintf(line, sizeof line,
                  "<UserVariables   User1=\"1.0\" User2=\"1.0\" User3=\"1.0\" User4=\"1.0\" User5=\"1.0\" "
                  "User6=\"1.0\" User7=\"1.0\" User8=\"1.0\" User9=\"1.0\" User10=\"1.0\" "
                  "PartsGood=\"%d\" PartsBad=\"%d\"/>\n",
                  PartsGood.load(), PartsBad.load());
    text += line;
    text += "</Data>\n";
    return text;
}

bool LogSingleton::WriteVariablesToStorage()
{
    return WriteVariablesToStorage(false);
}

bool LogSingleton::WriteVariablesToStorage(bool force)
{
    std::lock_guard<std::mutex> lock(storageMutex_);
    const Clock::MonotonicTime now = clock_.MonotonicNow();
    const long long seconds = Clock::MillisecondsBetween(lastStorageWrite_, now) / 1000;
    if (!force && seconds < storageIntervalSeconds) {
        return false;
    }
    lastStorageWrite_ = now;
    const std::string path = get_rootPath() + storageFileName();
    int error = 0;
    if (!Filesystem::ReplaceFile(path, storageText(), &error)) {
        char text[1024];
        std::snprintf(text, sizeof text, "ERROR - could not write variable Storage file %s: %s", path.c_str(),
                      std::strerror(error));
        addError(text);
        return false;
    }
    return true;
}

void LogSingleton::ReadVariablesFromStorage()
{
    std::lock_guard<std::mutex> lock(storageMutex_);
    const std::string path = get_rootPath() + storageFileName();
    // A kill during an earlier write leaves its temporary behind; nothing else ever removes it.
    if (const int stale = Filesystem::RemoveStaleTemporaries(path)) {
        addFormat("Removed %d stale temporary file(s) of %s", stale, path.c_str());
    }
    addFormat("Reading persistent variables from %s", path.c_str());
    std::FILE* file = Filesystem::OpenRegularFile(path, nullptr);
    if (file == nullptr) {
        addError("ERROR - variable Storage file not found - reseting persistent variables!");
        return;
    }
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError parsed = document.LoadFile(file);
    std::fclose(file);
    if (parsed != tinyxml2::XML_SUCCESS) {
        addError("Could not read file storage file correctly! Reseting persistent variables! ");
        return;
    }
    const tinyxml2::XMLElement* data = document.FirstChildElement("Data");
    if (data == nullptr) {
        addError("LogSingleton: line Data not found in variableStorage file!");
        return;
    }
    const tinyxml2::XMLElement* system = data->FirstChildElement("SystemVariables");
    if (system == nullptr) {
        addError("LogSingleton: line SystemVariables not found in variableStorage file!");
        return;
    }
    // Times and counts the system counts itself are never negative; the parts counters are set by
    // programs too, to any int. A refused value counts as a bad attribute.
    auto readCounter = [this](const tinyxml2::XMLElement* element, const char* name, long long minimum,
                              int* value) {
        const CountText read = readCount(element, name, minimum, value);
        if (read == CountText::OutOfRange) {
            addError(std::string("Persistent variable ") + name + " out of range in variableStorage file: refused!");
        }
        return read;
    };
    for (int id = 0; id < 4; ++id) {
        int value = 0;
        const CountText read = readCounter(system, upTimeNames[id], 0, &value);
        if (read == CountText::Good) {
            systemVars_[id].store(value);
            add(std::string(upTimeLabels[id]) + GetHourString(value));
        } else {
            systemVars_[id].store(0);
            if (read != CountText::OutOfRange) {
                addError(std::string("SystemVariable ") + upTimeNames[id] + " not found: reset to 0!");
            }
        }
    }
    // The file holds the previous start's run time; this start counts from 0.
    systemVars_[SysVarUpTimeLast].store(0);
    int starts = 0;
    const CountText readStarts = readCounter(system, "ProgramStarts", 0, &starts);
    if (readStarts == CountText::Good) {
        systemVars_[SysVarProgramStarts].store(starts);
        add("System Variable: ProgramStarts =   ", starts);
    } else {
        systemVars_[SysVarProgramStarts].store(0);
        if (readStarts != CountText::OutOfRange) {
            addError("SystemVariable ProgramStarts not found: reset to 0!");
        }
    }

    const tinyxml2::XMLElement* user = data->FirstChildElement("UserVariables");
    if (user != nullptr) {
        int value = 0;
        if (readCounter(user, "PartsGood", INT_MIN, &value) == CountText::Good) {
            PartsGood.store(value);
        }
        if (readCounter(user, "PartsBad", INT_MIN, &value) == CountText::Good) {
            PartsBad.store(value);
        }
    } else {
        addError("LogSingleton: line UserVariables not found in variableStorage file!");
    }

    const tinyxml2::XMLElement* joints = data->FirstChildElement("JointDirChanges");
    if (joints != nullptr) {
        for (int j = 0; j < 9; ++j) {
            char name[8];
            std::snprintf(name, sizeof name, "J%d", j + 1);
            int value = 0;
            if (readCounter(joints, name, 0, &value) == CountText::Good) {
                systemVars_[SysVarJointDirChanges1 + j].store(value);
            }
        }
        auto var = [this](int id) { return systemVars_[id].load(); };
        addFormat("System Variable: DirectionChanges = %d %d %d %d %d %d %d %d %d", var(10), var(11), var(12),
                  var(13), var(14), var(15), var(16), var(17), var(18));
    } else {
        addError("LogSingleton: line JointDirChanges not found in variableStorage file!");
    }
}
