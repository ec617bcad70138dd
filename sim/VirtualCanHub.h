// The virtual CAN bus: a datagram hub that passes every frame to every other peer, as a real bus does.
#pragma once

#include "foundation/Clock.h"
#include "hardware/CanFrame.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Sim {

// Peers are learnt from their first datagram (a frame, or any other datagram as a greeting, which is
// not forwarded); a frame goes to every known peer except its sender; a peer whose socket is gone
// is forgotten. The hub never blocks on a slow peer: a frame a peer cannot take is lost for it.
class VirtualCanHub {
public:
    // One frame the hub received, in arrival order.
    struct LoggedFrame {
        Clock::MonotonicTime time; // when the hub received it
        int sender = -1;           // peer number, in order of first datagram (0 first)
        Hardware::CanFrame frame;
        bool dropped = false;      // the drop rule took it
    };
    // Return true to lose the frame (it is still logged).
    using DropRule = std::function<bool(const Hardware::CanFrame&)>;
    // How long to hold a frame before forwarding it; zero forwards at once.
    using DelayRule = std::function<std::chrono::microseconds(const Hardware::CanFrame&)>;

    // endpoint: "unix:@name" or "unix:/path" (a stale socket file at the path is replaced).
    // Throws std::runtime_error when the address cannot be bound.
    explicit VirtualCanHub(const std::string& endpoint);
    // Stops the hub thread; removes the socket file of a path endpoint.
    ~VirtualCanHub();
    VirtualCanHub(const VirtualCanHub&) = delete;
    VirtualCanHub& operator=(const VirtualCanHub&) = delete;

    // "unix:@velnor-<tag>-<pid>-<n>": a name no other test or process uses.
    static std::string UniqueEndpoint(const std::string& tag = "bus");

    const std::string& Endpoint() const { return endpoint_; }

    // Serves on a thread of its own until destroyed.
    void Start();
    // Serves on the caller's thread until stop becomes true (checked at least every 100 ms).
    void Run(const std::atomic<bool>& stop);

    int PeerCount() const;
    bool WaitForPeers(int count, std::chrono::milliseconds timeout) const;

    std::vector<LoggedFrame> FrameLog() const;
    void ClearLog();
    // Waits until every frame sent to the hub before the call has been taken and logged.
    bool WaitDrained(std::chrono::milliseconds timeout) const;
    // Waits until the log holds at least count frames.
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until a logged frame satisfies pred; copies it to *found when given.
    bool WaitForFrame(const std::function<bool(const Hardware::CanFrame&)>& pred,
                      std::chrono::milliseconds timeout, LoggedFrame* found = nullptr) const;
    // Frames forwarded, and frames lost because a peer's queue was full.
    std::size_t ForwardedCount() const;
    std::size_t OverrunCount() const;

    // Fault injection, in force from the next frame on; an empty rule clears it.
    void SetDropRule(DropRule rule);
    void SetDelayRule(DelayRule rule);
    // Keeps the log from growing without bound in long runs (the program uses it).
    void SetLogging(bool on);

private:
    struct Held {
        Clock::MonotonicTime due;
        int sender;
        Hardware::CanFrame frame;
    };
    // One frame taken from the socket, with its sender.
    struct Incoming {
        int sender;
        Hardware::CanFrame frame;
    };
    void serve(const std::atomic<bool>& stop);
    int learnPeer(const void* address, unsigned length);
    // Passes a batch of frames in arrival order to every peer but each frame's sender.
    void forward(const Incoming* frames, std::size_t count);
    void releaseDue(Clock::MonotonicTime now);
    void refreshRules();

    std::string endpoint_;
    std::string unlinkPath_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> peers_; // socket addresses, by peer number; empty once gone
    std::vector<LoggedFrame> log_;
    bool logging_ = true;
    DropRule drop_;
    DelayRule delay_;
    unsigned long long drains_ = 0;  // times the hub found its socket empty
    std::size_t forwarded_ = 0;
    std::size_t overruns_ = 0;
    std::deque<Held> held_; // hub thread only
    // Hub-thread copies, so a frame takes no lock and copies nothing shared: the peer addresses
    // (empty once gone) and the rules, refreshed when rulesVersion_ moves.
    std::vector<std::string> peersLocal_;
    std::atomic<unsigned> rulesVersion_{0};
    unsigned rulesSeen_ = 0;
    DropRule dropLocal_;
    DelayRule delayLocal_;
};

} // namespace Sim
