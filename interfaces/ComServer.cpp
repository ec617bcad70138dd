/*
 * Serves one client of a text protocol on a socket. A reader thread cuts the bytes into frames;
 * jog telegrams and requests that need nothing of the controller are handled there, while the
 * others are posted to the main loop and their replies held until they have run. Outgoing
 * telegrams pass through one queue, which a second thread sends. The flags running_, stop_ and
 * watchdog_ link the threads: whichever finds a failure clears running_, and the reader then takes
 * the connection down in a fixed order.
 */
#include "interfaces/ComServer.h"

#include "cloud/MqttClient.h"
#include "core/MotionType.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/SystemCounters.h"
#include "foundation/ThreadSetup.h"
#include "interfaces/ConfigTargetAdapters.h"
#include "programs/MemoryPosition.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace {

// How often an idle reader looks at its stop flag, and an idle writer at its queue.
constexpr int idlePollMs = 50;
// What a writer hands the socket in one send at most.
constexpr std::size_t maxSendBytes = 64 * 1024;
// How long an ending connection's writer may go on sending what is still queued.
constexpr int drainMs = 200;

// Shared by all connections of the process. The number tells clients apart in the log, and the
// drop count outlives the connections it came from.
std::atomic<int> nextClientNumber{1};
std::atomic<unsigned long long> droppedAll{0};

// While a request of a connection runs on the main loop's thread, what it sends that connection is
// held here and sent after the snapshot has been published again.
thread_local const ComServer* repliesOf = nullptr;
// Local to the thread, so only what the running request itself sends is held; telegrams sent by
// other threads meanwhile go straight to the queue.
thread_local std::vector<std::string>* heldReplies = nullptr;

// Diverts the replies for one connection for as long as the object lives. The destructor restores
// the earlier target, so nesting works and an exception in a request does not leave the diversion
// on.
class HoldReplies {
public:
    HoldReplies(const ComServer* connection, std::vector<std::string>* replies)
        : previousOf_(repliesOf), previous_(heldReplies)
    {
        repliesOf = connection;
        heldReplies = replies;
    }
    ~HoldReplies()
    {
        repliesOf = previousOf_;
        heldReplies = previous_;
    }
    HoldReplies(const HoldReplies&) = delete;
    HoldReplies& operator=(const HoldReplies&) = delete;

private:
    const ComServer* previousOf_;
    std::vector<std::string>* previous_;
};

// True when the frame's words have this type word and sub-command word.
bool Is(const std::vector<std::string>& words, const char* type, const char* word)
{
    // Word 0 is the start token and word 1 the counter, so the type is word 2 and the sub-command
    // word 3.
    return words.size() > 3 && words[2] == type && words[3] == word;
}

// 19990 as "19,990".
std::string Grouped(unsigned long long n)
{
    std::string digits = std::to_string(n);
    // Works from the right, so that an inserted comma does not shift the places still to come:
    // 1234567 becomes 1234,567 and then 1,234,567. Stopping above 0 avoids a leading comma for
    // 123.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

// A read that ends the connection: its numbered text for the log.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Number 41 is for a failure inside a frame and 40 for one between frames.
ReadError MakeReadError(bool inFrame, const std::string& why)
{
    return ReadError(std::string(inFrame ? "41 (read failed at body of message), " : "40 (read failed at head of message), ") +
                     why);
}

// Flag i becomes bit i, so true, false, true gives 5. Flags from the 65th on are left out, as they
// do not fit the number.
unsigned long long Bits(const bool* flags, int count)
{
    unsigned long long bits = 0;
    for (int i = 0; i < count && i < 64; ++i) {
        if (flags[i]) {
            bits |= 1ULL << i;
        }
    }
    return bits;
}

// Any motion type without a word of its own is reported as "joint".
const char* ModeWord(int motionType)
{
    switch (motionType) {
    case MotionTypeCartBase: return "cartbase";
    case MotionTypeCartTool: return "carttool";
    case MotionTypePlatform: return "platform";
    case MotionTypeFSM: return "fsm";
    default: return "joint";
    }
}

} // namespace

// Takes over the connected socket, which this object closes later. Without a RobotMaster no
// command source is opened, and ParseMessage then runs all requests on the reader thread. No
// thread starts before StartServer.
ComServer::ComServer(RobotMaster* rm, ProjectManager* pm, Cloud::MqttClient* cloud, int socket)
    : rm_(rm), pm_(pm), cloud_(cloud), ipo_(rm != nullptr ? &rm->MotionInterpreter() : nullptr),
      logicIpo_(rm != nullptr ? &rm->LogicInterpreter() : nullptr), socket_(socket),
      clientNumber_(nextClientNumber.fetch_add(1))
{
    if (rm_ != nullptr) {
        source_ = rm_->Commands().Open("KVT-Server");
    }
}

unsigned long long ComServer::DroppedTelegramsAll()
{
    return droppedAll.load();
}

// Ends both threads before the members go. The stop flag and the socket shutdown bring the reader
// out of its wait; it is joined, then the writer, and the socket is closed last because both
// threads use its descriptor.
ComServer::~ComServer()
{
    // Nothing this connection posted runs once it is being freed.
    if (source_) {
        source_->Close();
    }
    StopServer();
    ShutdownSocket();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Normally the reader has already done this in EndConnection, and the call then finds nothing
    // to join.
    StopWriter();
    CloseUpload();
    std::lock_guard<std::mutex> lock(sendMutex_);
    CloseSocketLocked();
}

// Asks the writer to finish and waits until it has. A second call does nothing more, as the thread
// is no longer joinable.
void ComServer::StopWriter()
{
    {
        // Set under the queue's lock, so that the writer cannot check the flag, miss the change
        // and then go to sleep on it.
        std::lock_guard<std::mutex> lock(queueMutex_);
        writerStop_ = true;
    }
    queueChanged_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void ComServer::StartServer()
{
    stop_.store(false);
    LogSingleton::instance().add("KVT-Server: starting");
    // The writer must exist before the reader: a reader that ends at once joins writer_ in
    // EndConnection, and it must not find that member still being assigned.
    writer_ = std::thread([this] { WriteLoop(); });
    thread_ = std::thread([this] { threadComLoop(); });
}

void ComServer::StopServer()
{
    // Only a request. The reader notices it at its next look, after idlePollMs at the latest if it
    // is waiting for bytes.
    stop_.store(true);
}

// Shuts down without closing. This wakes a thread waiting on the socket but keeps the descriptor
// number taken, so that the number cannot be given to another file while the threads still use it.
void ComServer::ShutdownSocket()
{
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
    }
}

// The caller holds sendMutex_. Setting the socket to -1 makes a further call do nothing, so the
// descriptor is not closed twice.
void ComServer::CloseSocketLocked()
{
    if (socket_ < 0) {
        return;
    }
    if (::close(socket_) != 0) {
        LogSingleton::instance().addFormat("Error while closing socket: %s", std::strerror(errno));
    }
    socket_ = -1;
}

// ---------------------------------------------------------------- reader thread

void ComServer::threadComLoop()
{
    ThreadSetup::Name("text-client");
    LogSingleton& log = LogSingleton::instance();
    // An exception leaving the thread would end the whole process, so the types thrown here are
    // caught, logged and marked as a failed connection. All these paths go on to EndConnection.
    try {
        DisplayMessages::instance().DisplayAndServerSetMessage("Client accepted!");
        running_.store(true);
        if (!stop_.load()) {
            ReadLoop();
        }
    } catch (const std::exception& e) {
        running_.store(false);
        watchdog_.store(-1);
        log.addFormat("ERROR: KVT-Server Read error %s", e.what());
    } catch (int code) {
        running_.store(false);
        watchdog_.store(-1);
        log.addFormat("ERROR: KVT-Server Read error %d", code);
    } catch (const char* text) {
        running_.store(false);
        watchdog_.store(-1);
        log.addFormat("ERROR: KVT-Server Read error %s", text);
    }
    EndConnection();
}

// Waits for bytes in short steps and feeds them one by one to the frame reader. It returns when a
// flag says stop and throws when the connection is broken.
void ComServer::ReadLoop()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastByte = Clock::now();
    char chunk[512];
    while (running_.load() && !stop_.load()) {
        int timeoutMs = idlePollMs;
        if (reader_.InFrame()) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastByte).count();
            // Inside a frame the wait is cut to what is left of the time-out: with a limit of 1000
            // ms and 980 ms of silence it is 20 ms. Outside a frame it is the full idle step.
            timeoutMs = static_cast<int>(std::clamp<long long>(bodyTimeoutMs - waited, 0, idlePollMs));
        }
        pollfd p{socket_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw MakeReadError(reader_.InFrame(), std::strerror(errno));
        }
        // Done in each pass, also without new bytes, so that the count of held-back log lines
        // appears even if the client has gone quiet.
        FlushRepeated(false);
        if (ready == 0) {
            // Silence between frames is no error; inside a frame it is after a second.
            if (reader_.InFrame() && Clock::now() - lastByte >= std::chrono::milliseconds(bodyTimeoutMs)) {
                throw MakeReadError(true, std::strerror(EAGAIN));
            }
            continue;
        }
        const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
        // Zero bytes after a successful poll means that the client has closed its side.
        if (n == 0) {
            throw MakeReadError(reader_.InFrame(), "end of stream");
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            throw MakeReadError(reader_.InFrame(), std::strerror(errno));
        }
        // Restarted by any byte received, so the time-out measures silence, not how long a frame
        // takes in total.
        lastByte = Clock::now();
        // One chunk can hold several frames. The flags are checked between bytes because a handled
        // frame may end the connection, and the rest of the chunk must then not be acted on.
        for (ssize_t i = 0; i < n && running_.load() && !stop_.load(); ++i) {
            switch (reader_.Feed(chunk[i])) {
            case KvtFrameReader::Result::Frame:
                // Waiting here, before the request runs, slows down a client that asks faster than
                // it reads its answers.
                WaitForReplyRoom();
                ParseMessage(reader_.Frame(), reader_.Length());
                break;
            case KvtFrameReader::Result::Dropped:
                LogRepeated("overlong", "KVT-Server: Read buffer filled without KVTEND token, skipping message");
                break;
            case KvtFrameReader::Result::None: break;
            }
        }
    }
}

// Takes the connection down once the reader is done. Clearing running_ first lets no new telegram
// into the queue; requests are then stopped, the jog zeroed, the writer ended and the socket
// closed. The callback comes last, and the object is not used after it.
void ComServer::EndConnection()
{
    LogSingleton& log = LogSingleton::instance();
    running_.store(false);
    // What still waits is dropped; one that runs now ends first (this thread holds no lock it takes).
    if (source_) {
        source_->Close();
    }
    {
        std::lock_guard<std::mutex> lock(outstandingMutex_);
        // Requests dropped by the close do not run their closing step, which would have counted
        // them down, so the count is cleared here for anyone waiting on it.
        outstanding_ = 0;
    }
    outstandingChanged_.notify_all();
    // The last jog values would otherwise stay readable through GetJogValues after the client has
    // gone.
    ResetJogValues();
    // The writer sends what is still queued, bounded, and ends; then the socket goes.
    StopWriter();
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        CloseSocketLocked();
    }
    FlushRepeated(true);
    if (dropped_.load() > 0) {
        log.addFormat("KVT-Server: client %d took its telegrams too slowly, %s dropped", clientNumber_,
                      Grouped(dropped_.load()).c_str());
    }
    log.add("KVT-Server: connection closed");
    if (SwitchOffCanBridge()) {
        log.add("KVT-Server: Switch off CANBridge");
    }
    finished_.store(true);
    if (connectionClosedCallback) {
        connectionClosedCallback(this);
    }
}

// ---------------------------------------------------------------- sending

void ComServer::SendToClient(const std::string& payload)
{
    // True only on the thread that is running a request of this connection. PostAction sends the
    // collected texts once the request is over.
    if (repliesOf == this) {
        heldReplies->push_back(payload);
        return;
    }
    Enqueue(payload, TelegramQueue::Kind::Kept);
}

// Puts a telegram into the queue for the writer and does not wait for the socket. Telegrams are
// discarded once the connection has ended. The kind goes to the queue with the text.
void ComServer::Enqueue(const std::string& payload, TelegramQueue::Kind kind)
{
    if (!running_.load()) {
        return;
    }
    // Cuts the text at the first zero character; without one, the whole payload is kept.
    std::string text = payload.substr(0, payload.find('\0'));
    // A token inside the text would make the client see a frame begin or end in the wrong place,
    // so the telegram is refused as a whole.
    if (text.find(KvtFrameReader::startToken) != std::string::npos ||
        text.find(KvtFrameReader::endToken) != std::string::npos) {
        LogSingleton::instance().add(
            "KVT-Server: Could not send message to KVT client, it contains a reserved token: " + text);
        return;
    }
    int drops = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        drops = queue_.Offer(std::move(text), kind, socketFull_.load());
        // Notes when the trouble began and leaves that time alone on later drops. TakeQueued
        // clears the mark once the queue has been emptied; if that takes too long, WriteLoop ends
        // the connection.
        if (drops > 0 && !behind_) {
            behind_ = true;
            behindSince_ = std::chrono::steady_clock::now();
        }
    }
    if (drops > 0) {
        dropped_.fetch_add(static_cast<unsigned long long>(drops));
        droppedAll.fetch_add(static_cast<unsigned long long>(drops));
    }
    queueChanged_.notify_one();
}

// Fetches up to maxSendBytes for the writer and returns false if there was nothing. An empty queue
// also proves that the client has caught up, which ends the behind state.
bool ComServer::TakeQueued(std::string& out)
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!queue_.Take(out, maxSendBytes)) {
            behind_ = false;
            return false;
        }
    }
    // Wakes a reader that is waiting in WaitForReplyRoom.
    roomFreed_.notify_all();
    return true;
}

// Holds the reader until replyRoom is free in the queue or the connection ends. With a capacity of
// 100 and a reply room of 20 it would wait while more than 80 is taken.
void ComServer::WaitForReplyRoom()
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    while (queue_.Size() + replyRoom > outgoingCapacity && running_.load() && !stop_.load()) {
        // Waits in steps because StopServer and FailWrite change their flags without waking this
        // thread.
        roomFreed_.wait_for(lock, std::chrono::milliseconds(idlePollMs));
    }
}

void ComServer::FailWrite(const char* why)
{
    // A connection already ending, or a server stopping, has nothing to report.
    if (!running_.exchange(false) || stop_.load()) {
        return;
    }
    watchdog_.store(-1);
    LogSingleton::instance().addFormat("KVT-Server: Could not write to stream, closing connection (%s)", why);
}

// Sends what the queue holds until it is asked to stop or the client fails. It gives up on a
// client in two cases: nothing at all was taken for the time-out, or the queue stayed behind that
// long although a little was taken now and then.
void ComServer::WriteLoop()
{
    using Clock = std::chrono::steady_clock;
    ThreadSetup::Name("text-write");
    const auto timeout = std::chrono::milliseconds(writeTimeoutMs);
    std::string out;
    // How much of out has gone. When it equals the size, nothing is in hand and the next batch may
    // be fetched.
    std::size_t sent = 0;
    Clock::time_point lastTaken = Clock::now();
    Clock::time_point drainUntil = Clock::time_point::max();
    try {
        for (;;) {
            bool stopping;
            {
                std::unique_lock<std::mutex> lock(queueMutex_);
                // With part of a batch still in hand there is no wait here; the poll on the socket
                // further down paces the loop.
                if (sent == out.size()) {
                    queueChanged_.wait_for(lock, std::chrono::milliseconds(idlePollMs),
                                           [this] { return !queue_.Empty() || writerStop_; });
                }
                stopping = writerStop_;
                if (behind_ && Clock::now() - behindSince_ >= timeout) {
                    // Released first, so that the log is not written while other threads wait for
                    // the queue.
                    lock.unlock();
                    FailWrite("its queue stayed full for the write time-out");
                    return;
                }
            }
            // The maximum time point stands for "not stopping yet", so the deadline is set once
            // and is not pushed back by later passes.
            if (stopping && drainUntil == Clock::time_point::max()) {
                // At a server stop nothing more is waited for; at a client's end the last telegrams may leave.
                drainUntil = Clock::now() + std::chrono::milliseconds(stop_.load() ? 0 : drainMs);
            }
            if (sent == out.size()) {
                out.clear();
                sent = 0;
                socketFull_.store(false);
                if (!TakeQueued(out)) {
                    // When asked to stop, the thread ends only after the queue has been found
                    // empty, so the last replies still go out if the time allows.
                    if (stopping) {
                        return;
                    }
                    continue;
                }
                // The time-out starts when a batch is taken up, so an idle spell before it does
                // not count against the client.
                lastTaken = Clock::now();
            }
            if (Clock::now() >= drainUntil) {
                return;
            }
            pollfd p{socket_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, idlePollMs);
            if (ready < 0 && errno != EINTR) {
                FailWrite(std::strerror(errno));
                return;
            }
            if (ready > 0) {
                // MSG_NOSIGNAL turns a closed peer into an error code instead of a signal that
                // could end the process, and MSG_DONTWAIT keeps a full socket from blocking the
                // loop.
                const ssize_t n = ::send(socket_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                // Saved at once, because later calls may overwrite errno.
                const int error = errno;
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    lastTaken = Clock::now();
                } else if (n < 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
                    FailWrite(std::strerror(error));
                    return;
                }
            }
            // Enqueue passes this on to the queue, which thereby learns that the client is not
            // keeping up.
            socketFull_.store(sent < out.size());
            if (sent < out.size() && Clock::now() - lastTaken >= timeout) {
                FailWrite("nothing taken for the write time-out");
                return;
            }
        }
    } catch (const std::exception& e) {
        FailWrite(e.what());
    } catch (int code) {
        FailWrite(std::to_string(code).c_str());
    } catch (const char* text) {
        FailWrite(text);
    }
}

// ---------------------------------------------------------------- lines the client's input causes

void ComServer::LogRepeated(const char* kind, const std::string& text)
{
    // Limits log lines that a client can cause, separately for each kind. The first
    // repeatedLinesPerWindow in a window are written and the rest counted: with a limit of 5,
    // twelve equal lines give five entries and a later "7 more like this".
    std::lock_guard<std::mutex> lock(repeatedMutex_);
    const Clock::MonotonicTime now = JogClock().MonotonicNow();
    auto it = std::find_if(repeated_.begin(), repeated_.end(), [kind](const auto& r) { return r.first == kind; });
    if (it == repeated_.end()) {
        repeated_.emplace_back(kind, Repeated{now, 0, 0});
        it = repeated_.end() - 1;
    }
    Repeated& r = it->second;
    if (Clock::MillisecondsBetween(r.windowStart, now) >= repeatedLinesWindowMs) {
        // The old window's count must be reported before the new window starts, or it would be
        // mixed with the new one.
        FlushRepeatedLocked(false);
        r.windowStart = now;
        r.logged = 0;
    }
    if (r.logged < repeatedLinesPerWindow) {
        ++r.logged;
        LogSingleton::instance().add(text);
    } else {
        ++r.suppressed;
    }
}

void ComServer::FlushRepeated(bool ending)
{
    std::lock_guard<std::mutex> lock(repeatedMutex_);
    FlushRepeatedLocked(ending);
}

// The caller holds repeatedMutex_. A count is reported once its window is over, or at once when
// the connection is ending and there will be no later chance.
void ComServer::FlushRepeatedLocked(bool ending)
{
    const Clock::MonotonicTime now = JogClock().MonotonicNow();
    for (auto& [kind, r] : repeated_) {
        if (r.suppressed == 0 || (!ending && Clock::MillisecondsBetween(r.windowStart, now) < repeatedLinesWindowMs)) {
            continue;
        }
        LogSingleton::instance().addFormat("KVT-Server: ... %s more like this from client %d", Grouped(r.suppressed).c_str(),
                                           clientNumber_);
        r.suppressed = 0;
        // The next window starts with the next such line.
        r.windowStart = now - std::chrono::milliseconds(repeatedLinesWindowMs);
        r.logged = 0;
    }
}

// Tells the client about a real change only; setting the same state again sends nothing.
void ComServer::SetActive(bool active)
{
    if (IsActive() == active) {
        return;
    }
    passive_.store(!active);
    PublishActiveState();
}

void ComServer::PublishActiveState()
{
    SendToClient(IsActive() ? "CMD Active true" : "CMD Active false");
}

void ComServer::RequestActivate(bool active)
{
    // Passes the client's wish to the owner of the callback. The state here does not change until
    // SetActive is called.
    if (changeActiveRequestCallback) {
        changeActiveRequestCallback(this, active);
    }
}

// ---------------------------------------------------------------- jog and watchdog

Clock& ComServer::JogClock() const
{
    // The controller's clock, against which its cycle holds the jog's dead-man time too.
    return rm_ != nullptr ? rm_->CycleClock() : Clock::System();
}

// Hands out the nine jog values and acts as dead-man switch: if the jog telegrams stop for
// jogDeadManMs, the connection is ended and the values are zeroed before they are copied, so this
// very call already returns zeros. Before the first jog telegram there is no such check.
void ComServer::GetJogValues(float* out)
{
    const Clock::MonotonicTime now = JogClock().MonotonicNow();
    int armed = 1;
    // The exchange from 1 to -1 succeeds for one caller only, so the end is logged once even if
    // several ask at the same time.
    if (watchdog_.load() == 1 &&
        Clock::MillisecondsBetween(lastAliveJog_.load(), now) >= RobotMaster::jogDeadManMs &&
        watchdog_.compare_exchange_strong(armed, -1)) {
        running_.store(false);
        LogSingleton::instance().add("KVT-Server: client does not send anymore (watchdog), closing connection");
        ResetJogValues();
    }
    std::lock_guard<std::mutex> lock(jogMutex_);
    std::copy(jogValues_, jogValues_ + 9, out);
}

// Returns false, with the time untouched, before the first jog telegram and after a failure.
bool ComServer::JogAliveSince(Clock::MonotonicTime* at) const
{
    if (watchdog_.load() != 1) {
        return false;
    }
    *at = lastAliveJog_.load();
    return true;
}

void ComServer::ResetJogValues()
{
    std::lock_guard<std::mutex> lock(jogMutex_);
    std::fill(jogValues_, jogValues_ + 9, 0.0f);
}

// Takes over new jog values and renews the dead-man time. Values that are missing or not finite
// keep their previous setting, so a telegram with three numbers changes only the first three.
void ComServer::HandleAliveJog(const char* frame)
{
    float values[9];
    {
        std::lock_guard<std::mutex> lock(jogMutex_);
        std::copy(jogValues_, jogValues_ + 9, values);
    }
    float scanned[9];
    std::copy(values, values + 9, scanned);
    int counter = 0;
    // The scan stops at the first word that does not fit. This is why scanned was filled with the
    // current values beforehand.
    std::sscanf(frame, "KVTSTART %d ALIVEJOG %f %f %f %f %f %f %f %f %f KVTEND", &counter, &scanned[0], &scanned[1],
                &scanned[2], &scanned[3], &scanned[4], &scanned[5], &scanned[6], &scanned[7], &scanned[8]);
    bool refused = false;
    for (int i = 0; i < 9; ++i) {
        if (std::isfinite(scanned[i])) {
            values[i] = scanned[i];
        } else {
            refused = true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(jogMutex_);
        std::copy(values, values + 9, jogValues_);
    }
    // Stored before the watchdog is armed; the other way round, GetJogValues could meet an armed
    // watchdog with an outdated time and close the connection.
    lastAliveJog_.store(JogClock().MonotonicNow());
    // A connection that has failed stays failed.
    int state = watchdog_.load();
    // Sets 1 unless the state is -1. A failed exchange reloads state, so a failure reported by
    // another thread in between is seen and kept.
    while (state != -1 && !watchdog_.compare_exchange_weak(state, 1)) {
    }
    if (refused) {
        LogSingleton::instance().add("KVT-Server: ALIVEJOG value that is not a finite number ignored");
    }
}

// ---------------------------------------------------------------- server messages

void ComServer::OnServerMessage(const std::string& text)
{
    // Only stores the text; SendServerMessage sends it later. Once the limit is passed, the oldest
    // texts are dropped.
    std::lock_guard<std::mutex> lock(messagesMutex_);
    messages_.push_back(text);
    while (static_cast<int>(messages_.size()) > maxServerMessages) {
        messages_.pop_front();
    }
}

void ComServer::SendServerMessage()
{
    if (!running_.load()) {
        return;
    }
    std::deque<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(messagesMutex_);
        // Swapped out under the lock and sent after it, so that a thread adding a message does not
        // wait for the sending.
        texts.swap(messages_);
    }
    for (const std::string& text : texts) {
        SendToClient("MESSAGE " + text);
    }
}

// ---------------------------------------------------------------- request interpreter

bool ComServer::ReadsNothing(const std::vector<std::string>& words)
{
    // These requests may run on the reader thread. A word belongs in this list only if its handler
    // does not touch what the main loop is changing.
    for (const char* word : {"GetVersion", "GetActive", "Connect", "Disconnect"}) {
        if (Is(words, "CMD", word)) {
            return true;
        }
    }
    // The counters are the log's; the temperatures the copy the main loop handed over.
    return Is(words, "VAR", "GetSystemVariable") || Is(words, "VAR", "GetPersistentNrVariable") ||
           Is(words, "SYSTEM", "GetBoardTemp") || Is(words, "SYSTEM", "GetMotorTemp");
}

// Decides where a frame is handled: jog telegrams at once, simple requests on this thread if
// nothing is waiting, and the rest by way of the main loop. For some commands it then waits, which
// holds back this client's next frames but not the controller.
void ComServer::ParseMessage(char* frame, int length)
{
    const std::vector<std::string> words = SplitKvtWords(frame, static_cast<std::size_t>(std::max(length, 0)));
    if (words.empty() || words[0].rfind(KvtFrameReader::startToken, 0) != 0) {
        return;
    }
    if (words.size() < 3 || words[2] == KvtFrameReader::endToken) {
        // Ran out of words before the type word: nothing to act on.
        LogRepeated("notype", "KVT-Server: Message without type ignored");
        return;
    }
    // Does not pass through the main loop's queue, so the dead-man time is renewed even while
    // earlier requests are waiting.
    if (words[2].rfind("ALIVEJOG", 0) == 0) {
        HandleAliveJog(frame);
        return;
    }
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(outstandingMutex_);
        idle = outstanding_ == 0;
    }
    // A request that reads nothing of the controller is answered here, unless an earlier one of
    // this client still waits: then it waits behind it, so the replies keep their order.
    if (source_ == nullptr || (idle && ReadsNothing(words))) {
        Dispatch(frame, length, words);
        return;
    }
    if (Is(words, "CMD", "StartProgram") || Is(words, "CMD", "StartProgramWithOffset")) {
        // The load this client asked for before has started once its request ran.
        WaitForOwnRequests();
        WaitForMotionLoad();
    }
    // Operator codes wait while the controller is in a serious failure or in CAN bridge mode, and
    // what this client sent after one waits behind it.
    if (!PostRequest(frame, length, LeavesOperatorCode(words))) {
        return;
    }
    if (Is(words, "CMD", "LoadLogicProgram")) {
        // The load runs on the interpreter's loader; this client waits for it, not the main loop.
        WaitForOwnRequests();
        // The request sets this mark when it has begun a load; taking it back here keeps a later
        // command from waiting for the same load again.
        if (logicLoadStarted_.exchange(false)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int waits = 0;
            // Up to 51 steps of 20 ms after the first 50 ms, so about 1.07 seconds in all. The end
            // of the connection cuts it short.
            while (logicIpo_->flagLoading.load() && waits < 51 && running_.load() && !stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++waits;
            }
            if (logicIpo_->flagLoading.load()) {
                LogSingleton::instance().add("LogicIPO: Loading program takes too long; try restart! ", 51);
            }
            const int result = logicLoadResult_.load();
            // The closing step is posted like a request, so it too runs on the main loop and not
            // on this thread.
            PostAction([this, result] { FinishLogicProgramLoad(result); }, false);
        }
    }
}

// Posts work to the main loop and returns false if the connection ended before there was room. The
// action collects its replies in a list shared with the after step, which sends them. outstanding_
// counts what has been posted and not yet finished.
bool ComServer::PostAction(std::function<void()> action, bool normalPassOnly)
{
    auto replies = std::make_shared<std::vector<std::string>>();
    CommandRequest request;
    request.normalPassOnly = normalPassOnly;
    request.action = [this, replies, action = std::move(action)] {
        // From here on, SendToClient calls made by the action land in replies.
        HoldReplies hold(this, replies.get());
        try {
            action();
        } catch (const std::exception& e) {
            // As a request that fails on the reader thread: the connection ends, the controller goes on.
            EndAfterFailedRequest();
            LogSingleton::instance().addFormat("ERROR: KVT-Server Read error %s", e.what());
        } catch (int code) {
            EndAfterFailedRequest();
            LogSingleton::instance().addFormat("ERROR: KVT-Server Read error %d", code);
        } catch (const char* text) {
            EndAfterFailedRequest();
            LogSingleton::instance().addFormat("ERROR: KVT-Server Read error %s", text != nullptr ? text : "");
        }
    };
    request.after = [this, replies] {
        // The replies are queued before the count goes down. Otherwise the reader could see no
        // open request, answer the next one directly and overtake them.
        for (const std::string& reply : *replies) {
            SendToClient(reply);
        }
        {
            std::lock_guard<std::mutex> lock(outstandingMutex_);
            // Kept from going below zero, because EndConnection may have cleared the count in the
            // meantime.
            outstanding_ = std::max(outstanding_ - 1, 0);
        }
        outstandingChanged_.notify_all();
    };
    {
        std::lock_guard<std::mutex> lock(outstandingMutex_);
        // Counted before posting, since the main loop may finish the request before the post call
        // returns.
        ++outstanding_;
    }
    // Room is waited for in steps, so that an ending connection stops waiting.
    while (!source_->PostWaiting(request, std::chrono::milliseconds(idlePollMs))) {
        if (!running_.load() || stop_.load() || source_->Closed()) {
            std::lock_guard<std::mutex> lock(outstandingMutex_);
            // The request was not accepted, so its after step will not run and the count is taken
            // back here.
            outstanding_ = std::max(outstanding_ - 1, 0);
            return false;
        }
    }
    return true;
}

void ComServer::EndAfterFailedRequest()
{
    // Only sets the flags, so the main loop does not wait for the connection to end; the reader
    // notices and does the clean-up.
    running_.store(false);
    watchdog_.store(-1);
}

bool ComServer::PostRequest(const char* frame, int length, bool normalPassOnly)
{
    // The frame's buffer is the reader's: the request keeps its own copy.
    auto copy = std::make_shared<const std::string>(frame, static_cast<std::size_t>(std::max(length, 0)));
    return PostAction(
        [this, copy] {
            // The words are split again from the copy when the request runs, so nothing refers to
            // the reader's buffer by then.
            const int size = static_cast<int>(copy->size());
            Dispatch(copy->c_str(), size, SplitKvtWords(copy->c_str(), copy->size()));
        },
        normalPassOnly);
}

// Waits until all posted requests have finished, for ownRequestsWaitMs at most. It returns
// nothing, so the caller cannot tell a time-out from success.
void ComServer::WaitForOwnRequests()
{
    std::unique_lock<std::mutex> lock(outstandingMutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ownRequestsWaitMs);
    while (outstanding_ > 0 && running_.load() && !stop_.load() && std::chrono::steady_clock::now() < deadline) {
        outstandingChanged_.wait_for(lock, std::chrono::milliseconds(idlePollMs));
    }
}

// Picks the handler by the start of the type word. A request that a handler does not recognise is
// logged only for the active client. A PROG from a passive client is not executed and reaches the
// last line instead.
void ComServer::Dispatch(const char* frame, int length, const std::vector<std::string>& words)
{
    const std::string& type = words[2];
    try {
        if (type.rfind("CMD", 0) == 0) {
            if (!HandleCmd(frame, length, words) && IsActive()) {
                const std::string word = words.size() > 3 ? words[3] : "";
                LogRepeated("cmd", "KVT-Server: ERROR Could not parse robot command '" + word + "'!");
            }
            return;
        }
        if (type.rfind("VAR", 0) == 0) {
            if (!HandleVar(frame, words) && IsActive()) {
                LogRepeated("var", "KVT-Server: ERROR Could not parse VAR command!");
            }
            return;
        }
        if (type.rfind("SYSTEM", 0) == 0) {
            if (!HandleSystem(frame, words) && IsActive()) {
                LogRepeated("system", std::string("KVT-Server: ERROR Could not parse system command '") + frame + "'");
            }
            return;
        }
        if (type.rfind("CANBridge", 0) == 0) {
            if (!HandleCanBridge(frame, words) && IsActive()) {
                LogRepeated("canbridge", std::string("KVT-Server: ERROR Could not parse CANBridge command: '") + frame + "'");
            }
            return;
        }
        if (type.rfind("PROG", 0) == 0 && IsActive()) {
            HandleProg(frame, words);
            return;
        }
        // The one type word compared whole: "CONFIGX" is no configuration request.
        if (type == "CONFIG") {
            // An item word that is not recognised is ignored without a word.
            HandleConfig(frame, words);
            return;
        }
    } catch (const std::exception& e) {
        LogRepeated("exception", "KVT-Server: Exception while parsing message of type '" + type + "': " + e.what());
        // Thrown on so that the connection ends: threadComLoop catches it on the reader thread and
        // the posted action on the main loop.
        throw std::runtime_error("message not parsed");
    }
    // The frame itself stays out of the output: a mistyped one may carry a password.
    std::cout << "Read, but not parsed: PROG " << type << std::endl;
}

// ---------------------------------------------------------------- telegrams

std::string ComServer::StatusTelegram(const DataTypes::RobotState& s, int motionType, int operationMode)
{
    // Any mode outside 0 to 2 is sent as -1.
    const int opMode = operationMode >= 0 && operationMode <= 2 ? operationMode : -1;
    char text[2048];
    // The joint lists have 16 places: nine real values, then seven constants written into the
    // format. The arguments must follow the format exactly in order and type, since a shifted one
    // would falsify all fields after it.
    std::snprintf(
        text, sizeof text,
        "STATUS MODE %s POSJOINTSETPOINT %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f 0.0 0.0 0.0 0.0 0.0 0.0 0.0 "
        "POSJOINTCURRENT %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f 0.0 0.0 0.0 0.0 0.0 0.0 0.0 "
        "POSCARTROBOT %1.1f %1.1f %1.1f %1.2f %1.2f %1.2f POSCARTPLATTFORM 0.0 0.0 0.0 OVERRIDE %1.1f DIN %llu DOUT "
        "%llu ESTOP %d SUPPLY %d CURRENTALL %d CURRENTJOINTS %d %d %d %d %d %d %d %d %d 0 0 0 0 0 0 0 ERROR %s %d %d "
        "%d %d %d %d %d %d %d 4 4 4 4 4 4 4 KINSTATE %d OPMODE %d",
        ModeWord(motionType), s.jointSetpoints[0], s.jointSetpoints[1], s.jointSetpoints[2], s.jointSetpoints[3],
        s.jointSetpoints[4], s.jointSetpoints[5], s.jointSetpoints[6], s.jointSetpoints[7], s.jointSetpoints[8],
        s.jointPositions[0], s.jointPositions[1], s.jointPositions[2], s.jointPositions[3], s.jointPositions[4],
        s.jointPositions[5], s.jointPositions[6], s.jointPositions[7], s.jointPositions[8], s.pose(0, 3),
        s.pose(1, 3), s.pose(2, 3), s.angleA, s.angleB, s.angleC, s.overridePercent,
        Bits(s.digitalInputs, DataTypes::RobotState::maxIOs), Bits(s.digitalOutputs, DataTypes::RobotState::maxIOs),
        s.emergencyStop, s.supplyVoltage, s.currentAll, s.jointCurrents[0], s.jointCurrents[1], s.jointCurrents[2],
        s.jointCurrents[3], s.jointCurrents[4], s.jointCurrents[5], s.jointCurrents[6], s.jointCurrents[7],
        s.jointCurrents[8], s.hardwareState.c_str(), s.errorCodes[0], s.errorCodes[1], s.errorCodes[2],
        s.errorCodes[3], s.errorCodes[4], s.errorCodes[5], s.errorCodes[6], s.errorCodes[7], s.errorCodes[8],
        s.kinematicState, opMode);
    return text;
}

void ComServer::PublishConfiguration()
{
    std::string type = ControllerSettings::instance().get_robotType();
    // Sends only the part after the last slash, so "a/b" is shown as "b".
    const std::size_t slash = type.rfind('/');
    if (slash != std::string::npos) {
        type = type.substr(slash + 1);
    }
    SendToClient("MESSAGE Velnor Version " + ControllerSettings::instance().get_softwareVersion());
    SendToClient("MESSAGE Configuration: \"" + ControllerSettings::instance().get_robotName() + "\" Type: \"" + type + "\" Gripper: \"" +
                 ControllerSettings::instance().get_robotGripper() + "\"");
    const int velocity = rm_ != nullptr ? rm_->Snapshot().Latest()->velocitySetting : 0;
    SendToClient("MESSAGE VelocitySetting: \"" + std::to_string(velocity) + "\"");
    PublishActiveState();
}

// Sends a status in each call and, by turns, one of the slower telegrams. The first call sends the
// configuration beforehand.
void ComServer::PublishData()
{
    if (!running_.load()) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    try {
        if (!configurationSent_) {
            // Marked before sending, so the configuration is not sent a second time.
            configurationSent_ = true;
            PublishConfiguration();
        }
        // What the main loop published last; the robot state is the copy it handed over.
        const std::shared_ptr<const ControllerSnapshot> published =
            rm_ != nullptr ? rm_->Snapshot().Latest() : std::make_shared<const ControllerSnapshot>();
        Enqueue(StatusTelegram(state_, rm_ != nullptr ? published->motionType : 0,
                               rm_ != nullptr ? published->operationMode : -1),
                TelegramQueue::Kind::Status);
        char text[512];
        // Counts from 0 to 20, so each of the telegrams below comes once in 21 calls, and no two
        // of them fall into the same call.
        switch (rotation_) {
        case 4: {
            std::string name = "None";
            int commands = 0;
            int index = -1;
            int runState = 0;
            int replay = 0;
            if (rm_ != nullptr) {
                const ProgramSnapshot& motion = published->motion;
                // A negative command count means that there is no program; the telegram then keeps
                // "None 0 -1" and run state 0.
                if (motion.infoCommands >= 0) {
                    name = motion.infoName;
                    commands = motion.infoCommands;
                    index = motion.infoCurrent;
                }
                // 0 means no current command, 1 a program that is not running and 2 a running one.
                runState = index < 0 ? 0 : (motion.running ? 2 : 1);
                replay = motion.replayMode;
            }
            Enqueue("RUNSTATE " + name + " " + std::to_string(commands) + " " + std::to_string(index) + " " +
                        std::to_string(runState) + " " + std::to_string(replay),
                    TelegramQueue::Kind::RunState);
            break;
        }
        case 8:
            // The tool's opening as the cycle published it, not read from the tool under the running cycle.
            std::snprintf(text, sizeof text, "GRIPPERSTATE %.1f", static_cast<double>(state_.gripperSetpoints[0]));
            Enqueue(text, TelegramQueue::Kind::GripperState);
            break;
        case 12: {
            const DataTypes::RobotState now = rm_ != nullptr ? rm_->Snapshot().Robot() : state_;
            // Two numbers because one holds 64 signals: the first covers signals 0 to 63, the
            // second the rest.
            std::snprintf(text, sizeof text, "GSIG %llu %llu", Bits(now.globalSignals, 64),
                          Bits(now.globalSignals + 64, DataTypes::RobotState::maxSignals - 64));
            Enqueue(text, TelegramQueue::Kind::GlobalSignals);
            break;
        }
        case 16:
            // These lines go out as kept telegrams, like replies, and empty ones are skipped.
            if (cameraLines) {
                for (const std::string& line : cameraLines()) {
                    if (!line.empty()) {
                        SendToClient(line);
                    }
                }
            }
            break;
        case 20: {
            const long lastMs = rm_ != nullptr ? static_cast<long>(published->motion.lastDurationMs) : 0L;
            std::snprintf(text, sizeof text, "OPINFO %i %i %i %i %i %li", SystemCounters::instance().GetSystemVar(SysVarProgramStarts),
                          SystemCounters::instance().GetSystemVar(SysVarUpTimeComplete), SystemCounters::instance().GetSystemVar(SysVarUpTimeEnabled),
                          SystemCounters::instance().GetSystemVar(SysVarUpTimeMotion), SystemCounters::instance().GetSystemVar(SysVarUpTimeLast), lastMs);
            Enqueue(text, TelegramQueue::Kind::OperatingInfo);
            break;
        }
        default: break;
        }
        rotation_ = rotation_ < 20 ? rotation_ + 1 : 0;
    } catch (const std::exception&) {
        log.addError("ERROR: KVT-Server Write error");
        // Marks the connection as failed, so that jog telegrams arriving later cannot arm the
        // watchdog again.
        watchdog_.store(-1);
        running_.store(false);
    }
}

// Turns interpreter events into telegrams for the client. Event types without a case send nothing.
void ComServer::ProcessIPOResults(KVTEventType type, int commandIndex, int programIndex, const std::string& text)
{
    if (!running_.load()) {
        return;
    }
    // snprintf cuts a long text at this size instead of writing past it.
    char payload[512];
    switch (type) {
    case KVTEventExecAck: std::snprintf(payload, sizeof payload, "EXECACK %d %d", commandIndex, programIndex); break;
    case KVTEventExecPause:
        std::snprintf(payload, sizeof payload, "EXECPAUSE %d %d", commandIndex, programIndex);
        break;
    case KVTEventExecEnd:
        std::snprintf(payload, sizeof payload, "EXECEND %d %d %s", commandIndex, programIndex, text.c_str());
        break;
    case KVTEventExecError:
        std::snprintf(payload, sizeof payload, "EXECERROR %d %d %s", commandIndex, programIndex, text.c_str());
        break;
    default: return;
    }
    SendToClient(payload);
}

void ComServer::PublishCloudInfo()
{
    if (cloud_ == nullptr) {
        return;
    }
    SendToClient(ConfigTargets::CloudInfoTelegram(*cloud_));
}

void ComServer::SendVariable(const std::shared_ptr<const Programs::MemoryPosition>& variable)
{
    if (!running_.load() || !variable) {
        return;
    }
    // Only positions and numbers have a telegram; a variable of another type is passed over
    // silently.
    if (variable->type == Programs::MemoryPosition::typePosition ||
        variable->type == Programs::MemoryPosition::typeNumber) {
        SendToClient(VariableTelegram(*variable, variable->type == Programs::MemoryPosition::typePosition));
    }
}

// Forwards received CAN messages while the controller is in bridge mode. All eight data bytes are
// printed whatever the length says, so the caller must provide eight. The system time is the
// nanosecond part only, without the seconds.
void ComServer::CANReceiveCallback(int id, int length, const unsigned char* data, long time, timespec receiveTime)
{
    if (!running_.load() || ProcessHealth::instance().get_opMode() != opModeCanBridge) {
        return;
    }
    char payload[512];
    std::snprintf(payload, sizeof payload,
                  "CANBridge Msg ID %d Len %d Data %d %d %d %d %d %d %d %d Time %ld SystemTime %ld", id, length,
                  data[0], data[1], data[2], data[3], data[4], data[5], data[6], data[7], time,
                  static_cast<long>(receiveTime.tv_nsec));
    SendToClient(payload);
}
