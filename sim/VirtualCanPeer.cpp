/*
 * Bridges a bus socket and its users through a bounded queue. readLoop, on its own thread, moves
 * frames from the socket into the queue; Receive takes them out, called by the owner or by the
 * thread that StartReceiving makes for a handler. queueMutex_ guards the queue and the loss count,
 * and stop_ ends both threads, which the destructor joins before closing the socket they use.
 */
#include "sim/VirtualCanPeer.h"

#include "hardware/BusSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Sim {

VirtualCanPeer::VirtualCanPeer(const std::string& endpoint) : fd_(Hardware::OpenBusSocket(endpoint))
{
    // An empty datagram makes the hub learn this peer without putting anything on the bus.
    ::send(fd_, "", 0, MSG_NOSIGNAL);
    try {
        reader_ = std::thread([this] { readLoop(); });
    } catch (...) {
        ::close(fd_);
        // A destructor does not run for an object whose constructor threw, so the socket is closed
        // here.
        throw;
    }
}

VirtualCanPeer::~VirtualCanPeer()
{
    stop_ = true;
    queued_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (reader_.joinable())
        reader_.join();
    ::close(fd_);
}

void VirtualCanPeer::readLoop()
{
    while (!stop_) {
        pollfd wait{};
        wait.fd = fd_;
        wait.events = POLLIN;
        // Nothing wakes poll when stop_ is set, so its 100 ms limit bounds how long the destructor
        // waits for this thread.
        if (::poll(&wait, 1, 100) <= 0)
            continue;
        // Everything waiting, so the socket stays empty however fast the bus is.
        for (;;) {
            Hardware::CanFrame received;
            const ssize_t n = ::recv(fd_, &received, sizeof(received), MSG_DONTWAIT);
            if (n < 0)
                break;
            // A shorter datagram, an empty one included, is no frame; skipping it keeps the drain
            // going.
            if (n != static_cast<ssize_t>(sizeof(received)))
                continue;
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queue_.size() >= queueLimit) {
                queue_.pop_front();
                ++lost_;
            }
            queue_.push_back(received);
            queued_.notify_all();
        }
    }
}

std::size_t VirtualCanPeer::LostCount() const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return lost_;
}

Hardware::CanFrame VirtualCanPeer::Frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes)
{
    Hardware::CanFrame frame;
    frame.id = id;
    const std::size_t n = std::min<std::size_t>(bytes.size(), Hardware::canMaxLength);
    frame.length = static_cast<std::uint8_t>(n);
    std::copy_n(bytes.begin(), n, frame.data);
    return frame;
}

bool VirtualCanPeer::Send(const Hardware::CanFrame& frame)
{
    return ::send(fd_, &frame, sizeof(frame), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(frame));
}

bool VirtualCanPeer::Receive(Hardware::CanFrame* frame, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    // A frame already queued is still delivered while stopping; an empty queue gives false on
    // time-out and on stop alike.
    if (!queued_.wait_for(lock, timeout, [&] { return stop_ || !queue_.empty(); }) || queue_.empty())
        return false;
    *frame = queue_.front();
    queue_.pop_front();
    return true;
}

void VirtualCanPeer::StartReceiving(FrameHandler handler)
{
    if (thread_.joinable())
        return;
    thread_ = std::thread([this, handler = std::move(handler)] {
        while (!stop_) {
            Hardware::CanFrame frame;
            if (!Receive(&frame, std::chrono::milliseconds(100)))
                continue;
            // An exception leaving a thread function would end the whole process.
            try {
                handler(frame);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "VirtualCanPeer: frame handler failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "VirtualCanPeer: frame handler failed\n");
            }
        }
    });
}

} // namespace Sim
