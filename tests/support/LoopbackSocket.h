// A TCP connection to a server on 127.0.0.1, shared by the test clients and the benchmark programs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace TestSupport {

// The connected socket, or -1. receiveBuffer > 0 sets a small receive buffer (a client that never reads).
inline int ConnectLoopback(int port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Shuts the socket down first so that a reader blocked in recv returns, then joins it and closes.
inline void CloseLoopback(int& fd, std::thread& reader)
{
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
    if (reader.joinable()) {
        reader.join();
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace TestSupport
