// A small blocking TCP client over IPv4 through which the smart cameras and the camera plug-in talk to their sensors.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

// One user thread at a time; only Shutdown may be called from another thread, to end a waiting read.
class TCPClient {
public:
    // How long setup waits for the peer to accept; a sensor that does not answer must not hold
    // its thread (and so a stop request) for the system's minutes-long connect time-out.
    static constexpr int connectTimeoutMs = 3000;

    TCPClient() = default;
    ~TCPClient();
    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    // Connects to host (dotted IPv4 text, no name lookup, or a host name, resolved) and port.
    // False, with its log line, when the socket, the lookup or the connection fails; a failed
    // connection closes its socket, so every attempt starts afresh.
    bool setup(const std::string& host, int port);
    // Sends the text's bytes up to its first zero byte in one call; a partial send counts as sent.
    // A connection the peer has closed reports failure and raises no signal.
    bool Send(const std::string& data);
    // One receive call of at most length bytes: the count, 0 when the peer has closed, -1 on error.
    int readBytes(void* buffer, std::size_t length);
    // Waits up to timeoutMs for data; true when readable (a closed or failed connection counts
    // as readable). timeoutMs is left holding the time not waited, so a caller that reuses it
    // waits only for what is left.
    bool dataAvailable(int& timeoutMs);
    // One receive call of at most length bytes, up to the first zero byte; empty after an error.
    std::string receive(std::size_t length);
    // Bytes up to and including a line feed, or up to the end of the stream.
    std::string read();
    // Closes the socket if one is open.
    void Close();
    // Ends the connection both ways without closing the socket, so a read waiting in another
    // thread returns at once.
    void Shutdown();
    bool IsOpen() const { return socket_.load() >= 0; }

private:
    std::atomic<int> socket_{-1};
    std::mutex closeLock_;  // Close and Shutdown never meet on a descriptor number already reused
};
