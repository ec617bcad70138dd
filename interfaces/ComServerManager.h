// The text command server as a whole: listens, accepts up to five clients, decides the active one, and is the one way to reach them.
#pragma once

#include "core/MainLoop.h"
#include "foundation/HandOffQueue.h"
#include "interfaces/ComServer.h"
#include "interfaces/ServerSettings.h"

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
#include <vector>

// Threads: the listener accepts; one reader and one writer per connection; the sender delivers what
// the hooks queued (interpreter events, variable changes, CAN frames), so the control cycle and the
// CAN read thread never wait on a client. The main thread's pass (Participant) hands out the status
// telegrams and the server messages; what a client asks that changes the controller runs on the main
// thread too, posted by its reader to the connection's own command source. Every call into a connection is made under the connection-list
// lock and only queues (each connection's writer does the sending), and no connection pointer
// leaves it: connections end on their reader threads and are deleted by the sender thread or Stop.
class ComServerManager {
public:
    // What the hooks queue for the sender thread, at most this many at a time.
    static constexpr std::size_t hookQueueCapacity = 4096;
    static constexpr std::size_t messageQueueCapacity = 64;

    // The process-wide server, created on first use.
    static ComServerManager* Instance();

    ComServerManager();
    // Stops (bounded) and deletes the connections.
    ~ComServerManager();
    ComServerManager(const ComServerManager&) = delete;
    ComServerManager& operator=(const ComServerManager&) = delete;

    // Listen address, port and client limit; before Start.
    void Configure(const ServerSettings& settings);
    // Stores the controller, project and cloud client and installs the hooks: program variables,
    // the motion and logic interpreters' events, the CAN bridge (not in operation mode 1) and the
    // log's server messages, and the cloud client's info hook.
    void Init(RobotMaster* rm, ProjectManager* pm, Cloud::MqttClient* cloud);
    // The Modbus server, cloud client and restart worker of the "CONFIG" requests; before Start.
    void SetConfigTargets(const ConfigTargets::Targets& targets) { configTargets_ = targets; }
    // Where the main loop carries out operator codes; the clients' codes go there through the
    // command path. Before Start.
    void SetOperatorTarget(OperatorCommandTarget* target) { operatorTarget_ = target; }
    void Start();
    // Stops listening and sending, ends every connection and waits for the threads, at most limit
    // in all; a thread that has not ended by then is logged and left.
    void Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // The port listened on once listening (the system's choice for port 0); 0 before.
    int BoundPort() const { return boundPort_.load(); }
    int ConnectionCount() const;
    // Connections whose reader runs: from then on each pass sends them their telegrams.
    int RunningCount() const;
    bool HasActiveServer() const;
    // Hook items dropped because the sender fell behind.
    static unsigned long long DroppedHookEvents();

    // The main loop's active text client: each call finds the active connection under the list
    // lock. Its jog reset zeroes every client's values. It leaves no operator codes: those go
    // through the command path.
    OperatorInput& ActiveClient() { return activeClient_; }
    // The main loop's text-server step: state and status telegrams, server messages.
    MainLoopParticipant& Participant() { return participant_; }

    // ---- fan-outs, each over every connection under the list lock ----
    void CallSetCurrentPos(const DataTypes::RobotState& rs);
    void CallPublishData();
    void CallSendServerMessage();
    void CallResetJogValues();
    void CallPublishLogMessage() {}
    void OnIpoResultsReceived(KVTEventType type, int commandIndex, int programIndex, const std::string& text);
    void OnCANMessageReceived(int id, int length, const unsigned char* data, long time, timespec receiveTime);
    void OnVariableChanged(const std::shared_ptr<const Programs::MemoryPosition>& variable);
    void CallPublishCloudInfo();

    // ---- hooks: they only queue ----
    static void IpoResultsCallback(KVTEventType type, int commandIndex, int programIndex, const std::string& text);
    static void CANReceiveCallback(void* context, int id, int length, const char* data, long reserved,
                                   timespec receiveTime);
    static void VariableChangedCallback(std::shared_ptr<const Programs::MemoryPosition> variable);
    static void ServerMessageCallback(const std::string& text);
    static void CloudInfoChangedCallback();

    // The camera slot of the rotation: lines from the camera manager once cameras exist.
    std::function<std::vector<std::string>()> cameraLines;

private:
    class ActiveClientInput : public OperatorInput {
    public:
        explicit ActiveClientInput(ComServerManager& m) : manager(m) {}
        void GetJogValues(float* nine) override;
        void ResetJogValues() override { manager.CallResetJogValues(); }
        bool JogAliveSince(Clock::MonotonicTime* at) override;
        ComServerManager& manager;
    };
    class PassParticipant : public MainLoopParticipant {
    public:
        explicit PassParticipant(ComServerManager& m) : manager(m) {}
        // The reduced passes of operation modes 1 and 2 publish nothing, but their messages
        // ("ERROR: ...", "CAN Bridge Mode") still reach the clients.
        void StartOfPass() override;
        void Publish(const DataTypes::RobotState& rs, Clock& clock) override;
        ComServerManager& manager;
    };

    struct HookEvent {
        enum Kind { Ipo, Can, Variable, CloudInfo } kind = Ipo;
        KVTEventType type = KVTEventExecAck;
        int a = 0;
        int b = 0;
        std::string text;
        std::shared_ptr<const Programs::MemoryPosition> variable;
        unsigned char data[8] = {};
        long time = 0;
        timespec receiveTime{};
    };
    static HandOffQueue<HookEvent>& HookQueue();
    static HandOffQueue<std::string>& MessageQueue();

    void Listener();
    // True when a place is free; otherwise waits a while for one and gives false.
    bool WaitForPlace();
    void Sender();
    int OpenListeningSocket();
    void StartComServer(int socket);
    void OnConnectionClosed(ComServer* connection);
    void OnChangeActiveRequest(ComServer* connection, bool active);
    ComServer* ActiveLocked() const;
    void ReapClosed();

    ServerSettings settings_;
    RobotMaster* rm_ = nullptr;
    ProjectManager* pm_ = nullptr;
    Cloud::MqttClient* cloud_ = nullptr;
    ConfigTargets::Targets configTargets_;
    OperatorCommandTarget* operatorTarget_ = nullptr;

    mutable std::mutex listMutex_;
    std::deque<std::unique_ptr<ComServer>> connections_;
    std::vector<std::unique_ptr<ComServer>> closed_;
    std::condition_variable placeFreed_;  // with listMutex_: a connection left the list

    std::atomic<bool> running_{false};
    std::atomic<bool> listenerEnded_{true};
    std::atomic<bool> senderEnded_{true};
    std::atomic<int> boundPort_{0};
    std::thread listener_;
    std::thread sender_;

    ActiveClientInput activeClient_{*this};
    PassParticipant participant_{*this};
};
