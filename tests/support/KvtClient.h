// A loopback client of the text protocol: connects, sends raw bytes or frames, and collects the server's telegrams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class KvtClient {
public:
    // One telegram as received: its counter and its payload.
    struct Telegram {
        int counter = -1;
        std::string payload;
    };

    // Connects to 127.0.0.1:port; Connected() tells whether it worked. receiveBuffer > 0 sets a
    // small receive buffer (a client that never reads), and read=false reads nothing at all.
    explicit KvtClient(int port, bool read = true, int receiveBuffer = 0);
    ~KvtClient();
    KvtClient(const KvtClient&) = delete;
    KvtClient& operator=(const KvtClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    void SendRaw(const std::string& bytes);
    // "KVTSTART <counter> <text> KVTEND"
    void SendFrame(int counter, const std::string& text);
    void Close();

    std::vector<Telegram> Telegrams() const;
    // Payloads that begin with prefix, in order.
    std::vector<std::string> Payloads(const std::string& prefix = "") const;
    int Count(const std::string& prefix) const;
    // True once the server has closed the connection.
    bool Ended() const;
    // Bytes that did not form a telegram of the server's framing ("KVTSTART %d %s KVTEND\n").
    std::string Malformed() const;
    bool WaitFor(const std::function<bool(const KvtClient&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    void ReadLoop();

    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Telegram> telegrams_;
    std::string partial_;
    std::string malformed_;
    bool ended_ = false;
};

} // namespace TestSupport
