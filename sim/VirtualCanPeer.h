// A raw peer on the virtual CAN bus, for simulated modules and tests: sends and receives whole frames.
#pragma once

#include "hardware/CanFrame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

namespace Sim {

class VirtualCanPeer {
public:
    using FrameHandler = std::function<void(const Hardware::CanFrame&)>;

    // Opens a socket to the hub at endpoint and greets it, so the hub forwards frames to this peer
    // before it has sent one. Throws std::runtime_error when the hub cannot be reached.
    explicit VirtualCanPeer(const std::string& endpoint);
    // Stops the receive thread, closes the socket.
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

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace Sim
