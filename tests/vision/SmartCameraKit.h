// A fake smart-camera sensor on loopback and the frames it sends, in the wire format of the smart cameras.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/vision/PictureKit.h"

namespace SmartCameraKit {

using namespace std::chrono_literals;

// A free port on 127.0.0.1 that refuses every connection: bound, never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no port to refuse on");
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (socket_ >= 0) {
            close(socket_);
        }
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int Port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// Listens on 127.0.0.1 on a free port; one connection at a time, driven from the test's thread.
class FakeSensor {
public:
    FakeSensor()
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listen_, 4) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("fake sensor cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~FakeSensor()
    {
        Drop();
        if (listen_ >= 0) {
            close(listen_);
        }
    }
    FakeSensor(const FakeSensor&) = delete;
    FakeSensor& operator=(const FakeSensor&) = delete;

    int Port() const { return port_; }

    // Takes the next connection; false when none comes within the time-out.
    bool Accept(std::chrono::milliseconds timeout = 20s)
    {
        Drop();
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        connection_ = accept(listen_, nullptr, nullptr);
        return connection_ >= 0;
    }

    // Sends the bytes in pieces of the given sizes (the rest in one piece); false when the peer has gone.
    bool Send(const std::string& bytes, const std::vector<std::size_t>& pieces = {})
    {
        std::size_t at = 0;
        for (std::size_t piece : pieces) {
            if (at >= bytes.size()) {
                break;
            }
            if (!SendAll(bytes.data() + at, std::min(piece, bytes.size() - at))) {
                return false;
            }
            at += std::min(piece, bytes.size() - at);
        }
        return at >= bytes.size() || SendAll(bytes.data() + at, bytes.size() - at);
    }

    // Reads what the camera sends until text has come; false on time-out or a closed connection.
    bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t found = received_.find(text);
            if (found != std::string::npos) {
                received_.erase(0, found + text.size());
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{connection_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            char buffer[256];
            const ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // True once the camera has closed its end (whatever it still sent is skipped).
    bool WaitPeerClosed(std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{connection_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buffer[256];
                if (recv(connection_, buffer, sizeof buffer, 0) <= 0) {
                    return true;
                }
            }
        }
        return false;
    }

    // Closes the connection, as a sensor that goes away.
    void Drop()
    {
        if (connection_ >= 0) {
            close(connection_);
            connection_ = -1;
        }
        received_.clear();
    }

private:
    bool SendAll(const char* data, std::size_t length)
    {
        while (length > 0) {
            const ssize_t n = send(connection_, data, length, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int listen_ = -1;
    int connection_ = -1;
    int port_ = 0;
    std::string received_;
};

// "0000startPASS" and the seven values, as the sensor writes them.
inline std::string Pass(double v1, int v2, int modelClass, int x, int y, double angle, double v7)
{
    char text[256];
    std::snprintf(text, sizeof text, "0000startPASS#%g#%d#%d#%d#%d#%g#%g", v1, v2, modelClass, x, y, angle, v7);
    return text;
}

inline std::string Fail()
{
    return "0000startFAIL";
}

// A frame: verdict, the picture if any ("#BMP#<length>#<bytes>"), the end mark.
inline std::string Frame(const std::string& verdict, const std::string& picture = "")
{
    std::string frame = verdict;
    if (!picture.empty()) {
        frame += "#BMP#" + std::to_string(picture.size()) + "#" + picture;
    }
    return frame + "stop";
}

// A picture at the sensor's full size: 640 x 480, 256 gray palette entries (308278 bytes).
inline std::string FullSizePicture()
{
    PictureKit::Bmp bmp;
    bmp.width = 640;
    bmp.height = 480;
    bmp.colors = 256;
    bmp.colorsField = 256;
    const PictureKit::Bytes file = bmp.File();
    return std::string(file.begin(), file.end());
}

} // namespace SmartCameraKit
