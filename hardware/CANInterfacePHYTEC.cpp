#include "hardware/CANInterfacePHYTEC.h"

#include "foundation/LogSingleton.h"
#include "foundation/ThreadSetup.h"
#include "hardware/BusSocket.h"
#include "hardware/CanFrame.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int readWaitMs = 250;
constexpr auto idleSleep = std::chrono::milliseconds(100);
constexpr auto reconnectPause = std::chrono::milliseconds(500);

timespec toTimespec(Clock::RealTime time)
{
    const auto sinceEpoch = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds.count());
    result.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
    return result;
}

} // namespace

CANInterfacePHYTEC::CANInterfacePHYTEC(Clock& clock)
    : clock_(clock), endpoint_(Hardware::BusEndpointFromEnvironment())
{
    // Never heard identifiers look 10 s old.
    const Clock::MonotonicTime longAgo = clock_.MonotonicNow() - std::chrono::seconds(10);
    for (int i = 0; i < tableSize; ++i) {
        lastFrames[i].id = i;
        lastFrames[i].receiveTime = longAgo;
    }
}

namespace {
// The interface whose read loop runs on this thread, so a callback's Disconnect knows it is inside
// it; null once a callback destroyed that interface.
thread_local const CANInterfacePHYTEC* readLoopOfThisThread = nullptr;
thread_local bool neverWaitOnThisThread = false;

long long monotonicUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void CANInterfacePHYTEC::SetFirstCallback(CANMessageCallback function, void* context)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    firstHook_ = CANReceiveHook{function, context};
}

void CANInterfacePHYTEC::SetSecondCallback(CANMessageCallback function, void* context)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    secondHook_ = CANReceiveHook{function, context};
}

CANReceiveHook CANInterfacePHYTEC::FirstCallback() const
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    return firstHook_;
}

CANReceiveHook CANInterfacePHYTEC::SecondCallback() const
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    return secondHook_;
}

CANInterfacePHYTEC::~CANInterfacePHYTEC()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(connectMutex_);
        stopRequested = true;
        connected = false;
        thread = std::move(readThread_);
    }
    stopWriter();
    // Joined without the lock: a receive hook may be inside Disconnect, waiting for it.
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // A receive hook destroys its own interface: the read loop below this call must not
            // come back to the object, so it learns here that it has none any more.
            readLoopOfThisThread = nullptr;
            thread.detach();
        } else {
            thread.join();
        }
    }
    closeSocket();
}

void CANInterfacePHYTEC::SetEndpoint(const std::string& endpoint)
{
    std::lock_guard<std::mutex> lock(endpointMutex_);
    endpoint_ = endpoint;
}

std::string CANInterfacePHYTEC::Endpoint() const
{
    std::lock_guard<std::mutex> lock(endpointMutex_);
    return endpoint_;
}

bool CANInterfacePHYTEC::Connect()
{
    LogSingleton& log = LogSingleton::instance();
    {
        std::lock_guard<std::mutex> lock(connectMutex_);
        if (connected)
            return true;
        // A thread still ending after a Disconnect from its own callback.
        if (readThread_.joinable() && readThread_.get_id() != std::this_thread::get_id())
            readThread_.join();
        connected = false;
        log.add("....... SocketCAN connect ......");
        try {
            const int fd = Hardware::OpenBusSocket(Endpoint());
            {
                std::unique_lock<std::shared_mutex> fdLock(fdMutex_);
                socketFd.store(fd);
            }
            // Cleared here, not by the thread, so a Disconnect right after Connect is never lost.
            stopRequested = false;
            connected = true;
            try {
                readThread_ = std::thread(&CANInterfacePHYTEC::threadReadLoop, this);
            } catch (...) {
                connected = false;
                throw;
            }
            log.add("Connected to CAN module via SocketCAN...");
        } catch (const std::exception& e) {
            connected = false;
            closeSocket();
            log.add(std::string("Could not connect to CAN module via SocketCAN! (1) ") + e.what());
            return false;
        } catch (...) {
            connected = false;
            closeSocket();
            log.add("Could NOT connect to CAN module via SocketCAN!! (3)");
            return false;
        }
    }
    const unsigned char hello[8] = {0x42, 0x43, 0, 0, 0, 0, 0, 0};
    WriteMessage(0x010, 8, hello);
    return connected;
}

bool CANInterfacePHYTEC::Disconnect()
{
    const bool onReadThread = readLoopOfThisThread == this;
    std::unique_lock<std::mutex> lock(connectMutex_, std::defer_lock);
    if (onReadThread) {
        // Whoever holds the lock may be waiting for this very thread (a Disconnect or the
        // destructor joining it): blocking here would never end. The holder closes the socket.
        if (!lock.try_lock()) {
            stopRequested = true;
            connected = false;
            return false;
        }
    } else {
        lock.lock();
    }
    stopRequested = true;
    connected = false;
    // From a receive callback the thread cannot wait for itself; it ends after this pass and the
    // next Connect or the destructor joins it. Its socket is not in use meanwhile.
    if (readThread_.joinable() && readThread_.get_id() != std::this_thread::get_id())
        readThread_.join();
    stopWriter();
    closeSocket();
    LogSingleton::instance().add("CAN interface SocketCAN disconnected.");
    return connected;
}

bool CANInterfacePHYTEC::Reconnect()
{
    Disconnect();
    clock_.SleepFor(reconnectPause);
    Connect();
    return true;
}

std::string CANInterfacePHYTEC::GetState() const
{
    return connected ? "ok" : "error";
}

void CANInterfacePHYTEC::closeSocket()
{
    std::unique_lock<std::shared_mutex> fdLock(fdMutex_);
    const int fd = socketFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void CANInterfacePHYTEC::WriteMessage(int id, int length, const unsigned char* data)
{
    if (!connected)
        return;
    Hardware::CanFrame frame;
    const std::uint32_t raw = static_cast<std::uint32_t>(id);
    if (raw & Hardware::canExtendedFlag)
        frame.id = Hardware::canExtendedFlag | (raw & Hardware::canExtendedMask);
    else
        frame.id = raw & Hardware::canStandardMask;
    const int n = std::clamp(length, 0, Hardware::canMaxLength);
    frame.length = static_cast<std::uint8_t>(n);
    if (data != nullptr && n > 0)
        std::memcpy(frame.data, data, static_cast<std::size_t>(n));

    std::shared_lock<std::shared_mutex> fdLock(fdMutex_);
    const int fd = socketFd.load();
    if (fd < 0)
        return;
    std::unique_lock<std::mutex> tx(txMutex_);
    // Frames keep their order: while some wait, a new one queues behind them.
    if (txQueue_.empty()) {
        const ssize_t written = ::send(fd, &frame, sizeof(frame), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written == static_cast<ssize_t>(sizeof(frame)))
            return;
        // Any other failure than a full queue loses the frame, as the caller expects of a bus.
        if (written >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS))
            return;
    }
    if (txQueue_.size() >= transmitQueueMax && !neverWaitOnThisThread) {
        txChanged_.wait_for(tx, std::chrono::milliseconds(transmitWaitMs),
                            [this] { return txStop_ || txQueue_.size() < transmitQueueMax; });
    }
    if (txStop_ || txQueue_.size() >= transmitQueueMax) {
        tx.unlock();
        loseFrame(frame.id);
        return;
    }
    if (!writeThread_.joinable()) {
        try {
            writeThread_ = std::thread(&CANInterfacePHYTEC::threadWriteLoop, this);
        } catch (...) {
            tx.unlock();
            loseFrame(frame.id);
            return;
        }
    }
    txQueue_.push_back(frame);
    tx.unlock();
    txChanged_.notify_all();
}

void CANInterfacePHYTEC::NeverWaitOnThisThread(bool on)
{
    neverWaitOnThisThread = on;
}

std::size_t CANInterfacePHYTEC::TransmitPending() const
{
    std::lock_guard<std::mutex> tx(txMutex_);
    return txQueue_.size();
}

bool CANInterfacePHYTEC::TransmitLostRecently() const
{
    const long long last = lastLossUs_.load();
    return last != 0 && monotonicUs() - last < transmitLostHoldMs * 1000LL;
}

void CANInterfacePHYTEC::loseFrame(std::uint32_t id)
{
    const std::uint64_t lost = lostTransmit_.fetch_add(1) + 1;
    const long long now = monotonicUs();
    lastLossUs_.store(now);
    // Said at the first loss and then at most once a second.
    long long logged = lastLossLogUs_.load();
    if ((logged == 0 || now - logged >= 1000000) && lastLossLogUs_.compare_exchange_strong(logged, now)) {
        LogSingleton::instance().addFormat(
            "SocketCAN: frame 0x%03X could not be queued, the bus does not take the traffic (%llu frames lost)",
            static_cast<unsigned>(id), static_cast<unsigned long long>(lost));
    }
}

void CANInterfacePHYTEC::stopWriter()
{
    std::thread writer;
    {
        std::lock_guard<std::mutex> tx(txMutex_);
        txStop_ = true;
        writer = std::move(writeThread_);
    }
    txChanged_.notify_all();
    if (writer.joinable())
        writer.join();
    std::lock_guard<std::mutex> tx(txMutex_);
    // What a closed bus never took is gone, as on a real controller.
    txQueue_.clear();
    txStop_ = false;
}

void CANInterfacePHYTEC::threadWriteLoop()
{
    // Started by whichever thread first found the socket full, the control cycle as often as not:
    // its real-time priority is not this thread's.
    ThreadSetup::Begin("can-write");
    std::unique_lock<std::mutex> tx(txMutex_);
    for (;;) {
        txChanged_.wait(tx, [this] { return txStop_ || !txQueue_.empty(); });
        if (txStop_)
            return;
        const Hardware::CanFrame frame = txQueue_.front();
        tx.unlock();
        bool done = false;
        {
            std::shared_lock<std::shared_mutex> fdLock(fdMutex_);
            const int fd = socketFd.load();
            if (fd < 0) {
                done = true;
            } else {
                pollfd wait{};
                wait.fd = fd;
                wait.events = POLLOUT;
                if (::poll(&wait, 1, transmitWaitMs) > 0) {
                    const ssize_t written = ::send(fd, &frame, sizeof(frame), MSG_NOSIGNAL | MSG_DONTWAIT);
                    done = written == static_cast<ssize_t>(sizeof(frame)) ||
                           (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS);
                }
            }
        }
        if (!done) {
            // A bus that reports room but takes nothing (a full device queue) is asked again soon.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        tx.lock();
        if (done && !txQueue_.empty())
            txQueue_.pop_front();
        if (done)
            txChanged_.notify_all();
    }
}

int CANInterfacePHYTEC::GetLastMessage(int id, int* length, unsigned char* data, long*)
{
    if (!connected)
        return staleAge;
    if (static_cast<unsigned>(id) >= static_cast<unsigned>(tableSize))
        throw std::invalid_argument("invalid message id!");
    const CANFrameRecord record = GetLastRecord(id);
    if (length != nullptr)
        *length = record.length;
    if (data != nullptr)
        std::memcpy(data, record.data, sizeof(record.data));
    const auto age = std::chrono::duration_cast<std::chrono::microseconds>(clock_.MonotonicNow() - record.receiveTime);
    const long long tenths = age.count() / 100;
    return static_cast<int>(std::clamp<long long>(tenths, 0, INT_MAX));
}

CANFrameRecord CANInterfacePHYTEC::GetLastRecord(int id) const
{
    if (static_cast<unsigned>(id) >= static_cast<unsigned>(tableSize))
        throw std::invalid_argument("invalid message id!");
    std::lock_guard<std::mutex> lock(recordMutex_[id]);
    return lastFrames[id];
}

bool CANInterfacePHYTEC::handleFrame(const unsigned char* bytes, long size)
{
    if (size != static_cast<long>(sizeof(Hardware::CanFrame))) {
        LogSingleton::instance().addFormat("SocketCAN ReadLoop: ignored a datagram of %ld bytes", size);
        return true;
    }
    Hardware::CanFrame frame;
    std::memcpy(&frame, bytes, sizeof(frame));
    // A length field above 8 from the bus never reads past the 8 data bytes.
    const int length = std::min<int>(frame.length, Hardware::canMaxLength);
    // A data-less frame (a SYNC, an RTR) reaches the hooks, so a foreign master's SYNC is noticed;
    // the table keeps frames with data, where length 0 means "nothing heard".
    if (length > 0 && frame.id < static_cast<std::uint32_t>(tableSize)) {
        const Clock::MonotonicTime now = clock_.MonotonicNow();
        std::lock_guard<std::mutex> lock(recordMutex_[frame.id]);
        CANFrameRecord& record = lastFrames[frame.id];
        record.id = static_cast<int>(frame.id);
        record.length = length;
        std::memcpy(record.data, frame.data, sizeof(record.data));
        record.receiveTime = now;
        ++record.count;
    }
    const timespec received = toTimespec(clock_.RealTimeNow());
    const char* data = reinterpret_cast<const char*>(frame.data);
    CANReceiveHook first, second;
    {
        std::lock_guard<std::mutex> lock(hookMutex_);
        first = firstHook_;
        second = secondHook_;
    }
    if (first.function != nullptr)
        first.function(first.context, static_cast<int>(frame.id), length, data, 0, received);
    // The first hook may have destroyed this interface (and with it the second hook's owner).
    if (readLoopOfThisThread != this)
        return false;
    if (second.function != nullptr)
        second.function(second.context, static_cast<int>(frame.id), length, data, 0, received);
    return readLoopOfThisThread == this;
}

void CANInterfacePHYTEC::threadReadLoop()
{
    readLoopOfThisThread = this;
    ThreadSetup::Name("can-read");
    LogSingleton& log = LogSingleton::instance();
    log.add("Starting SocketCAN ReadLoop..");
    // Set either way: whoever connects (the cycle among them) passes its own scheduling on.
    ThreadSetup::NormalScheduling();
    if (const int priority = readPriority_.load(); priority > 0) {
        sched_param param{};
        param.sched_priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
        if (const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); refused != 0) {
            log.addFormat("SocketCAN ReadLoop: real-time priority %d refused (%s); running at default scheduling",
                          param.sched_priority, std::strerror(refused));
        }
    }
    // Room for more than one frame, so an oversized datagram is seen as such.
    unsigned char buffer[64];
    for (;;) {
        try {
            const int fd = socketFd.load();
            if (!connected || fd < 0) {
                std::this_thread::sleep_for(idleSleep);
            } else {
                pollfd wait{};
                wait.fd = fd;
                wait.events = POLLIN;
                const int ready = ::poll(&wait, 1, readWaitMs);
                if (ready > 0 && (wait.revents & (POLLIN | POLLERR | POLLHUP))) {
                    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        // woken without a frame
                    } else if (n == 0) {
                        log.add("SocketCAN ReadLoop: ignored an empty datagram");
                    } else if (n < 0) {
                        log.addFormat("SocketCAN ReadLoop: read() failed: %s", std::strerror(errno));
                    } else if (!handleFrame(buffer, static_cast<long>(n))) {
                        log.add("SocketCAN ReadLoop has stopped...");
                        return;
                    }
                }
            }
        } catch (const std::exception& e) {
            log.addError(std::string("SocketCAN ReadLoop: ") + e.what());
        } catch (int code) {
            log.addError("SocketCAN ReadLoop: error code " + std::to_string(code));
        } catch (const char* text) {
            log.addError(std::string("SocketCAN ReadLoop: ") + (text ? text : ""));
        } catch (...) {
            log.addError("SocketCAN ReadLoop: unknown exception");
        }
        if (readLoopOfThisThread != this || stopRequested) {
            log.add("SocketCAN ReadLoop has stopped...");
            return;
        }
    }
}
