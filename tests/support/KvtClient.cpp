/*
 * Talks to a server over a loopback socket, with sending on the caller's thread and receiving on a
 * thread of its own. The reader joins the received bytes, cuts them into lines and sorts these
 * into telegrams or malformed text. The mutex guards these results and the end flag, and the query
 * methods return copies. Waiting tests are woken through the condition variable after each
 * receive.
 */
#include "support/KvtClient.h"

#include "support/LoopbackSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace TestSupport {

KvtClient::KvtClient(int port, bool read, int receiveBuffer)
{
    fd_ = ConnectLoopback(port, receiveBuffer);
    if (fd_ >= 0 && read) {
        // Without the reader nothing takes bytes from the socket, so no telegrams appear and Ended
        // stays false.
        reader_ = std::thread([this] { ReadLoop(); });
    }
}

KvtClient::~KvtClient()
{
    Close();
}

void KvtClient::Close()
{
    CloseLoopback(fd_, reader_);
}

void KvtClient::SendRaw(const std::string& bytes)
{
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // One send may take only part of the bytes, so the loop continues from where it stopped.
        // MSG_NOSIGNAL makes a closed connection an error return rather than a SIGPIPE that would
        // end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void KvtClient::SendFrame(int counter, const std::string& text)
{
    SendRaw("KVTSTART " + std::to_string(counter) + " " + text + " KVTEND");
}

void KvtClient::ReadLoop()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        // Zero means the peer closed and a negative value an error; both end the reader.
        if (n <= 0) {
            ended_ = true;
            changed_.notify_all();
            return;
        }
        partial_.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One receive can hold several lines or only part of one; an unfinished line stays in
        // partial_ until its newline arrives.
        while ((end = partial_.find('\n')) != std::string::npos) {
            const std::string line = partial_.substr(0, end);
            partial_.erase(0, end + 1);
            // "KVTSTART <n> <payload> KVTEND"
            const std::string head = "KVTSTART ";
            const std::string tail = " KVTEND";
            const std::size_t blank = line.find(' ', head.size());
            // For "KVTSTART 7 OK KVTEND" the blank is at 10 and the tail starts at 13, which
            // leaves "OK" from 11. The last test rejects "KVTSTART 7 KVTEND", where the blank
            // found already belongs to the tail. An empty payload between two blanks is accepted.
            if (line.compare(0, head.size(), head) != 0 || blank == std::string::npos || line.size() < tail.size() ||
                line.compare(line.size() - tail.size(), tail.size(), tail) != 0 || blank + 1 > line.size() - tail.size()) {
                malformed_ += line + "\n";
                continue;
            }
            Telegram t;
            t.counter = std::atoi(line.substr(head.size(), blank - head.size()).c_str());
            t.payload = line.substr(blank + 1, line.size() - tail.size() - blank - 1);
            telegrams_.push_back(t);
        }
        changed_.notify_all();
    }
}

std::vector<KvtClient::Telegram> KvtClient::Telegrams() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return telegrams_;
}

std::vector<std::string> KvtClient::Payloads(const std::string& prefix) const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Telegram& t : telegrams_) {
        if (t.payload.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(t.payload);
        }
    }
    return out;
}

int KvtClient::Count(const std::string& prefix) const
{
    return static_cast<int>(Payloads(prefix).size());
}

bool KvtClient::Ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

std::string KvtClient::Malformed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return malformed_;
}

bool KvtClient::WaitFor(const std::function<bool(const KvtClient&)>& condition, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition runs without the lock, because the query methods it calls take the same
    // non-recursive mutex. A change that comes just before the wait is missed by it, so each wait
    // is capped at 20 ms and the condition is asked again.
    while (!condition(*this)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() > deadline) {
            return false;
        }
    }
    return true;
}

} // namespace TestSupport
