// A raw peer on the virtual CAN bus, for simulated modules and tests: sends and receives whole frames.
#pragma once

#include "hardware/CanFrame.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

namespace Sim {

// Its socket is read all the time into a queue of its own: frames left unread in the socket would
// count against the hub's send buffer and hold up every other peer of the bus.
class VirtualCanPeer {
public:
    using FrameHandler = std::function<void(const Hardware::CanFrame&)>;
    // Frames kept for a reader that falls behind; beyond it the oldest is lost, as in a full
    // receive FIFO.
    static constexpr std::size_t queueLimit = 4096;

    // Opens a socket to the hub at endpoint and greets it, so the hub forwards frames to this peer
    // before it has sent one. Throws std::runtime_error when the hub cannot be reached.
    explicit VirtualCanPeer(const std::string& endpoint);
    // Stops the threads, closes the socket.
    ~VirtualCanPeer();
    VirtualCanPeer(const VirtualCanPeer&) = delete;
    VirtualCanPeer& operator=(const VirtualCanPeer&) = delete;

    // A standard frame; length clamped to 0..8.
    static Hardware::CanFrame Frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes);

    bool Send(const Hardware::CanFrame& frame);
    bool Send(std::uint32_t id, std::initializer_list<std::uint8_t> bytes) { return Send(Frame(id, bytes)); }
    // Blocking receive, for a peer without a handler. False on time-out.
    bool Receive(Hardware::CanFrame* frame, std::chrono::milliseconds timeout);
    // Receives on a thread of its own from now on and hands every frame to handler (a simulated
    // module answers from there through Send). Call once, before Receive is no longer used.
    void StartReceiving(FrameHandler handler);

    int Fd() const { return fd_; }
    // Frames lost because the queue was full.
    std::size_t LostCount() const;

private:
    void readLoop();

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex queueMutex_;
    std::condition_variable queued_;
    std::deque<Hardware::CanFrame> queue_;
    std::size_t lost_ = 0;
    std::thread reader_;
    std::thread thread_;
};

} // namespace Sim
