// The process-wide log, settings holder, message channels and persistent operating counters.
#pragma once

#include "foundation/Clock.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Operation mode of the whole controller, as exchanged with clients and bus protocols.
enum operationMode : int {
    opModeNormal = 0,          // normal operation
    opModeSeriousFailure = 1,  // serious failure; the serious-failure reason says why, nothing moves
    opModeCanBridge = 2,       // CAN traffic is forwarded for a client; nothing moves
};

// Ids of the persistent counters (5 to 9 are unused).
enum SystemVar : int {
    SysVarUpTimeComplete = 0,  // run time over all starts, minutes
    SysVarUpTimeLast = 1,      // run time of the current start, minutes
    SysVarUpTimeEnabled = 2,   // time with the drives enabled, minutes
    SysVarUpTimeMotion = 3,    // time in motion, minutes
    SysVarProgramStarts = 4,   // program starts
    SysVarJointDirChanges1 = 10,  // direction reversals of joint 1; joint j (1..9) is 9 + j
    SysVarJointDirChanges9 = 18,
};

// Channel numbers of the PLC interface (digital I/O indices from 0; -1 or 64 and above mean none).
struct PLCInterfaceConfig {
    bool Active;
    bool AutoConnect;
    // inputs
    int RequestReferenceNumber;
    int EnableNumber;
    int PlayNumber;
    int PauseNumber;
    int StartMissionNumber;
    int ShutdownNumber;
    int AltStartNumber;
    int AltStopNumber;
    int AddJointNumber;
    int AddLinearNumber;
    // outputs
    int NoFaultNumber;
    int RobotIsReferenced;
    int MissionRunningNumber;
    int FaultNumber;
    int ProgramNotRunningNumber;
    int ProgramRunningNumber;
    // PLC reference sequence: "JointToRef0".."JointToRef8" (joint per step, -1 none) and
    // "RefDelay0".."RefDelay8" (delay after each step, s). A project without the sequence
    // references nothing: the defaults are those of the project file's missing attributes.
    int JointToRef[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    int RefDelay[9] = {5, 5, 5, 5, 5, 5, 5, 5, 5};
};

class LogSingleton {
public:
    // Receives every console line (without its line feed); toStdErr marks lines of addError.
    using ConsoleSink = std::function<void(bool toStdErr, const std::string& line)>;
    using ServerMessageCallback = std::function<void(const std::string& text)>;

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
    static constexpr int displayQueueMax = 10;
    static constexpr int displayShowMs = 500;
    static constexpr int storageIntervalSeconds = 300;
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

    // Replaces the console output; returns the previous sink (empty: the real console).
    ConsoleSink SwapConsoleSink(ConsoleSink sink);

    // ---- settings ----
    const std::string& get_programPath() const;
    const std::string& get_rootPath() const;
    // Seam: points the program path and the data root at another working directory
    // (tests use a scratch folder). Earlier texts stay valid for readers that hold them.
    void SetWorkingDirectory(const std::string& directory);

    void set_softwareVersion(const std::string& text, int major, int minor);
    const std::string& get_softwareVersion() const;
    int get_softwareVersionMajor() const;
    int get_softwreVersionMinor() const;
    int get_softwareVersionMinor() const { return get_softwreVersionMinor(); }

    void set_robotName(const std::string& name);
    const std::string& get_robotName() const;
    void set_robotType(const std::string& type);
    const std::string& get_robotType() const;
    // Changed by the text server while others read it, hence a copy.
    void set_robotGripper(const std::string& gripper);
    std::string get_robotGripper() const;

    // The PLC interface's channels: read by the control cycle, set by the project reader and the
    // text server. Every read is a whole copy and every change a whole write, under one short lock.
    PLCInterfaceConfig get_plcInterface() const;
    void set_plcInterface(const PLCInterfaceConfig& config);
    // Changes some fields in one step, so two writers never lose each other's fields.
    void update_plcInterface(const std::function<void(PLCInterfaceConfig&)>& change);

    void set_pathGeneratorFlagOptimize(bool optimize);
    bool get_pathGeneratorFlagOptimize() const;
    void set_pathGeneratorSlicingMS(int ms);
    int get_pathGeneratorSlicingMS() const;

    void set_opMode(operationMode mode);
    void set_opMode(int mode) { set_opMode(static_cast<operationMode>(mode)); }
    operationMode get_opMode() const;
    // Sets to only while the mode is from, in one step; false (nothing changed) otherwise, so a
    // mode set meanwhile by another thread (a serious failure) is never overwritten.
    bool change_opMode(operationMode from, operationMode to);
    void set_seriousFailReason(const std::string& reason);
    std::string get_seriousFailReason() const;

    // Operation-mode settings of the project file.
    bool operationModesActive = false;
    float manualMaxVelMMPerSec = 250.0f;
    int dInEnableMotionInManualMode = -1;
    int dInOpModeAuto = -1;

    // ---- message channels ----
    // Installed by the text server; queues the text for its clients and returns at once. Set
    // while other threads send messages: each message takes the hook installed at that moment.
    void SetServerMessageCallback(ServerMessageCallback callback);
    // To the text server's clients (when the hook is installed) and to the display queue.
    void DisplayAndServerSetMessage(const std::string& text);
    void ServerSetMessage(const std::string& text);
    // The display's next message; each stays at the front for at least 500 ms.
    bool DisplayGetMessage(std::string* out);
    void DisplaySetFilename(const std::string& name);
    bool DisplayGetFilename(std::string* out);
    // "Running on IP address: " and every IPv4 address but 127.0.0.1, each followed by three blanks.
    std::string getIPAdress() const;

    // ---- persistent counters ----
    std::atomic<int> PartsGood{0};
    std::atomic<int> PartsBad{0};
    void IncreaseSystemVariables(int id, int n);
    int GetSystemVar(SystemVar id) const;
    int GetSystemVar(int id) const { return GetSystemVar(static_cast<SystemVar>(id)); }
    // Writes "variableStorage.xml" when 300 s have passed since the last write; true when written.
    bool WriteVariablesToStorage();
    // force: writes whatever the time since the last write (the process ends).
    bool WriteVariablesToStorage(bool force);
    void ReadVariablesFromStorage();
    static const char* storageFileName() { return "variableStorage.xml"; }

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
    std::string storageText() const;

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

    // settings
    mutable std::mutex settingsMutex_;
    std::string softwareVersion_;
    int softwareVersionMajor_ = 0;
    int softwareVersionMinor_ = 0;
    std::string robotName_;
    std::string robotType_;
    std::string robotGripper_;
    std::string seriousFailReason_ = "na";
    mutable std::mutex serverMessageMutex_;
    std::shared_ptr<const ServerMessageCallback> serverMessageCallback_;
    mutable std::mutex plcInterfaceMutex_;
    PLCInterfaceConfig plcInterface_{};
    std::atomic<bool> pathGeneratorFlagOptimize_{true};
    std::atomic<int> pathGeneratorSlicingMS_{50};
    std::atomic<operationMode> opMode_{opModeNormal};


    // display
    std::mutex displayMutex_;
    std::deque<std::string> displayQueue_;
    Clock::MonotonicTime displayShownSince_;
    bool displayFirstMessage_ = true;
    std::string displayFilename_ = "n/a";
    bool displayFilenameNew_ = false;

    // counters: ids 0..18, and millisecond accumulators of ids 0..3
    std::atomic<int> systemVars_[19] = {};
    std::atomic<int> accumulatorsMs_[4] = {};
    std::mutex storageMutex_;
    Clock::MonotonicTime lastStorageWrite_;
};
