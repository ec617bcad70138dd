#include "sim/VirtualCanHub.h"

#include "hardware/BusSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Sim {

namespace {

constexpr int idleWaitMs = 100;
// A peer whose queue stays full this long loses the frame; the hub serves the others on.
constexpr int peerSendTimeoutMs = 50;

std::runtime_error hubFailure(const std::string& endpoint, const char* step, int error)
{
    return std::runtime_error("Virtual CAN bus " + endpoint + ": could not " + step + ": " + std::strerror(error));
}

} // namespace

VirtualCanHub::VirtualCanHub(const std::string& endpoint) : endpoint_(endpoint)
{
    std::string pathBytes;
    if (!Hardware::ParseUnixEndpoint(endpoint, &pathBytes))
        throw std::runtime_error("Virtual CAN bus: not a unix:@name or unix:/path endpoint: " + endpoint);

    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw hubFailure(endpoint, "create its socket", errno);

    if (pathBytes[0] == '/') {
        // Only a socket left behind by an earlier hub is replaced, never another file.
        struct stat info {};
        if (::lstat(pathBytes.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            ::unlink(pathBytes.c_str());
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, pathBytes.data(), pathBytes.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathBytes.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) < 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw hubFailure(endpoint, "bind", error);
    }
    if (pathBytes[0] == '/')
        unlinkPath_ = pathBytes;

    timeval sendTimeout{};
    sendTimeout.tv_usec = peerSendTimeoutMs * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
}

VirtualCanHub::~VirtualCanHub()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
    if (!unlinkPath_.empty())
        ::unlink(unlinkPath_.c_str());
}

std::string VirtualCanHub::UniqueEndpoint(const std::string& tag)
{
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return "unix:@velnor-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(static_cast<unsigned long long>(stamp) % 1000000007ULL);
}

void VirtualCanHub::Start()
{
    if (thread_.joinable())
        return;
    thread_ = std::thread([this] { serve(stop_); });
}

void VirtualCanHub::Run(const std::atomic<bool>& stop)
{
    serve(stop);
}

int VirtualCanHub::PeerCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(peers_.begin(), peers_.end(), [](const std::string& p) { return !p.empty(); }));
}

bool VirtualCanHub::WaitForPeers(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::count_if(peers_.begin(), peers_.end(), [](const std::string& p) { return !p.empty(); }) >= count;
    });
}

std::vector<VirtualCanHub::LoggedFrame> VirtualCanHub::FrameLog() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void VirtualCanHub::ClearLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

bool VirtualCanHub::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

bool VirtualCanHub::WaitForFrame(const std::function<bool(const Hardware::CanFrame&)>& pred,
                                 std::chrono::milliseconds timeout, LoggedFrame* found) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t checked = 0;
    return changed_.wait_for(lock, timeout, [&] {
        for (; checked < log_.size(); ++checked) {
            if (pred(log_[checked].frame)) {
                if (found != nullptr)
                    *found = log_[checked];
                return true;
            }
        }
        return false;
    });
}

std::size_t VirtualCanHub::ForwardedCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return forwarded_;
}

std::size_t VirtualCanHub::OverrunCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return overruns_;
}

void VirtualCanHub::SetDropRule(DropRule rule)
{
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = std::move(rule);
}

void VirtualCanHub::SetDelayRule(DelayRule rule)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = std::move(rule);
}

void VirtualCanHub::SetLogging(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    logging_ = on;
    if (!on)
        log_.clear();
}

int VirtualCanHub::learnPeer(const void* address, unsigned length)
{
    // An unnamed sender can send but cannot be answered.
    if (length <= sizeof(sa_family_t))
        return -1;
    const std::string key(static_cast<const char*>(address), length);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i] == key)
            return static_cast<int>(i);
    }
    peers_.push_back(key);
    changed_.notify_all();
    return static_cast<int>(peers_.size() - 1);
}

void VirtualCanHub::forward(int sender, const Hardware::CanFrame& frame)
{
    std::vector<std::string> peers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peers = peers_;
    }
    std::size_t overruns = 0;
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (static_cast<int>(i) == sender || peers[i].empty())
            continue;
        const ssize_t sent = ::sendto(fd_, &frame, sizeof(frame), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(peers[i].data()),
                                      static_cast<socklen_t>(peers[i].size()));
        if (sent == static_cast<ssize_t>(sizeof(frame)))
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            ++overruns;
        else
            gone.push_back(i); // its socket is closed: a dead peer is silence
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++forwarded_;
    overruns_ += overruns;
    for (std::size_t i : gone)
        peers_[i].clear();
    changed_.notify_all();
}

void VirtualCanHub::releaseDue(Clock::MonotonicTime now)
{
    while (!held_.empty() && held_.front().due <= now) {
        const Held held = held_.front();
        held_.pop_front();
        forward(held.sender, held.frame);
    }
}

void VirtualCanHub::serve(const std::atomic<bool>& stop)
{
    unsigned char buffer[64];
    while (!stop && !stop_) {
        int waitMs = idleWaitMs;
        if (!held_.empty()) {
            const auto untilDue = std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().due - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::clamp<long long>(untilDue.count(), 0, idleWaitMs));
        }
        pollfd wait{};
        wait.fd = fd_;
        wait.events = POLLIN;
        if (::poll(&wait, 1, waitMs) > 0 && (wait.revents & POLLIN)) {
            for (;;) {
                sockaddr_un from{};
                socklen_t fromLength = sizeof(from);
                const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0)
                    break;
                const Clock::MonotonicTime now = std::chrono::steady_clock::now();
                const int sender = learnPeer(&from, fromLength);
                if (n != static_cast<ssize_t>(sizeof(Hardware::CanFrame)))
                    continue; // a greeting, or not a frame
                LoggedFrame entry;
                entry.time = now;
                entry.sender = sender;
                std::memcpy(&entry.frame, buffer, sizeof(entry.frame));
                DropRule drop;
                DelayRule delay;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    drop = drop_;
                    delay = delay_;
                }
                entry.dropped = drop && drop(entry.frame);
                const std::chrono::microseconds hold = (!entry.dropped && delay) ? delay(entry.frame) : std::chrono::microseconds(0);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (logging_)
                        log_.push_back(entry);
                    changed_.notify_all();
                }
                if (entry.dropped)
                    continue;
                if (hold.count() > 0) {
                    Held held{now + hold, sender, entry.frame};
                    auto at = std::upper_bound(held_.begin(), held_.end(), held.due,
                                               [](Clock::MonotonicTime due, const Held& h) { return due < h.due; });
                    held_.insert(at, held);
                } else {
                    forward(sender, entry.frame);
                }
            }
        }
        releaseDue(std::chrono::steady_clock::now());
    }
}

} // namespace Sim
