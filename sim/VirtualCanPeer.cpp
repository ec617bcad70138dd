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
}

VirtualCanPeer::~VirtualCanPeer()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    ::close(fd_);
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{};
        wait.fd = fd_;
        wait.events = POLLIN;
        if (::poll(&wait, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
            return false;
        Hardware::CanFrame received;
        const ssize_t n = ::recv(fd_, &received, sizeof(received), MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof(received))) {
            *frame = received;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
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
