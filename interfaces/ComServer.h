// One text-protocol client connection: its reader thread, its outgoing queue and writer thread, and the client's state that the controller reads.
#pragma once

#include "core/CommandPath.h"
#include "core/OperatorCommand.h"
#include "foundation/Clock.h"
#include "foundation/RobotState.h"
#include "interfaces/ConfigTargets.h"
#include "interfaces/KvtFrame.h"
#include "interfaces/TelegramQueue.h"
#include "motion/IpoEvents.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class ProjectManager;
class RobotMaster;
class IPO;
namespace Programs {
class MemoryPosition;
}
namespace Cloud {
class MqttClient;
}

// Created, made active or passive, started and finally deleted by ComServerManager; other code
// reaches a connection only through the manager, under its connection-list lock.
class ComServer {
public:
    static constexpr int maxServerMessages = 10;
    // A pause this long inside a frame ends the connection (read error 41).
    static constexpr int bodyTimeoutMs = 1000;
    // A client that takes no byte of what waits for it for this long, or whose queue stays full
    // this long without once catching up, is closed.
    static constexpr int writeTimeoutMs = 1000;
    // Telegrams waiting for the writer, at most this many (room for a burst of replies or CAN frames).
    static constexpr std::size_t outgoingCapacity = 256;
    // The reader takes the next request only while this much room is left for its replies, so a
    // client that floods requests slows itself, and loses none of its replies.
    static constexpr std::size_t replyRoom = 64;
    // The kernel's share of what waits for a slow client is kept small, so that what it still
    // receives is the newest status rather than seconds-old ones.
    static constexpr int socketSendBuffer = 16 * 1024;
    // Lines a client's input may cause of one kind within the window; the rest are counted and
    // summed up in one line when the window ends.
    static constexpr int repeatedLinesPerWindow = 10;
    static constexpr int repeatedLinesWindowMs = 10000;

    ComServer(RobotMaster* rm, ProjectManager* pm, Cloud::MqttClient* cloud, int socket);
    // Stops the reader thread and waits for it; closes the socket if it is still open.
    virtual ~ComServer();
    ComServer(const ComServer&) = delete;
    ComServer& operator=(const ComServer&) = delete;

    void StartServer();
    void StopServer();
    // Wakes a reader or sender blocked on the socket (the server stops).
    void ShutdownSocket();
    // True once the reader thread has handed the connection back (closed callback called).
    bool Finished() const { return finished_.load(); }

    // Queues one telegram for the writer, which frames, numbers and sends it; nothing while not
    // running, nothing if it holds a token. Never waits on the socket.
    void SendToClient(const std::string& payload);
    // The number the log's lines about this connection name it by (1 for the first since start).
    int ClientNumber() const { return clientNumber_; }
    // Dropped telegrams of every connection since the process started.
    static unsigned long long DroppedTelegramsAll();
    bool IsActive() const { return !passive_.load(); }
    bool IsRunning() const { return running_.load(); }
    void SetActive(bool active);
    void PublishActiveState();
    void RequestActivate(bool active);

    // The 9 jog values; closes the client once its last "ALIVEJOG" is the jog dead-man's time
    // old (on the controller's monotonic clock, whatever the main loop's pace).
    void GetJogValues(float* out);
    // When the last "ALIVEJOG" arrived; false before the first and after the watchdog expired.
    bool JogAliveSince(Clock::MonotonicTime* at) const;
    void ResetJogValues();

    void SetCurrentPos(const DataTypes::RobotState& rs)
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_ = rs;
    }
    void OnServerMessage(const std::string& text);
    void SendServerMessage();

    // ---- telegrams the server sends unasked (main thread, or the manager's sender thread) ----
    void PublishData();
    void PublishConfiguration();
    void ProcessIPOResults(KVTEventType type, int commandIndex, int programIndex, const std::string& text);
    void SendVariable(const std::shared_ptr<const Programs::MemoryPosition>& variable);
    // "CONFIG Cloud": switched on, credentials stored, connected, then the quoted names.
    void PublishCloudInfo();
    void CANReceiveCallback(int id, int length, const unsigned char* data, long time, timespec receiveTime);
    // The Modbus server, cloud client and restart worker the "CONFIG" requests reach; set before StartServer.
    ConfigTargets::Targets configTargets;
    // The lines of the camera slot of the rotation; empty while no camera is configured.
    std::function<std::vector<std::string>()> cameraLines;

    // The request interpreter, called by the reader thread with each complete frame (zero after it).
    // What changes the controller's state goes to the main loop through the connection's command
    // source, in order; its replies leave after it has acted.
    void ParseMessage(char* frame, int length);
    // How long the reader waits for room in the command source, for its own requests to have run
    // (before a start waits for a load), at most.
    static constexpr int ownRequestsWaitMs = 20000;

    std::function<void(ComServer*)> connectionClosedCallback;
    std::function<void(ComServer*, bool)> changeActiveRequestCallback;
    // Where the operator codes this client leaves are carried out, on the main loop's thread while
    // the client is active; set before StartServer.
    OperatorCommandTarget* operatorTarget = nullptr;

    // The status telegram of a state (the payload, without the frame).
    static std::string StatusTelegram(const DataTypes::RobotState& rs, int motionType, int operationMode);
    // "VARINFO ValuePosVariable ..." (asPosition) or "VARINFO ValueNrVariable ...", whatever its kind.
    static std::string VariableTelegram(const Programs::MemoryPosition& variable, bool asPosition);

    // CAN bridge mode, process-wide; one rule for the requests and the end of a connection.
    // Operation mode 2 only from mode 0 (that mode remembered); true when switched.
    static bool SwitchOnCanBridge();
    // Back to the remembered mode only from mode 2, so no client clears a serious failure; true
    // when switched.
    static bool SwitchOffCanBridge();

private:
    void Enqueue(const std::string& payload, TelegramQueue::Kind kind);
    void WriteLoop();
    // Tells the writer to end (after its bounded drain) and waits for it.
    void StopWriter();
    // Takes what waits into out as frames; false when nothing waits (the client has caught up).
    bool TakeQueued(std::string& out);
    void FailWrite(const char* why);
    // The reader's wait until the queue has room for a request's replies (or the connection ends).
    void WaitForReplyRoom();
    // A line the client's input causes, limited per kind (see repeatedLinesPerWindow).
    void LogRepeated(const char* kind, const std::string& text);
    // Sums up the kinds whose window has ended (all of them when ending).
    void FlushRepeated(bool ending);

    // The request of a frame, whatever thread it runs on.
    void Dispatch(const char* frame, int length, const std::vector<std::string>& words);
    // True for requests that neither change nor read the controller (they may be answered on the
    // reader thread while nothing of this client waits).
    static bool ReadsNothing(const std::vector<std::string>& words);
    // True for requests that leave an operator code for the main loop to carry out.
    static bool LeavesOperatorCode(const std::vector<std::string>& words);
    // Posts the frame's request to the command source, waiting for room; false once the connection ends.
    bool PostRequest(const char* frame, int length, bool normalPassOnly);
    // Posts action to run on the main loop's thread, its replies sent after it; waits for room.
    bool PostAction(std::function<void()> action, bool normalPassOnly);
    // A request that threw on the main loop's thread ends this connection, as a read error does.
    void EndAfterFailedRequest();
    // The reader's wait until every request it posted has run (bounded, or the connection ends).
    void WaitForOwnRequests();
    // The second half of "LoadLogicProgram" once the reader saw the load end (main loop's thread).
    void FinishLogicProgramLoad(int result);

    void threadComLoop();
    void ReadLoop();
    void EndConnection();
    void HandleAliveJog(const char* frame);
    // The controller's clock: the jog's dead-man and the window of repeated lines run on it.
    Clock& JogClock() const;
    void CloseSocketLocked();

    // ---- "CMD" requests (ComServerCmd.cpp) ----
    // The table of sub-command words, their access and their handlers.
    struct CmdWords;
    // False when the sub-command word is not one this connection may use.
    bool HandleCmd(const char* frame, int length, const std::vector<std::string>& words);
    void LeaveCommand(int code, int intParam = 0, float floatParam = 0.0f);
    // A start right after a load from the same client waits (bounded) until the load has ended.
    void WaitForMotionLoad();
    void CmdReferencingInfo();
    // Stops the logic program and starts loading the new one; the reader waits for the load and
    // then posts its second half.
    void CmdLoadLogicProgram(const char* frame);
    void CmdUploadInit(const char* frame);
    void CmdUploadLine(const char* frame, int length);
    void CmdUploadFinish();
    // Ends a failed upload: the temporary goes, the log and every client get "Upload of %s failed: %s".
    void FailUpload(int error);
    void CmdMove(const char* frame, const std::vector<std::string>& words);
    void CloseUpload();

    // ---- "VAR", "SYSTEM", "CANBridge" and "PROG" requests (ComServerVar.cpp, ComServerSystem.cpp,
    // ComServerCANBridge.cpp, ComServerProg.cpp); false when the word is not one this connection may use ----
    bool HandleVar(const char* frame, const std::vector<std::string>& words);
    bool HandleSystem(const char* frame, const std::vector<std::string>& words);
    bool HandleCanBridge(const char* frame, const std::vector<std::string>& words);
    void HandleProg(const char* frame, const std::vector<std::string>& words);
    void VarSetter(const char* frame, const std::string& word, const std::string& name);
    void CanBridgeMessage(const char* frame);

    // ---- "CONFIG" requests (ComServerConfig*.cpp) ----
    // False when the item word is not recognised.
    bool HandleConfig(const char* frame, const std::vector<std::string>& words);
    bool ConfigIO(const char* frame, const std::vector<std::string>& words);
    bool ConfigLimits(const char* frame, const std::vector<std::string>& words);
    bool ConfigPLC(const std::vector<std::string>& words);
    bool ConfigDevices(const std::vector<std::string>& words);
    bool ConfigServices(const char* frame, const std::vector<std::string>& words);
    void ConfigSetCamera(const std::vector<std::string>& words);
    void ConfigSetExternalAxis(const std::vector<std::string>& words);
    void ConfigSetExternalAxes(const std::vector<std::string>& words);
    void ConfigModbus(const std::vector<std::string>& words);
    void ConfigCloud(const char* frame, const std::vector<std::string>& words);
    void QueueProjectWriteBack();

    RobotMaster* rm_;
    ProjectManager* pm_;
    Cloud::MqttClient* cloud_;
    IPO* ipo_;
    IPO* logicIpo_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> passive_{false};
    std::atomic<bool> finished_{false};
    // 0 before the first "ALIVEJOG", 1 while armed, -1 after an expiry, a read or a write failure.
    std::atomic<int> watchdog_{0};
    std::atomic<Clock::MonotonicTime> lastAliveJog_{Clock::MonotonicTime()};

    std::mutex sendMutex_;  // the socket's shutdown and closing
    int socket_;
    const int clientNumber_;

    // The outgoing queue, filled by any thread, emptied by the writer thread.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::condition_variable roomFreed_;
    TelegramQueue queue_{outgoingCapacity};
    // The socket did not take all the writer offered it: the client is not keeping up.
    std::atomic<bool> socketFull_{false};
    // Set at the first drop since the writer last caught up (sent everything, nothing waiting).
    bool behind_ = false;
    std::chrono::steady_clock::time_point behindSince_;
    bool writerStop_ = false;
    // Telegrams this connection dropped: a newer periodic one replaced one still waiting, or the
    // queue was full.
    std::atomic<unsigned long long> dropped_{0};
    std::thread writer_;

    // The reader thread's alone: lines per kind in the current window.
    struct Repeated {
        Clock::MonotonicTime windowStart;
        int logged = 0;
        unsigned long long suppressed = 0;
    };
    std::vector<std::pair<std::string, Repeated>> repeated_;
    // The lines are also logged by requests that run on the main loop's thread.
    std::mutex repeatedMutex_;
    void FlushRepeatedLocked(bool ending);

    // Opened at construction when there is a controller; closed before the connection goes.
    std::shared_ptr<CommandSource> source_;
    // Requests posted and not yet run (their replies not yet sent).
    std::mutex outstandingMutex_;
    std::condition_variable outstandingChanged_;
    int outstanding_ = 0;
    // Set by a "LoadLogicProgram" that started a load (main loop's thread), taken by the reader.
    std::atomic<bool> logicLoadStarted_{false};
    std::atomic<int> logicLoadResult_{0};

    std::mutex jogMutex_;  // the 9 values change hands as one set
    float jogValues_[9] = {};

    // Written by the main thread under stateMutex_; the reader thread reads the temperatures under it.
    std::mutex stateMutex_;
    DataTypes::RobotState state_;
    // Main thread only.
    int rotation_ = 0;
    bool configurationSent_ = false;

    std::mutex messagesMutex_;
    std::deque<std::string> messages_;

    KvtFrameReader reader_;
    std::thread thread_;

    // Upload state: the reader thread's alone. The lines go to a temporary beside the file, which
    // replaces the file only at a finish that reached storage whole.
    std::string uploadName_;
    int uploadAnnounced_ = 0;
    int uploadWritten_ = 0;
    int uploadFd_ = -1;
    std::string uploadPath_;
    std::string uploadTemporary_;
};
