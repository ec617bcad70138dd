/*
 * Serves Modbus TCP clients from a single listener thread: libmodbus builds the answers, and the
 * controller's command path carries out the writes. Each pass polls the sockets, cuts received
 * bytes into frames, lets libmodbus answer into an internal socket pair, and moves that answer to
 * the client's own queue. A write's effect is posted to the controller, and its reply and the
 * client's later requests wait until the effect has run. Other threads steer the listener through
 * atomics, a mutex and an eventfd that ends its wait. Address, port and client limit are read when
 * a session opens, so changes apply from the next start or restart.
 */
#include "interfaces/ModbusServer.h"

#include "core/CommandPath.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <vector>

namespace Modbus {

namespace {

constexpr int tcpHeaderLength = 7;  // the MBAP header before the function code

// Modbus sends 16-bit values high byte first: the bytes 0x01 0x2C give 300. The caller must have
// checked that two bytes are there.
int Word(const uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

bool OneOf(int error, std::initializer_list<int> errors)
{
    return std::find(errors.begin(), errors.end(), error) != errors.end();
}

} // namespace

ModbusServer* ModbusServer::Instance()
{
    // Never destroyed: a listener thread may outlive main's statics.
    static ModbusServer* const server = new ModbusServer();
    return server;
}

ModbusServer::ModbusServer()
{
    // libmodbus stores each coil or discrete input in a whole byte and each register in a
    // uint16_t, which is why ResetMapping clears them with different sizes.
    mapping_ = modbus_mapping_new(coilCount, discreteInputCount, holdingRegisterCount, inputRegisterCount);
    if (mapping_ == nullptr) {
        LogSingleton::instance().addFormat("Modbus: Could not allocate memory for mapping: %s",
                                           modbus_strerror(errno));
        throw std::bad_alloc();
    }
    ResetMapping();
    // If this fails, wakeFd_ is negative: Wake then does nothing, poll skips the entry, and the
    // listener notices a stop or restart only when its wait times out.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ModbusServer::~ModbusServer()
{
    // This comes before the lock below because StopAndWait takes threadMutex_ itself, and the
    // mutex is not recursive.
    StopAndWait(std::chrono::seconds(5));
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (listener_.joinable()) {
        // Still serving after the bound: it keeps the mapping, which is then never released.
        listener_.detach();
        return;
    }
    modbus_mapping_free(mapping_);
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

void ModbusServer::Wake()
{
    // An eventfd adds up what is written, so several wakes before the listener reads it count as
    // one. Nothing may depend on the number of wakes.
    const uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
        // the wait still ends within waitMs
    }
}

void ModbusServer::ResetMapping()
{
    std::memset(mapping_->tab_bits, 0, coilCount);
    std::memset(mapping_->tab_input_bits, 0, discreteInputCount);
    std::memset(mapping_->tab_registers, 0, sizeof(uint16_t) * holdingRegisterCount);
    std::memset(mapping_->tab_input_registers, 0, sizeof(uint16_t) * inputRegisterCount);
    // This register starts with a usable default instead of the zero that the memset has just put
    // there.
    mapping_->tab_registers[180] = defaultDirectVelocity;
    // Cleared together with the coils, so that the remembered state and the table agree after a
    // reset.
    std::memset(previousCoils_, 0, sizeof previousCoils_);
}

void ModbusServer::Configure(const ServerSettings& settings)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    interface_ = settings.listenAddress;
    // -1 stands for no override. OpenSession takes any value from 0 up in preference to the port
    // set by SetPort.
    portOverride_.store(settings.modbusPortGiven ? settings.modbusPort : -1);
}

void ModbusServer::Init(RobotMaster* rm, ProjectManager* pm)
{
    // The listener loads these pointers while it runs, hence the atomics. A null controller is
    // allowed: PostEffect then runs the effect directly.
    rm_.store(rm);
    pm_.store(pm);
}

void ModbusServer::SetSoftwareInfo(int product, int major, int minor)
{
    software_[0].store(product);
    software_[1].store(major);
    software_[2].store(minor);
}

void ModbusServer::SetPort(int port)
{
    // Port 0 is allowed and lets the system choose a free port; OpenSession reads the real one
    // back into boundPort_. The new value does not move a listening socket that is already open.
    if (port < 0 || port > 65535) {
        LogSingleton::instance().addFormat("Modbus: Port %d refused (0 to 65535), port %d kept", port, port_.load());
        return;
    }
    port_.store(port);
    LogSingleton::instance().addFormat("Modbus: Port set to %d", port);
}

void ModbusServer::SetMaxConnections(int maximum)
{
    // Zero is accepted and means that every client is turned away, since AcceptClient finds no
    // room even with none connected.
    if (maximum < 0) {
        LogSingleton::instance().addFormat("Modbus: Max connections %d refused, %d kept", maximum,
                                           maxConnections_.load());
        return;
    }
    const int bound = ServerSettings::ModbusConnectionBound();
    if (maximum > bound) {
        LogSingleton::instance().addFormat(
            "Modbus: Max connections %d beyond what the descriptor limit leaves room for, %d used", maximum, bound);
        maximum = bound;
    }
    maxConnections_.store(maximum);
    LogSingleton::instance().addFormat("Modbus: Max connections set to %d", maximum);
}

// ---------------------------------------------------------------- start and stop

void ModbusServer::Start()
{
    std::lock_guard<std::mutex> lock(threadMutex_);
    // A start that comes while a stopped listener is still winding down is dropped, not queued. A
    // caller that needs the new start calls StopAndWait first.
    if (running_.load() || (listener_.joinable() && !listenerEnded_.load())) {
        // Serving, or still releasing what it served with: nothing until it has ended.
        return;
    }
    // The thread has finished but was never joined, as after a plain Stop. Assigning a new thread
    // to a std::thread that is still joinable would terminate the program.
    if (listener_.joinable()) {
        listener_.join();
    }
    LogSingleton::instance().add("Modbus: Starting server");
    // Both flags are set before the thread exists. Set afterwards, they could overwrite what a
    // listener that failed at once had already reported, and Serve could see running_ false and
    // leave straight away.
    running_.store(true);
    listenerEnded_.store(false);
    listener_ = std::thread([this] { Listener(); });
}

void ModbusServer::Stop()
{
    // The exchange lets only one of several simultaneous callers log and wake. The flag is cleared
    // before the wake, so the woken listener finds it.
    if (running_.exchange(false)) {
        LogSingleton::instance().add("Modbus: Stopping server");
        Wake();
    }
}

void ModbusServer::Restart()
{
    if (running_.load()) {
        LogSingleton::instance().add("Modbus: Restarting server");
        // Set before Wake, so the loop in Serve sees it when the wait ends. Listener then opens a
        // new session on the same thread and keeps the register contents.
        restart_.store(true);
        Wake();
        return;
    }
    Start();
}

bool ModbusServer::StopAndWait(std::chrono::milliseconds limit)
{
    Stop();
    // The deadline is taken before the lock, so time spent waiting for threadMutex_ counts against
    // the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!listener_.joinable()) {
        return true;
    }
    // std::thread has no join with a time limit, so the end flag is polled. The mutex stays held
    // meanwhile, which keeps Start from replacing the thread being waited for.
    while (!listenerEnded_.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!listenerEnded_.load()) {
        LogSingleton::instance().add("Modbus: the listener thread did not end in time");
        return false;
    }
    // The flag is the last thing Listener sets, so this join waits only for the thread's final
    // return.
    listener_.join();
    return true;
}

// ---------------------------------------------------------------- listener

void ModbusServer::Listener()
{
    pthread_setname_np(pthread_self(), "modbus-listen");
    LogSingleton& log = LogSingleton::instance();
    // An exception that left the thread function would terminate the whole program, so the kinds
    // caught here are logged and end only the server.
    try {
        log.add("Modbus: Initializing");
        // Register contents survive a restart, not a new start.
        ResetMapping();
        do {
            // Cleared before serving, so a restart asked for during the session is still seen by
            // the loop condition. If the session cannot be opened, the flag stays false and the
            // thread ends instead of retrying.
            restart_.store(false);
            Serve();
        } while (restart_.load() && running_.load());
    } catch (const std::exception& e) {
        log.addFormat("Modbus: listener ended: %s", e.what());
    } catch (int code) {
        log.addFormat("Modbus: listener ended: code %d", code);
    } catch (const char* text) {
        log.addFormat("Modbus: listener ended: %s", text != nullptr ? text : "");
    }
    // The order matters: listenerEnded_ comes last because Start and StopAndWait take it to mean
    // that the other flags are settled and the thread can be joined.
    restart_.store(false);
    running_.store(false);
    boundPort_.store(0);
    listenerEnded_.store(true);
}

// One client: the bytes of its next request as far as they have come, and the replies it has not
// taken yet. Nothing waits on its socket; the listener reads and writes what it can each pass.
struct ModbusServer::Connection {
    int fd = -1;
    std::vector<uint8_t> input;
    Clock::MonotonicTime requestSince{};  // when input's first byte came
    std::vector<uint8_t> output;          // unsent reply bytes, oldest first
    // Each queued reply: where it ends, counted over everything queued, and when it was queued.
    std::deque<std::pair<unsigned long long, Clock::MonotonicTime>> replies;
    // Running totals in bytes since the connection was accepted, never reset. While the socket is
    // open, queued minus sent equals the size of output.
    unsigned long long queued = 0;
    unsigned long long sent = 0;
    bool held = false;  // its requests were left unread while its replies waited
    // The socket is already closed and its number may belong to another connection by now, so fd
    // must not be used. The entry itself can stay for a while, until a waiting effect has run.
    bool closed = false;
    // Its writes' effects, in the order they came; opened at its first write.
    std::shared_ptr<CommandSource> source;
    // While a write's effect waits in the path (effectRan set): its reply, and the flag set once
    // it ran. Nothing further of the connection is read meanwhile, so its order stands.
    std::vector<uint8_t> withheld;
    std::shared_ptr<std::atomic<bool>> effectRan;
};

// Judges the first request in the buffer without consuming anything. Too few bytes give a frame
// that ServeRequests leaves for later. The request 00 01 00 00 00 06 01 03 00 00 00 0A has length
// field 6, a PDU of 5 bytes and a frame length of 12.
ModbusServer::Frame ModbusServer::NextFrame(const uint8_t* data, std::size_t size)
{
    Frame frame;
    // Checked as soon as four bytes are there, so a stream that is not Modbus is refused without
    // waiting for the rest of a header.
    if (size >= 4 && Word(data + 2) != 0) {
        frame.kind = Frame::bad;
        frame.reason = "protocol id " + std::to_string(Word(data + 2)) + ", not 0";
        return frame;
    }
    if (size < 6) {
        return frame;
    }
    const int length = Word(data + 4);
    // The length counts the unit byte and the PDU, so 2 is the least that holds a function code.
    // The upper bound keeps the whole frame within the request buffer of ServeRequests.
    if (length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
        frame.kind = Frame::bad;
        frame.reason = "length " + std::to_string(length) + " outside 2 to 254";
        return frame;
    }
    if (size < static_cast<std::size_t>(6 + length)) {
        return frame;
    }
    const uint8_t* pdu = data + tcpHeaderLength;
    // The unit byte is counted in length but is not part of the PDU.
    const int pduLength = length - 1;
    const int function = pdu[0];
    int expected = -1;  // any: libmodbus answers an unknown function with its exception
    switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        expected = 5;
        break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        // Function, address, count and the byte count take 6 bytes, then the data follows. Three
        // registers have a byte count of 6 and so need 12. A PDU too short to hold the byte count
        // is measured against 6 and fails the comparison below.
        expected = pduLength >= 6 ? 6 + pdu[5] : 6;
        break;
    case MODBUS_FC_REPORT_SLAVE_ID:
        expected = 1;
        break;
    case MODBUS_FC_MASK_WRITE_REGISTER:
        expected = 7;
        break;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        // The read range, the write range and the byte count make 10 bytes with the function code.
        // Writing two registers adds 4 and gives 14.
        expected = pduLength >= 10 ? 10 + pdu[9] : 10;
        break;
    default:
        break;
    }
    // The header's length and the request's own fields must agree. If they differ, it is uncertain
    // where the next request begins, and the caller closes the connection.
    if (expected >= 0 && expected != pduLength) {
        frame.kind = Frame::bad;
        frame.reason = "function " + std::to_string(function) + " with " + std::to_string(pduLength) +
                       " bytes where its fields give " + std::to_string(expected);
        return frame;
    }
    frame.kind = Frame::complete;
    // The 6 bytes up to and including the length field are not counted by it.
    frame.length = 6 + length;
    return frame;
}

// What one run of the server holds: the libmodbus context, its reply channel, the listening socket
// and the clients, with the accept pause that descriptors lacking start.
struct ModbusServer::Session {
    std::string node;
    // Copied when the session opens, so the limit stays the same throughout one session.
    int maximum = 0;
    modbus_t* ctx = nullptr;
    // libmodbus answers into one end of this pair, never into a client's socket; the listener moves
    // each reply to its client's queue, which is written out as far as the client takes it.
    int replies[2] = {-1, -1};
    int listening = -1;
    std::vector<Connection> clients;  // ascending by socket
    // Rebuilt for each pass with fixed places: 0 is the listening socket, 1 the wake eventfd, and
    // client i stands at i + 2.
    std::vector<pollfd> waits;
    Clock::MonotonicTime acceptResumes{};
    int acceptPause = 0;          // ms; 0 while accepts succeed
    long long failedAccepts = 0;  // of the present pause
};

void ModbusServer::Serve()
{
    Session session;
    if (!OpenSession(session)) {
        return;
    }
    // Both flags are looked at between passes only, so a pass that has begun is finished first.
    while (running_.load() && !restart_.load()) {
        ServePass(session);
    }
    CloseSession(session);
}

bool ModbusServer::OpenSession(Session& s)
{
    LogSingleton& log = LogSingleton::instance();
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        s.node = interface_;
    }
    // The override from Configure wins even when it is 0, because only negative values mean that
    // none was given.
    const int port = portOverride_.load() >= 0 ? portOverride_.load() : port_.load();
    s.maximum = maxConnections_.load();
    const std::string service = std::to_string(port);
    const char* shownNode = s.node.empty() ? "any" : s.node.c_str();
    log.addFormat("Modbus: Starting server at interface %s and port %s, max %d clients, mapping version %d",
                  shownNode, service.c_str(), s.maximum, mappingVersion);

    // A null node makes libmodbus listen on every local address.
    s.ctx = modbus_new_tcp_pi(s.node.empty() ? nullptr : s.node.c_str(), service.c_str());
    if (s.ctx == nullptr) {
        log.addFormat("Modbus: Could not create context: %s", modbus_strerror(errno));
        return false;
    }
    // libmodbus sleeps this long before it flushes after a request with a bad count; its flush only
    // reads the reply channel below, so the sleep is made as short as it takes.
    modbus_set_response_timeout(s.ctx, 0, 1);
    // Non-blocking at both ends, so the one listener thread can never hang on its own reply
    // channel.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s.replies) != 0) {
        log.addFormat("Modbus: Could not create context: %s", std::strerror(errno));
        modbus_free(s.ctx);
        return false;
    }
    // The backlog is at least 1 even when no clients are allowed: such connections are still taken
    // and then closed by AcceptClient.
    s.listening = modbus_tcp_pi_listen(s.ctx, std::max(1, s.maximum));
    if (s.listening < 0) {
        log.addFormat("Modbus: Could not create listener socket: %s", modbus_strerror(errno));
        ReleaseSession(s);
        log.add("Modbus: Server stopped");
        log.add("Modbus: the server does not run; VELNOR_MODBUS_PORT names another port");
        return false;
    }
    // From here on modbus_reply writes into this end, and ServeRequests reads the answer from the
    // other one.
    modbus_set_socket(s.ctx, s.replies[0]);
    ::fcntl(s.listening, F_SETFL, ::fcntl(s.listening, F_GETFL) | O_NONBLOCK);
    // Large enough for either address family; the family found decides which structure the port is
    // read from. The port stays 0 if the query fails.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    int actual = 0;
    if (::getsockname(s.listening, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
        actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    log.addFormat("Modbus: listening on %s port %d", shownNode, actual);
    log.add("Modbus Server started");
    // Last: whoever sees the port sees a server that has said it started.
    boundPort_.store(actual);
    return true;
}

void ModbusServer::ReleaseSession(Session& s)
{
    // The context must not close a socket of ours.
    modbus_set_socket(s.ctx, -1);
    // Needs the context and the socket pair to exist. The listening socket and the clients are not
    // touched here, so CloseSession closes those itself.
    modbus_free(s.ctx);
    ::close(s.replies[0]);
    ::close(s.replies[1]);
}

void ModbusServer::CloseSession(Session& s)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Modbus: Stopping...");
    ::close(s.listening);
    // Connections marked closed are skipped because their descriptor numbers may have been given
    // to another socket since, and a second close would hit that one.
    for (const Connection& c : s.clients) {
        if (!c.closed) {
            ::close(c.fd);
        }
        // Effects not yet run are dropped; one running now ends before its source closes.
        if (c.source) {
            c.source->Close();
        }
    }
    s.clients.clear();
    ReleaseSession(s);
    // Reset only after the sockets are closed, so a port of 0 tells an observer that this session
    // has let go of the port.
    boundPort_.store(0);
    log.add("Modbus: Server stopped");
}

void ModbusServer::ServePass(Session& s)
{
    // Done before the wait, since a released connection may already hold further requests in its
    // input. Those bytes have been read from the socket, so poll would not report them.
    for (Connection& c : s.clients) {
        ReleaseReplies(c, s.ctx, s.replies[1]);
    }
    // After a wake or a failed poll the next pass starts from the top, which rechecks the stop
    // flags and releases replies whose effects have run.
    if (!WaitForEvents(s)) {
        return;
    }
    // Clients already connected are served in the same pass: a flood of connections, or accepts
    // that fail, never keeps their requests waiting.
    for (std::size_t i = 2; i < s.waits.size(); ++i) {
        // The pairing by index holds only while no client is inserted or erased after waits was
        // built. That is why erasing and accepting come at the end of the pass.
        Connection& c = s.clients[i - 2];
        if (c.closed) {
            continue;
        }
        if ((s.waits[i].revents & POLLOUT) != 0 && !SendPending(c)) {
            continue;
        }
        // Hang-up and error are reported by poll even when not asked for. They go through the read
        // as well, where recv tells the actual reason and the connection is closed.
        if ((s.waits[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ServeInput(c, s.ctx, s.replies[1]);
        }
    }
    CloseStalledClients(s);
    // A connection that went while its write's effect waits stays until the effect has run:
    // what the server received and accepted acts.
    s.clients.erase(std::remove_if(s.clients.begin(), s.clients.end(),
                                   [](Connection& c) {
                                       if (!c.closed || c.effectRan) {
                                           return false;
                                       }
                                       if (c.source) {
                                           c.source->Close();
                                       }
                                       return true;
                                   }),
                    s.clients.end());

    if ((s.waits[0].revents & POLLIN) != 0) {
        AcceptClient(s);
    }
}

bool ModbusServer::WaitForEvents(Session& s)
{
    Clock::MonotonicTime now = clock->MonotonicNow();
    // Sleep no longer than until the next time-out or the end of the accept pause.
    Clock::MonotonicTime wakeAt = now + std::chrono::milliseconds(waitMs);
    // During the pause the listening entry gets -1, which poll ignores, so the positions of the
    // other entries stay the same.
    const bool accepting = s.acceptPause == 0 || now >= s.acceptResumes;
    if (!accepting) {
        wakeAt = std::min(wakeAt, s.acceptResumes);
    }
    s.waits.clear();
    s.waits.push_back({accepting ? s.listening : -1, POLLIN, 0});
    s.waits.push_back({wakeFd_, POLLIN, 0});
    for (Connection& c : s.clients) {
        if (c.closed) {
            // Gone, its last write's effect still to run: nothing to wait for on its socket.
            s.waits.push_back({-1, 0, 0});
            continue;
        }
        short events = 0;
        // A client that does not take its replies is not read either, which bounds the memory it
        // can tie up. The same goes for one whose write is still to run, so its requests keep
        // their order.
        if (c.output.size() < pendingReplyBytes && !c.effectRan) {
            events |= POLLIN;
        } else {
            c.held = true;
        }
        if (!c.output.empty()) {
            events |= POLLOUT;
            // Output that is not empty always has an end mark beyond the bytes sent, so front()
            // exists here.
            wakeAt = std::min(wakeAt, c.replies.front().second + std::chrono::milliseconds(sendTimeoutMs));
        }
        if (!c.input.empty() && !c.held) {
            wakeAt = std::min(wakeAt, c.requestSince + std::chrono::milliseconds(requestTimeoutMs));
        }
        s.waits.push_back({c.fd, events, 0});
    }
    // The added millisecond lets the deadline pass within the wait; cut to whole milliseconds, the
    // wait could otherwise end just short of it and repeat with 0. With 400 ms to go this gives
    // 401, and a deadline 5 ms past gives -4, raised to 0. The poll below caps it at waitMs.
    const long long waitFor = std::max(0LL, Clock::MillisecondsBetween(now, wakeAt) + 1);
    const int ready =
        ::poll(s.waits.data(), s.waits.size(), static_cast<int>(std::min<long long>(waitFor, waitMs)));
    if (ready < 0) {
        if (errno != EINTR) {
            LogSingleton::instance().addFormat("Modbus: Select() failed: %s", std::strerror(errno));
        }
        return false;
    }
    if ((s.waits[1].revents & POLLIN) != 0) {
        // Reading sets the eventfd's counter back to zero; left unread it would end each following
        // wait at once. Client events reported in the same poll are not lost, as poll reports them
        // again while the condition lasts.
        uint64_t count = 0;
        if (::read(wakeFd_, &count, sizeof count) < 0) {
            // drained already
        }
        return false;
    }
    return true;
}

void ModbusServer::CloseStalledClients(Session& s)
{
    LogSingleton& log = LogSingleton::instance();
    const Clock::MonotonicTime now = clock->MonotonicNow();
    for (Connection& c : s.clients) {
        if (c.closed) {
            continue;
        }
        // The time runs from when the oldest reply was queued and is not extended by partial
        // progress, so a client that takes a few bytes now and then is still closed.
        if (!c.replies.empty() && Clock::MillisecondsBetween(c.replies.front().second, now) >= sendTimeoutMs) {
            log.addFormat("Modbus: Reply not taken within %d ms, connection closed", sendTimeoutMs);
            ::close(c.fd);
            c.closed = true;
        } else if (!c.input.empty() && !c.held &&
                   Clock::MillisecondsBetween(c.requestSince, now) >= requestTimeoutMs) {
            log.addFormat("Modbus: Request incomplete after %d ms, connection closed", requestTimeoutMs);
            ::close(c.fd);
            c.closed = true;
        }
    }
}

void ModbusServer::AcceptClient(Session& s)
{
    LogSingleton& log = LogSingleton::instance();
    const int open = static_cast<int>(
        std::count_if(s.clients.begin(), s.clients.end(), [](const Connection& c) { return !c.closed; }));
    const bool room = open < s.maximum;
    // A connection over the limit is accepted and then closed. Left in the queue, it would keep
    // the listening socket readable and each wait would end at once. Connections already closed
    // that only await an effect do not count.
    if (!room) {
        log.addFormat("Modbus: Cannot accept new client (limit %d reached), closing connection", open);
    }
    const int client = ::accept4(s.listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
        const int error = errno;
        if (OneOf(error, {EMFILE, ENFILE, ENOBUFS, ENOMEM})) {
            // The connection stays queued and the listening socket readable: without a pause
            // this pass would repeat at once, and forever while descriptors lack.
            if (s.failedAccepts++ == 0) {
                log.addFormat("Modbus: Could not accept new client: %s", std::strerror(error));
            }
            // The pause doubles with each further failure up to its maximum. If the first were 100
            // and the maximum 500, the pauses would be 100, 200, 400, 500 and then 500 again. One
            // accepted connection sets it back to 0.
            s.acceptPause = s.acceptPause == 0 ? acceptPauseMs : std::min(2 * s.acceptPause, acceptPauseMaxMs);
            s.acceptResumes = clock->MonotonicNow() + std::chrono::milliseconds(s.acceptPause);
        } else if (!OneOf(error, {EAGAIN, EWOULDBLOCK, EINTR, ECONNABORTED})) {
            log.addFormat("Modbus: Could not accept new client: %s", std::strerror(error));
        }
        return;
    }
    // Only the first failure of a run is logged, and the total follows here, so a long shortage
    // does not fill the log.
    if (s.failedAccepts > 0) {
        log.addFormat("Modbus: Accepting clients again after %lld failed accepts", s.failedAccepts);
    }
    s.acceptPause = 0;
    s.failedAccepts = 0;
    if (!room) {
        ::close(client);
        return;
    }
    // Small replies go out at once instead of being held back to be joined with later data.
    const int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Connection fresh;
    fresh.fd = client;
    // upper_bound finds the first larger socket number: with 7 and 9 present, 8 goes between them.
    // A closed entry may still carry the same number, and the new one then goes behind it.
    s.clients.insert(std::upper_bound(s.clients.begin(), s.clients.end(), client,
                                      [](int fd, const Connection& c) { return fd < c.fd; }),
                     std::move(fresh));
    log.add("Modbus: Accepted new client");
}

void ModbusServer::ServeInput(Connection& c, modbus_t* ctx, int replies)
{
    LogSingleton& log = LogSingleton::instance();
    uint8_t bytes[1024];
    // One read per pass and client, so a client that sends without pause cannot keep the others
    // waiting. What is left makes the socket readable again at the next poll.
    const ssize_t n = ::recv(c.fd, bytes, sizeof bytes, 0);
    if (n < 0 && OneOf(errno, {EAGAIN, EWOULDBLOCK, EINTR})) {
        return;
    }
    if (n <= 0) {
        // A closed connection reads as libmodbus reports it.
        const int error = n == 0 ? ECONNRESET : errno;
        log.addFormat("Modbus: Lost client during read (%s)", modbus_strerror(error));
        ::close(c.fd);
        c.closed = true;
        return;
    }
    // The time its requests were left unread is not the client's delay.
    const bool began = c.input.empty() || c.held;
    c.held = false;
    c.input.insert(c.input.end(), bytes, bytes + n);
    ServeRequests(c, ctx, replies, began);
}

void ModbusServer::ServeRequests(Connection& c, modbus_t* ctx, int replies, bool began)
{
    LogSingleton& log = LogSingleton::instance();
    // Complete frames are only counted off here and erased together after the loop. With 17 bytes
    // holding a 12-byte request and 5 bytes of the next, used ends at 12 and the 5 remain.
    std::size_t used = 0;
    bool answered = false;
    // libmodbus may look at the bytes of an address and count that a short request lacks: they are
    // zeros of this buffer, never the next request's.
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    // One read may carry several requests. PostEffect sets effectRan when a write has to wait,
    // which ends the loop and leaves the requests behind it in input.
    while (!c.effectRan) {
        const Frame frame = NextFrame(c.input.data() + used, c.input.size() - used);
        if (frame.kind == Frame::incomplete) {
            break;
        }
        if (frame.kind == Frame::bad) {
            // Once the framing is wrong, no later byte can be matched to a request. Replies still
            // unsent go with the connection.
            log.addFormat("Modbus: Request refused (%s), connection closed", frame.reason.c_str());
            ::close(c.fd);
            c.closed = true;
            return;
        }
        std::memset(request, 0, sizeof request);
        std::memcpy(request, c.input.data() + used, static_cast<std::size_t>(frame.length));
        used += static_cast<std::size_t>(frame.length);
        answered = true;
        std::function<void()> effect;
        if (Reply(ctx, request, frame.length, &effect) < 0) {
            log.addFormat("Modbus: Error while replying (%s)", modbus_strerror(errno));
        }
        // False covers three cases: no effect, one that has already run, and one the controller
        // refused. In each of them the reply goes straight to the output queue.
        const bool posted = effect && PostEffect(c, std::move(effect));
        // What libmodbus wrote for this request, as one reply of the queue, or withheld until the
        // write's effect has run.
        uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
        ssize_t got = 0;
        // The channel is shared by the clients, so it must be emptied before the next request.
        // Bytes left here would be handed to whichever client is served next.
        while ((got = ::recv(replies, reply, sizeof reply, MSG_DONTWAIT)) > 0) {
            if (posted) {
                c.withheld.insert(c.withheld.end(), reply, reply + got);
            } else {
                c.output.insert(c.output.end(), reply, reply + got);
                c.queued += static_cast<unsigned long long>(got);
            }
        }
        if (!posted && (c.replies.empty() || c.replies.back().first != c.queued)) {
            c.replies.emplace_back(c.queued, clock->MonotonicNow());
        }
    }
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(used));
    // Only the start of a request sets the clock. Further pieces of the same request leave it
    // alone, so sending byte by byte does not stretch the limit.
    if (!c.input.empty() && (began || answered)) {
        c.requestSince = clock->MonotonicNow();
    }
    // Tried at once instead of waiting for the next poll to report the socket writable; what the
    // socket does not take stays queued.
    SendPending(c);
}

bool ModbusServer::PostEffect(Connection& c, std::function<void()> effect)
{
    RobotMaster* rm = rm_.load();
    if (rm == nullptr) {
        // No controller to act on: the effect only counts the write.
        effect();
        return false;
    }
    if (!c.source) {
        c.source = rm->Commands().Open("Modbus");
    }
    // The flag is shared because the session may close and drop the connection before the callback
    // lets go of it.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    CommandRequest request;
    request.action = std::move(effect);
    request.after = [this, ran] {
        // Stored before the wake, so that the listener finds the flag set when ReleaseReplies
        // looks at it in the next pass.
        ran->store(true);
        Wake();
    };
    if (!c.source->Post(std::move(request))) {
        LogSingleton::instance().add("Modbus: Write not applied, the controller takes no more requests");
        return false;
    }
    // From now on the connection counts as waiting: reading stops, and its entry is kept even if
    // the client leaves.
    c.effectRan = std::move(ran);
    return true;
}

void ModbusServer::ReleaseReplies(Connection& c, modbus_t* ctx, int replies)
{
    if (!c.effectRan || !c.effectRan->load()) {
        return;
    }
    // Cleared first because a set pointer stops the loop in ServeRequests. For a closed connection
    // it also lets ServePass remove the entry.
    c.effectRan.reset();
    if (c.closed) {
        c.withheld.clear();
        return;
    }
    if (!c.withheld.empty()) {
        c.output.insert(c.output.end(), c.withheld.begin(), c.withheld.end());
        c.queued += static_cast<unsigned long long>(c.withheld.size());
        c.withheld.clear();
        // The reply is stamped with the present time, so the wait for the controller is not
        // counted as the client's delay in taking it.
        c.replies.emplace_back(c.queued, clock->MonotonicNow());
    }
    // What came behind the write was left unread: its wait is not the client's delay.
    ServeRequests(c, ctx, replies, true);
}

bool ModbusServer::SendPending(Connection& c)
{
    while (!c.output.empty()) {
        // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // The socket takes no more for now. The rest stays in output, which makes
            // WaitForEvents ask for POLLOUT. Only a closed connection returns false.
            if (OneOf(errno, {EAGAIN, EWOULDBLOCK, EINTR})) {
                return true;
            }
            LogSingleton::instance().addFormat("Modbus: Lost client while replying (%s)", modbus_strerror(errno));
            ::close(c.fd);
            c.closed = true;
            return false;
        }
        c.output.erase(c.output.begin(), c.output.begin() + n);
        c.sent += static_cast<unsigned long long>(n);
        // Replies of 12 and 9 bytes have end marks 12 and 21. With 15 bytes sent, the first is
        // removed and the second stays with its own queue time.
        while (!c.replies.empty() && c.replies.front().first <= c.sent) {
            c.replies.pop_front();
        }
    }
    return true;
}

// ---------------------------------------------------------------- one request

bool ModbusServer::WriteAccepted(const uint8_t* request, int length)
{
    // modbus_reply returns a length for an exception reply too, so its result does not tell
    // whether a write was stored. The conditions for that are therefore checked here again. The
    // shortest write has 12 bytes.
    if (length < tcpHeaderLength + 5) {
        return false;
    }
    const uint8_t* pdu = request + tcpHeaderLength;
    const int function = pdu[0];
    const int address = Word(pdu + 1);
    const int count = Word(pdu + 3);
    switch (function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
        // A single coil has two valid values, 0xFF00 for on and 0 for off; others get an exception
        // reply.
        return address < coilCount && (count == 0xFF00 || count == 0);
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return address < holdingRegisterCount;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        // Coils are packed eight to a byte: ten coils need two bytes, as 16 covers 10 and 8 does
        // not. The sum of address and count is an int and cannot wrap at 65536.
        return count >= 1 && count <= MODBUS_MAX_WRITE_BITS && address + count <= coilCount &&
               length >= tcpHeaderLength + 6 && pdu[5] * 8 >= count &&
               length >= tcpHeaderLength + 6 + pdu[5];
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return count >= 1 && count <= MODBUS_MAX_WRITE_REGISTERS && address + count <= holdingRegisterCount &&
               length >= tcpHeaderLength + 6 && pdu[5] == 2 * count && length >= tcpHeaderLength + 6 + pdu[5];
    case MODBUS_FC_MASK_WRITE_REGISTER:
        return length >= tcpHeaderLength + 7 && address < holdingRegisterCount;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
        if (length < tcpHeaderLength + 10) {
            return false;
        }
        // Function 23 carries the read range first and the write range after it. Both have to be
        // valid, as one bad range makes libmodbus refuse the whole request.
        const int writeAddress = Word(pdu + 5);
        const int writeCount = Word(pdu + 7);
        return count >= 1 && count <= MODBUS_MAX_WR_READ_REGISTERS && address + count <= holdingRegisterCount &&
               writeCount >= 1 && writeCount <= MODBUS_MAX_WR_WRITE_REGISTERS &&
               writeAddress + writeCount <= holdingRegisterCount && pdu[9] == 2 * writeCount &&
               length >= tcpHeaderLength + 10 + pdu[9];
    }
    default:
        return false;
    }
}

int ModbusServer::Reply(modbus_t* ctx, const uint8_t* request, int length, std::function<void()>* effect)
{
    LogSingleton& log = LogSingleton::instance();
    if (ctx == nullptr) {
        log.add("Modbus: Can not send response, context is NULL");
        errno = EINVAL;
        return -1;
    }
    // Requests this short, such as the 8 bytes of a report slave id, have no address and count to
    // read and go straight to libmodbus.
    if (length < tcpHeaderLength + 5) {
        return modbus_reply(ctx, request, length, mapping_);
    }
    const uint8_t* pdu = request + tcpHeaderLength;
    const int function = pdu[0];
    const int address = Word(pdu + 1);
    const int count = Word(pdu + 3);
    try {
        switch (function) {
        case MODBUS_FC_READ_COILS:
            // A count that libmodbus will refuse does not trigger a refresh. A valid one refreshes
            // the table first, because modbus_reply answers from the mapping as it then stands.
            if (count >= 1 && count <= MODBUS_MAX_READ_BITS && count <= coilCount) {
                OnReadCoils(static_cast<unsigned short>(address), count);
            }
            break;
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            if (count >= 1 && count <= MODBUS_MAX_READ_BITS && count <= discreteInputCount) {
                OnReadDiscreteInputs(static_cast<unsigned short>(address), count);
            }
            break;
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_WRITE_AND_READ_REGISTERS:
            // Function 23 answers with its read range: that range is refreshed first.
            if (count >= 1 && count <= MODBUS_MAX_READ_REGISTERS && count <= holdingRegisterCount) {
                OnReadHoldingRegisters(static_cast<unsigned short>(address), count);
            }
            break;
        case MODBUS_FC_READ_INPUT_REGISTERS:
            if (count >= 1 && count <= MODBUS_MAX_READ_REGISTERS && count <= inputRegisterCount) {
                OnReadInputRegisters(static_cast<unsigned short>(address), count);
            }
            break;
        default:
            break;
        }
    } catch (const std::exception&) {
        log.addFormat("Modbus: Exception during read (function code %d, address %d, count %d)", function, address,
                      count);
        // modbus_reply is not reached, so nothing is stored and no answer is written. The code set
        // here is what ServeRequests logs.
        errno = ECANCELED;
        return -1;
    }

    const int result = modbus_reply(ctx, request, length, mapping_);
    // Kept because the calls below may change errno, while the caller reads it after a negative
    // result.
    const int replyError = errno;
    // Only a request that libmodbus stored acts; an exception reply changes nothing.
    if (!WriteAccepted(request, length)) {
        errno = replyError;
        return result;
    }
    std::function<void()> change;
    switch (function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
        // Called after modbus_reply, when the mapping already holds the written values and before
        // another request can be stored. What it returns is not run here but packed into the
        // effect.
        change = OnWriteCoils(static_cast<unsigned short>(address), 1);
        break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        change = OnWriteCoils(static_cast<unsigned short>(address), count);
        break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_MASK_WRITE_REGISTER:
        // A mask write changes one register. The word read as count is part of its mask there, so
        // the number is fixed at 1.
        change = OnWriteHoldingRegisters(static_cast<unsigned short>(address), 1);
        break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        change = OnWriteHoldingRegisters(static_cast<unsigned short>(address), count);
        break;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        // The range that was written is passed on here; address and count hold the read range of
        // this function.
        change = OnWriteHoldingRegisters(static_cast<unsigned short>(Word(pdu + 5)), Word(pdu + 7));
        break;
    default:
        break;
    }
    // Set for each accepted write, even if the callback returned nothing to run, so that such a
    // write is counted too. For reads and refused writes the caller's function stays empty.
    if (effect != nullptr) {
        *effect = [this, change = std::move(change), function, address, count] {
            try {
                if (change) {
                    change();
                }
                // Reached only when the change ended without an exception, so failed writes are
                // logged but not counted.
                writesApplied_.fetch_add(1);
            } catch (const std::exception& e) {
                LogSingleton::instance().addFormat(
                    "Modbus: Exception during write (function code %d, address %d, count %d): %s", function, address,
                    count, e.what());
            }
        };
    }
    errno = replyError;
    return result;
}

} // namespace Modbus
