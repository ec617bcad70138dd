#include "interfaces/ComServerManager.h"

#include "cloud/MqttClient.h"
#include "core/RobotMaster.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/ThreadSetup.h"
#include "hardware/HardwareProtocol.h"
#include "programs/MemoryPosition.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

// How often the listener and the sender look at the running flag.
constexpr int pollMs = 100;
// The step in which the listener's pauses look at the running flag.
constexpr int fullPollMs = 5;
// Connections the kernel completes while the listener is busy wait here rather than being refused
// and retried by the client's TCP a second or more later.
constexpr int listenBacklog = SOMAXCONN;
// The listener's niceness (the other threads have 0).
constexpr int listenerNice = -10;
// Clients that left before their turn are closed unserved and summed up at most this often.
constexpr auto leftUnservedLine = std::chrono::seconds(10);
// A failing accept (no descriptors left, for one) is retried after a pause that doubles up to the
// longest, and logged once per pause, not once per try.
constexpr int acceptBackoffFirstMs = 10;
constexpr int acceptBackoffLongestMs = 1000;

void SetTimeout(int socket, int option, const char* failure)
{
    timeval tv{};
    tv.tv_sec = 1;
    if (::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
        LogSingleton::instance().add(failure);
    }
}

void PrepareClientSocket(int client)
{
    SetTimeout(client, SO_RCVTIMEO, "ComServerManager: setsockopt failed (1)");
    SetTimeout(client, SO_SNDTIMEO, "ComServerManager: setsockopt failed (2)");
    // Replies leave at once rather than behind the client's delayed acknowledgement of the status
    // telegrams before them.
    const int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const int sendBuffer = ComServer::socketSendBuffer;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

// The pause after failed accepts, and its log lines.
struct AcceptPause {
    int ms = 0;  // 0 while accepts succeed
    unsigned long long failedSinceLine = 0;

    // The pause before the next try.
    int Failed(int error, LogSingleton& log)
    {
        ++failedSinceLine;
        const bool lineDue = ms == 0 || ms == acceptBackoffLongestMs;
        ms = ms == 0 ? acceptBackoffFirstMs : std::min(ms * 2, acceptBackoffLongestMs);
        if (lineDue) {
            log.addFormat("ComServerManager: Error on accept (%s), %llu in a row, next try in %d ms", std::strerror(error),
                          failedSinceLine, ms);
            failedSinceLine = 0;
        }
        return ms;
    }
    void Succeeded(LogSingleton& log)
    {
        if (ms != 0) {
            log.addFormat("ComServerManager: accepting again after %llu more failed accepts", failedSinceLine);
            ms = 0;
            failedSinceLine = 0;
        }
    }
};

// Clients that left before they were served, summed up at most every leftUnservedLine.
struct LeftUnserved {
    unsigned long long count = 0;
    std::chrono::steady_clock::time_point lastLine = std::chrono::steady_clock::now() - leftUnservedLine;

    // Closes client when it has already gone; false when it is there to be served.
    bool CloseIfGone(int client, LogSingleton& log)
    {
        char first = 0;
        const ssize_t peeked = ::recv(client, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            return false;
        }
        // A reset rather than a closing handshake: nothing is owed to a peer that has gone.
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(client);
        ++count;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLine >= leftUnservedLine) {
            log.addFormat("ComServerManager: %llu clients left before they were served", count);
            count = 0;
            lastLine = now;
        }
        return true;
    }
};

// Joins a thread that has said it ended by the deadline; otherwise leaves it running, logged.
void JoinBy(std::thread& thread, const std::atomic<bool>& ended, std::chrono::steady_clock::time_point deadline,
            const char* name)
{
    if (!thread.joinable()) {
        return;
    }
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended.load()) {
        thread.join();
    } else {
        LogSingleton::instance().addFormat("ComServerManager: the %s thread did not end in time", name);
        thread.detach();
    }
}

} // namespace

ComServerManager* ComServerManager::Instance()
{
    // Never destroyed: threads that outlive main may still reach it.
    static ComServerManager* const manager = new ComServerManager();
    return manager;
}

ComServerManager::ComServerManager() = default;

ComServerManager::~ComServerManager()
{
    if (running_.load() || listener_.joinable() || sender_.joinable()) {
        Stop();
    }
    std::deque<std::unique_ptr<ComServer>> left;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        left.swap(connections_);
    }
    left.clear();
    ReapClosed();
}

HandOffQueue<ComServerManager::HookEvent>& ComServerManager::HookQueue()
{
    // Outlives every manager: the hooks are plain functions that threads may call at any time.
    static auto* const queue = new HandOffQueue<HookEvent>(hookQueueCapacity);
    return *queue;
}

HandOffQueue<std::string>& ComServerManager::MessageQueue()
{
    static auto* const queue =
        new HandOffQueue<std::string>(messageQueueCapacity, HandOffQueue<std::string>::WhenFull::DropOldest);
    return *queue;
}

unsigned long long ComServerManager::DroppedHookEvents()
{
    return HookQueue().Dropped();
}

void ComServerManager::Configure(const ServerSettings& settings)
{
    settings_ = settings;
}

// ---------------------------------------------------------------- hooks

void ComServerManager::Init(RobotMaster* rm, ProjectManager* pm, Cloud::MqttClient* cloud)
{
    rm_ = rm;
    pm_ = pm;
    cloud_ = cloud;
    if (rm_ != nullptr) {
        rm_->ProgramVariables().SetVariableChangedHook(&ComServerManager::VariableChangedCallback);
        rm_->MotionInterpreter().eventCallback = &ComServerManager::IpoResultsCallback;
        rm_->LogicInterpreter().eventCallback = &ComServerManager::IpoResultsCallback;
        if (ProcessHealth::instance().get_opMode() != opModeSeriousFailure && rm_->Protocol()) {
            rm_->Protocol()->can.SetSecondCallback(&ComServerManager::CANReceiveCallback, this);
        }
    }
    DisplayMessages::instance().SetServerMessageCallback(&ComServerManager::ServerMessageCallback);
    if (cloud_ != nullptr) {
        cloud_->SetInfoChangedCallback(&ComServerManager::CloudInfoChangedCallback);
    }
}

void ComServerManager::IpoResultsCallback(KVTEventType type, int commandIndex, int programIndex,
                                          const std::string& text)
{
    HookEvent e;
    e.kind = HookEvent::Ipo;
    e.type = type;
    e.a = commandIndex;
    e.b = programIndex;
    e.text = text;
    HookQueue().Push(std::move(e));
}

void ComServerManager::CANReceiveCallback(void* /*context*/, int id, int length, const char* data, long reserved,
                                          timespec receiveTime)
{
    // Frames are forwarded in CAN bridge mode only; any other time the read thread is left alone.
    if (ProcessHealth::instance().get_opMode() != opModeCanBridge) {
        return;
    }
    HookEvent e;
    e.kind = HookEvent::Can;
    e.a = id;
    e.b = length;
    if (data != nullptr) {
        std::memcpy(e.data, data, sizeof e.data);
    }
    e.time = reserved;
    e.receiveTime = receiveTime;
    HookQueue().Push(std::move(e));
}

void ComServerManager::VariableChangedCallback(std::shared_ptr<const Programs::MemoryPosition> variable)
{
    // The cycle refreshes "#position" every period; no client hears of it.
    if (!variable || variable->name == "#position") {
        return;
    }
    HookEvent e;
    e.kind = HookEvent::Variable;
    e.variable = std::move(variable);
    HookQueue().Push(std::move(e));
}

void ComServerManager::ServerMessageCallback(const std::string& text)
{
    MessageQueue().Push(text);
}

void ComServerManager::CloudInfoChangedCallback()
{
    // Called on the MQTT library's threads and under the cloud client's calls: it only queues.
    HookEvent e;
    e.kind = HookEvent::CloudInfo;
    HookQueue().Push(std::move(e));
}

// ---------------------------------------------------------------- start and stop

void ComServerManager::Start()
{
    LogSingleton& log = LogSingleton::instance();
    if (running_.load()) {
        log.add("ComServerManager: Can not start, already running");
        return;
    }
    log.add("ComServerManager: Starting");
    running_.store(true);
    listenerEnded_.store(false);
    senderEnded_.store(false);
    listener_ = std::thread([this] { Listener(); });
    sender_ = std::thread([this] { Sender(); });
}

void ComServerManager::Stop(std::chrono::milliseconds limit)
{
    LogSingleton& log = LogSingleton::instance();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (running_.exchange(false)) {
        log.add("ComServerManager: Stopping");
    } else if (!listener_.joinable() && !sender_.joinable()) {
        log.add("ComServerManager: Can not stop, not running");
        return;
    }
    HookQueue().Wake();
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        placeFreed_.notify_all();
    }
    JoinBy(listener_, listenerEnded_, deadline, "listener");
    JoinBy(sender_, senderEnded_, deadline, "sender");
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        for (auto& c : connections_) {
            c->StopServer();
            c->ShutdownSocket();
        }
    }
    // Each reader ends within its poll interval, or its send time-out; then it hands itself back.
    for (;;) {
        bool open;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            open = !connections_.empty();
        }
        if (!open || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::deque<std::unique_ptr<ComServer>> stuck;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        stuck.swap(connections_);
    }
    for (auto& c : stuck) {
        log.add("ComServerManager: a client connection did not end in time");
        (void)c.release();  // its reader thread still uses it
    }
    ReapClosed();
}

// ---------------------------------------------------------------- listener

int ComServerManager::OpenListeningSocket()
{
    LogSingleton& log = LogSingleton::instance();
    log.addFormat("ComServerManager: port %d, max %d clients", settings_.textPort, settings_.textMaxClients);
    // Non-blocking: the listener takes what waits without a poll before each accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        log.add("ComServerManager: Error opening socket");
        return -1;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings_.textPort));
    if (::inet_pton(AF_INET, settings_.listenAddress.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, listenBacklog) != 0) {
        const int error = errno;
        log.add("ComServerManager: error on binding socket");
        std::cout << std::strerror(error) << std::endl;
        ::close(fd);
        return -1;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
        boundPort_.store(ntohs(bound.sin_port));
    }
    log.addFormat("ComServerManager: listening on %s port %d", settings_.listenAddress.c_str(), boundPort_.load());
    return fd;
}

void ComServerManager::Listener()
{
    ThreadSetup::Name("text-listen");
    LogSingleton& log = LogSingleton::instance();
    // Ahead of the threads it lets in: behind clients that connect and leave as fast as they can,
    // a listener with no more than their share of the processor leaves the backlog thousands deep,
    // and the client that comes next waits behind all of them.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), listenerNice) != 0) {
        log.addFormat("ComServerManager: listener keeps its priority (%s)", std::strerror(errno));
    }
    try {
        const int fd = OpenListeningSocket();
        bool waitingLogged = false;
        bool backlogEmpty = true;
        AcceptPause pause;
        LeftUnserved unserved;
        while (fd >= 0 && running_.load()) {
            if (!WaitForPlace()) {
                waitingLogged = false;
                continue;
            }
            if (!waitingLogged) {
                log.add("ComServerManager: Waiting for client");
                waitingLogged = true;
            }
            // Polled only once the backlog is empty: behind a flood of clients that come and go,
            // one call less for each lets the backlog drain faster than they fill it.
            if (backlogEmpty) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, pollMs) <= 0) {
                    continue;
                }
            }
            // Not inherited: the client's socket blocks, with the time-outs set below.
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            backlogEmpty = client < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (client < 0) {
                const int error = errno;
                if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) {
                    continue;  // the peer gave up before its turn: nothing is wrong here
                }
                // In steps, so that a stop is not kept waiting.
                const int ms = pause.Failed(error, log);
                for (int waited = 0; waited < ms && running_.load(); waited += fullPollMs) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(fullPollMs));
                }
                continue;
            }
            pause.Succeeded(log);
            // A client that has already closed (one of many coming and going) takes no place of the
            // five, so the backlog drains as fast as such clients fill it.
            if (unserved.CloseIfGone(client, log)) {
                continue;
            }
            waitingLogged = false;
            PrepareClientSocket(client);
            log.add("ComServerManager: Client accepted");
            StartComServer(client);
        }
        if (fd >= 0) {
            ::close(fd);
            boundPort_.store(0);
            log.add("ComServerManager: Stopped");
        }
    } catch (const std::exception& e) {
        log.addFormat("ComServerManager: listener ended: %s", e.what());
    }
    listenerEnded_.store(true);
}

bool ComServerManager::WaitForPlace()
{
    // The next client waits in the listen backlog until a place is free; a client that leaves
    // frees its place at once, even when clients come and go in quick succession.
    std::unique_lock<std::mutex> lock(listMutex_);
    if (static_cast<int>(connections_.size()) < settings_.textMaxClients) {
        return true;
    }
    placeFreed_.wait_for(lock, std::chrono::milliseconds(pollMs), [this] {
        return static_cast<int>(connections_.size()) < settings_.textMaxClients || !running_.load();
    });
    return false;
}

void ComServerManager::StartComServer(int socket)
{
    const bool anyActive = HasActiveServer();
    std::lock_guard<std::mutex> lock(listMutex_);
    auto connection = std::make_unique<ComServer>(rm_, pm_, cloud_, socket);
    // Not running yet, so no notice goes out: the greeting tells the client.
    connection->SetActive(!anyActive);
    connection->connectionClosedCallback = [this](ComServer* c) { OnConnectionClosed(c); };
    connection->changeActiveRequestCallback = [this](ComServer* c, bool active) { OnChangeActiveRequest(c, active); };
    connection->cameraLines = cameraLines;
    connection->configTargets = configTargets_;
    connection->operatorTarget = operatorTarget_;
    ComServer* started = connection.get();
    connections_.push_back(std::move(connection));
    started->StartServer();
    LogSingleton::instance().addFormat("ComServerManager: Client connected as %s (client %d)",
                                       started->IsActive() ? "active" : "passive", started->ClientNumber());
}

void ComServerManager::OnConnectionClosed(ComServer* connection)
{
    connection->StopServer();
    LogSingleton::instance().add("ComServerManager: Removing closed ComServer");
    std::lock_guard<std::mutex> lock(listMutex_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == connection) {
            closed_.push_back(std::move(*it));
            connections_.erase(it);
            break;
        }
    }
    placeFreed_.notify_all();
}

void ComServerManager::ReapClosed()
{
    std::vector<std::unique_ptr<ComServer>> done;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        done.swap(closed_);
    }
    // Outside the lock: a reader that handed itself back returns at once, and its thread is joined here.
    done.clear();
}

void ComServerManager::OnChangeActiveRequest(ComServer* connection, bool active)
{
    LogSingleton& log = LogSingleton::instance();
    std::lock_guard<std::mutex> lock(listMutex_);
    if (active) {
        log.add("ComServerManager: Instance requested active mode");
        for (auto& c : connections_) {
            c->SetActive(false);
        }
        connection->SetActive(true);
    } else {
        log.add("ComServerManager: Instance requested passive mode");
        connection->SetActive(false);
    }
}

// ---------------------------------------------------------------- sender

void ComServerManager::Sender()
{
    ThreadSetup::Name("text-send");
    LogSingleton& log = LogSingleton::instance();
    std::vector<HookEvent> events;
    unsigned long long droppedLogged = HookQueue().Dropped();
    auto lastDropLine = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (running_.load()) {
        try {
            // What the hooks had to drop is said at most once a second.
            const unsigned long long dropped = HookQueue().Dropped();
            if (dropped != droppedLogged && std::chrono::steady_clock::now() - lastDropLine >= std::chrono::seconds(1)) {
                log.addFormat("ComServerManager: %llu client telegrams dropped, the clients take them too slowly",
                              dropped - droppedLogged);
                droppedLogged = dropped;
                lastDropLine = std::chrono::steady_clock::now();
            }
            events.clear();
            HookQueue().WaitAndTakeAll(events, std::chrono::milliseconds(pollMs));
            for (const HookEvent& e : events) {
                switch (e.kind) {
                case HookEvent::Ipo: OnIpoResultsReceived(e.type, e.a, e.b, e.text); break;
                case HookEvent::Can: OnCANMessageReceived(e.a, e.b, e.data, e.time, e.receiveTime); break;
                case HookEvent::Variable: OnVariableChanged(e.variable); break;
                case HookEvent::CloudInfo: CallPublishCloudInfo(); break;
                }
            }
            ReapClosed();
        } catch (const std::exception& e) {
            log.addFormat("ComServerManager: sender: %s", e.what());
        }
    }
    senderEnded_.store(true);
}

// ---------------------------------------------------------------- fan-outs

int ComServerManager::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(listMutex_);
    return static_cast<int>(connections_.size());
}

int ComServerManager::RunningCount() const
{
    std::lock_guard<std::mutex> lock(listMutex_);
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [](const std::unique_ptr<ComServer>& c) { return c->IsRunning(); }));
}

ComServer* ComServerManager::ActiveLocked() const
{
    for (const auto& c : connections_) {
        if (c->IsActive()) {
            return c.get();
        }
    }
    return nullptr;
}

bool ComServerManager::HasActiveServer() const
{
    std::lock_guard<std::mutex> lock(listMutex_);
    return ActiveLocked() != nullptr;
}

void ComServerManager::CallSetCurrentPos(const DataTypes::RobotState& rs)
{
    std::lock_guard<std::mutex> lock(listMutex_);
    for (auto& c : connections_) {
        c->SetCurrentPos(rs);
    }
}

void ComServerManager::CallPublishData()
{
    std::lock_guard<std::mutex> lock(listMutex_);
    for (auto& c : connections_) {
        c->PublishData();
    }
}

void ComServerManager::CallSendServerMessage()
{
    std::lock_guard<std::mutex> lock(listMutex_);
    if (connections_.empty()) {
        // Texts wait for the first client (each connection keeps the newest ten).
        return;
    }
    std::vector<std::string> texts;
    MessageQueue().TakeAll(texts);
    for (auto& c : connections_) {
        for (const std::string& text : texts) {
            c->OnServerMessage(text);
        }
        c->SendServerMessage();
    }
}

void ComServerManager::CallResetJogValues()
{
    std::lock_guard<std::mutex> lock(listMutex_);
    for (auto& c : connections_) {
        c->ResetJogValues();
    }
}

void ComServerManager::OnIpoResultsReceived(KVTEventType type, int commandIndex, int programIndex,
                                            const std::string& text)
{
    std::lock_guard<std::mutex> lock(listMutex_);
    for (auto& c : connections_) {
        c->ProcessIPOResults(type, commandIndex, programIndex, text);
    }
}

void ComServerManager::OnCANMessageReceived(int id, int length, const unsigned char* data, long time,
                                            timespec receiveTime)
{
    std::lock_guard<std::mutex> lock(listMutex_);
    for (auto& c : connections_) {
        c->CANReceiveCallback(id, length, data, time, receiveTime);
    }
}

void ComServerManager::OnVariableChanged(const std::shared_ptr<const Programs::MemoryPosition>& variable)
{
    if (!variable || variable->name == "#position") {
        return;
    }
    std::lock_guard<std::mutex> lock(listMutex_);
    for (auto& c : connections_) {
        c->SendVariable(variable);
    }
}

void ComServerManager::CallPublishCloudInfo()
{
    std::lock_guard<std::mutex> lock(listMutex_);
    for (auto& c : connections_) {
        c->PublishCloudInfo();
    }
}

// ---------------------------------------------------------------- the main loop's seams

void ComServerManager::ActiveClientInput::GetJogValues(float* nine)
{
    std::lock_guard<std::mutex> lock(manager.listMutex_);
    if (ComServer* active = manager.ActiveLocked()) {
        active->GetJogValues(nine);
    }
}

bool ComServerManager::ActiveClientInput::JogAliveSince(Clock::MonotonicTime* at)
{
    std::lock_guard<std::mutex> lock(manager.listMutex_);
    ComServer* active = manager.ActiveLocked();
    return active != nullptr && active->JogAliveSince(at);
}

void ComServerManager::PassParticipant::StartOfPass()
{
    const int mode = ProcessHealth::instance().get_opMode();
    if (mode == opModeSeriousFailure || mode == opModeCanBridge) {
        manager.CallSendServerMessage();
    }
}

void ComServerManager::PassParticipant::Publish(const DataTypes::RobotState& rs, Clock& clock)
{
    manager.CallSetCurrentPos(rs);
    manager.CallPublishData();
    clock.SleepFor(std::chrono::milliseconds(1));
    manager.CallSendServerMessage();
    clock.SleepFor(std::chrono::milliseconds(1));
    manager.CallPublishLogMessage();
}
