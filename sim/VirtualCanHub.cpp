/*
 * Relays datagrams between Unix socket peers in one loop: it waits for input or for the next held
 * frame, drains the socket in batches, learns senders, applies the drop and delay rules, logs,
 * then sends to the other peers. Frames with a delay wait in held_, sorted by due time, and leave
 * at the end of a pass once due. The serving thread works on its own copies of peers and rules,
 * while mutex_ guards what callers read and changed_ wakes their waits. Only one of Start and Run
 * may serve at a time, since the loop's own state has no lock.
 */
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

// Bounds how long an idle loop can miss a stop flag, since setting the flag does not wake poll.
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
        // close can overwrite errno, so it is saved first. The socket is closed here because a
        // destructor does not run when its constructor throws.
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
    // The thread must end before the socket closes, because it polls and sends on fd_; an idle one
    // notices stop_ within idleWaitMs.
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
    // The pid separates processes, the counter separates calls within one, and the stamp separates
    // runs that get the same pid. The remainder keeps the stamp to at most ten digits, as socket
    // names have little room.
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

bool VirtualCanHub::WaitDrained(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The first emptiness counted may have been seen before this call; the second was not.
    const unsigned long long from = drains_;
    // An idle loop counts one emptiness per poll, so on a quiet bus this can take up to about 200
    // ms.
    return changed_.wait_for(lock, timeout, [&] { return drains_ >= from + 2; });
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
    // Kept across wake-ups, so entries already tested are not tested again. pred runs with mutex_
    // held and must not call a method of this hub that locks it.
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
    rulesVersion_.fetch_add(1);
}

void VirtualCanHub::SetDelayRule(DelayRule rule)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = std::move(rule);
    rulesVersion_.fetch_add(1);
}

void VirtualCanHub::SetLogging(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    logging_ = on;
    if (!on)
        log_.clear();
}

// Returns the index of the address in peersLocal_, adding it if new. Addresses are compared by
// length and bytes. A forgotten peer has an empty slot that matches nothing, so if it sends again
// it gets a new number: with peers 0 and 1 known and 0 gone, it comes back as 2.
int VirtualCanHub::learnPeer(const void* address, unsigned length)
{
    // An unnamed sender can send but cannot be answered.
    if (length <= sizeof(sa_family_t))
        return -1;
    const char* bytes = static_cast<const char*>(address);
    for (std::size_t i = 0; i < peersLocal_.size(); ++i) {
        if (peersLocal_[i].size() == length && std::memcmp(peersLocal_[i].data(), bytes, length) == 0)
            return static_cast<int>(i);
    }
    peersLocal_.emplace_back(bytes, length);
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.push_back(peersLocal_.back());
    changed_.notify_all();
    return static_cast<int>(peersLocal_.size() - 1);
}

void VirtualCanHub::refreshRules()
{
    // Read before the lock is taken: if a rule changes in between, the newer rule is copied under
    // the older number and the next batch copies it once more, so no change is missed.
    const unsigned version = rulesVersion_.load();
    if (version == rulesSeen_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    dropLocal_ = drop_;
    delayLocal_ = delay_;
    rulesSeen_ = version;
}

void VirtualCanHub::forward(const Incoming* frames, std::size_t count)
{
    constexpr std::size_t batchMax = 64;
    std::size_t overruns = 0;
    std::vector<std::size_t> gone;
    mmsghdr messages[batchMax];
    iovec vectors[batchMax];
    for (std::size_t i = 0; i < peersLocal_.size(); ++i) {
        const std::string& peer = peersLocal_[i];
        if (peer.empty())
            continue;
        // One call per peer for the whole batch: a frame goes everywhere but to its sender.
        std::size_t n = 0;
        // With frame A from peer 0 and frame B from peer 1, peer 0 gets B, peer 1 gets A and peer
        // 2 gets both. A frame with sender -1 matches no index and goes to all. Callers pass at
        // most 64 frames, so the bound on n cuts none off.
        for (std::size_t k = 0; k < count && n < batchMax; ++k) {
            if (frames[k].sender == static_cast<int>(i))
                continue;
            vectors[n].iov_base = const_cast<Hardware::CanFrame*>(&frames[k].frame);
            vectors[n].iov_len = sizeof(Hardware::CanFrame);
            messages[n] = mmsghdr{};
            messages[n].msg_hdr.msg_name = const_cast<char*>(peer.data());
            messages[n].msg_hdr.msg_namelen = static_cast<socklen_t>(peer.size());
            messages[n].msg_hdr.msg_iov = &vectors[n];
            messages[n].msg_hdr.msg_iovlen = 1;
            ++n;
        }
        std::size_t done = 0;
        while (done < n) {
            // sendmmsg may take part of the batch: if 4 of 10 are accepted, done becomes 4 and the
            // next call starts at messages + 4 with 6 left.
            const int sent = ::sendmmsg(fd_, messages + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                // The peer's queue stayed full for the send time-out: the rest of the batch is lost
                // for it, so one slow peer holds the others up once per batch, not once per frame.
                overruns += n - done;
                break;
            }
            gone.push_back(i); // its socket is closed: a dead peer is silence
            break;
        }
    }
    // Slots are emptied after the loop, not erased, since erasing would shift the numbers that
    // held and logged frames refer to.
    for (std::size_t i : gone)
        peersLocal_[i].clear();
    std::lock_guard<std::mutex> lock(mutex_);
    forwarded_ += count;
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
        const Incoming frame{held.sender, held.frame};
        forward(&frame, 1);
    }
}

void VirtualCanHub::serve(const std::atomic<bool>& stop)
{
    constexpr std::size_t batchMax = 64;
    // Must be larger than a CanFrame: a longer datagram is cut to this size, and at equal sizes it
    // would pass the length check as a frame.
    constexpr std::size_t datagramMax = 64;
    unsigned char buffers[batchMax][datagramMax];
    sockaddr_un from[batchMax];
    iovec vectors[batchMax];
    mmsghdr messages[batchMax];
    std::vector<Incoming> ready;
    ready.reserve(batchMax);
    std::vector<LoggedFrame> logged;
    logged.reserve(batchMax);
    while (!stop && !stop_) {
        int waitMs = idleWaitMs;
        if (!held_.empty()) {
            const auto untilDue = std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().due - std::chrono::steady_clock::now());
            // Due in 30 ms waits 30, in 250 ms waits 100, and overdue waits 0. Below one
            // millisecond the count truncates to 0, so the loop polls without sleeping until the
            // frame is due.
            waitMs = static_cast<int>(std::clamp<long long>(untilDue.count(), 0, idleWaitMs));
        }
        pollfd wait{};
        wait.fd = fd_;
        wait.events = POLLIN;
        if (::poll(&wait, 1, waitMs) > 0 && (wait.revents & POLLIN)) {
            for (;;) {
                for (std::size_t k = 0; k < batchMax; ++k) {
                    vectors[k].iov_base = buffers[k];
                    vectors[k].iov_len = datagramMax;
                    messages[k] = mmsghdr{};
                    messages[k].msg_hdr.msg_name = &from[k];
                    // The call replaces this with the actual address length, so the full size must
                    // be set again each time.
                    messages[k].msg_hdr.msg_namelen = sizeof(from[k]);
                    messages[k].msg_hdr.msg_iov = &vectors[k];
                    messages[k].msg_hdr.msg_iovlen = 1;
                }
                // MSG_DONTWAIT returns what is queued; without it the call would block on this
                // blocking socket until the batch is full.
                const int received = ::recvmmsg(fd_, messages, batchMax, MSG_DONTWAIT, nullptr);
                if (received <= 0)
                    break;
                const Clock::MonotonicTime now = std::chrono::steady_clock::now();
                refreshRules();
                ready.clear();
                logged.clear();
                for (int k = 0; k < received; ++k) {
                    const int sender = learnPeer(&from[k], messages[k].msg_hdr.msg_namelen);
                    if (messages[k].msg_len != sizeof(Hardware::CanFrame))
                        continue; // a greeting, or not a frame
                    LoggedFrame entry;
                    entry.time = now;
                    entry.sender = sender;
                    std::memcpy(&entry.frame, buffers[k], sizeof(entry.frame));
                    entry.dropped = dropLocal_ && dropLocal_(entry.frame);
                    logged.push_back(entry);
                    if (entry.dropped)
                        continue;
                    const std::chrono::microseconds hold =
                        delayLocal_ ? delayLocal_(entry.frame) : std::chrono::microseconds(0);
                    if (hold.count() > 0) {
                        Held held{now + hold, sender, entry.frame};
                        // upper_bound places the frame after those with the same due time, so
                        // equals leave in arrival order: due 20 into 10, 20, 30 goes between 20
                        // and 30.
                        auto at = std::upper_bound(held_.begin(), held_.end(), held.due,
                                                   [](Clock::MonotonicTime due, const Held& h) { return due < h.due; });
                        held_.insert(at, held);
                    } else {
                        // A held frame ahead of this one keeps its delay; the others keep their order.
                        ready.push_back(Incoming{sender, entry.frame});
                    }
                }
                // Logged before forwarding, so with logging on, a frame that a peer has received
                // is already in the log.
                if (!logged.empty()) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (logging_)
                        log_.insert(log_.end(), logged.begin(), logged.end());
                    changed_.notify_all();
                }
                if (!ready.empty())
                    forward(ready.data(), ready.size());
                // A full batch of 64 may leave more in the queue; a short one means it was
                // emptied.
                if (static_cast<std::size_t>(received) < batchMax)
                    break;
            }
        }
        {
            // The socket was found empty just now.
            std::lock_guard<std::mutex> lock(mutex_);
            ++drains_;
            changed_.notify_all();
        }
        // Runs after mutex_ is released, because forward locks it and std::mutex is not recursive.
        releaseDue(std::chrono::steady_clock::now());
    }
}

} // namespace Sim
