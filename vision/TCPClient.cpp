/*
 * Wraps one IPv4 TCP socket for a thread that connects, sends and reads, while another thread may
 * call Shutdown to wake it. setup comes first and Close ends each connection; socket_ holds the
 * descriptor, or -1 for none. Close and Shutdown share closeLock_, so Shutdown cannot hit a
 * descriptor number that the system has given out again.
 */
#include "vision/TCPClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/LogSingleton.h"

namespace {

// The first IPv4 address of host; numericOnly refuses names (no lookup).
bool Resolve(const std::string& host, int port, bool numericOnly, sockaddr_in& out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    // The AF_INET hint makes ai_addr a sockaddr_in, which this copy relies on.
    std::memcpy(&out, found->ai_addr, sizeof out);
    freeaddrinfo(found);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

bool ConnectWithin(int fd, const sockaddr_in& address, int timeoutMs)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return false;
    }
    int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        result = -1;
        // A socket also turns writable when its connect has failed, so SO_ERROR has to tell
        // success from failure.
        if (poll(&p, 1, timeoutMs) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                result = 0;
            } else {
                errno = error != 0 ? error : ETIMEDOUT;
            }
        } else {
            errno = ETIMEDOUT;
        }
    }
    // fcntl may change errno, which setup logs. Restoring the flags makes later recv calls block
    // again.
    const int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return result == 0;
}

} // namespace

TCPClient::~TCPClient()
{
    Close();
}

bool TCPClient::setup(const std::string& host, int port)
{
    LogSingleton& log = LogSingleton::instance();
    if (port < 0 || port > 65535) {
        log.add("TCPClient: Connect failed...");
        return false;
    }
    sockaddr_in address{};
    // An address in digits is tried first and needs no name lookup; the time of a lookup is not
    // bounded by connectTimeoutMs.
    if (!Resolve(host, port, true, address) && !Resolve(host, port, false, address)) {
        log.add("TCPClient: failed to resolve hostname...");
        return false;
    }
    if (socket_.load() < 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            log.add("TCPClient: Could not create socket...");
            return false;
        }
        socket_.store(fd);
    }
    if (!ConnectWithin(socket_.load(), address, connectTimeoutMs)) {
        const int error = errno;
        log.add("TCPClient: Connect failed...");
        log.addFormat("TCPClient: connect failed. Error: %s", std::strerror(error));
        Close();
        return false;
    }
    return true;
}

bool TCPClient::Send(const std::string& data)
{
    // Sending stops at the first zero byte in data. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a signal that by default ends the process.
    const std::size_t length = std::strlen(data.c_str());
    if (length == 0) {
        return true;
    }
    if (send(socket_.load(), data.data(), length, MSG_NOSIGNAL) < 0) {
        LogSingleton::instance().add("TCPClient: Send failed...");
        return false;
    }
    return true;
}

int TCPClient::readBytes(void* buffer, std::size_t length)
{
    // Blocks until bytes arrive; 0 means the other side closed and -1 an error, which
    // RunConnection treats differently.
    return static_cast<int>(recv(socket_.load(), buffer, length, 0));
}

bool TCPClient::dataAvailable(int& timeoutMs)
{
    if (timeoutMs < 0) {
        timeoutMs = 0;
    }
    pollfd p{socket_.load(), POLLIN, 0};
    const auto start = std::chrono::steady_clock::now();
    const int ready = poll(&p, 1, timeoutMs);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The caller's budget shrinks by the time spent: 100 with 30 waited leaves 70, and a full wait
    // leaves 0, so the next call only looks.
    timeoutMs = waited >= timeoutMs ? 0 : timeoutMs - static_cast<int>(waited);
    if (ready < 0) {
        return true;  // the next read reports the failure
    }
    return ready > 0;
}

std::string TCPClient::receive(std::size_t length)
{
    std::string buffer(length, '\0');
    const ssize_t n = recv(socket_.load(), &buffer[0], length, 0);
    if (n < 0) {
        LogSingleton::instance().add("TCPClient: Receive failed...");
        return std::string();
    }
    buffer.resize(static_cast<std::size_t>(n));
    // The text ends at its first zero byte, so an empty result can mean a failure, a close or a
    // leading zero.
    const std::size_t zero = buffer.find('\0');
    if (zero != std::string::npos) {
        buffer.resize(zero);
    }
    return buffer;
}

std::string TCPClient::read()
{
    std::string text;
    char c = 0;
    for (;;) {
        // Reading single bytes leaves whatever follows the newline in the socket for the next
        // call. On a close or failure the text so far is returned.
        const ssize_t n = recv(socket_.load(), &c, 1, 0);
        if (n < 0) {
            LogSingleton::instance().add("TCPClient: receive failed!...");
            return text;
        }
        if (n == 0) {
            return text;
        }
        text += c;
        if (c == '\n') {
            return text;
        }
    }
}

void TCPClient::Close()
{
    std::lock_guard<std::mutex> lock(closeLock_);
    // Storing -1 in the same step keeps a repeated Close from closing a number that by then
    // belongs to something else.
    const int fd = socket_.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

void TCPClient::Shutdown()
{
    std::lock_guard<std::mutex> lock(closeLock_);
    const int fd = socket_.load();
    if (fd >= 0) {
        // Wakes a waiting recv but keeps the descriptor, which Close releases later.
        shutdown(fd, SHUT_RDWR);
    }
}
