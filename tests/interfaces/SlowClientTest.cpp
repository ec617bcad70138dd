// The text server beside clients that read nothing or too slowly: the main loop's passes, a
// watching client's status telegrams and replies go on; the slow ones get the newest status, are
// closed with their log line, and their drops are counted.
#include "tests/interfaces/TextServerKit.h"

#include "support/LoopbackSocket.h"

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

using namespace TextServerKit;

// A small receive buffer keeps what the kernel takes for a client that does not read short.
constexpr int smallReceiveBuffer = 2048;

// Reads 256 bytes every 20 ms: far less than the passes below send.
class Trickler {
public:
    explicit Trickler(int port) : fd_(TestSupport::ConnectLoopback(port, smallReceiveBuffer))
    {
        reader_ = std::thread([this] {
            char buffer[256];
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) {
                    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        ended_.store(true);
                        return;
                    }
                    std::lock_guard<std::mutex> lock(mutex_);
                    bytes_.append(buffer, static_cast<std::size_t>(n));
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Trickler()
    {
        stop_.store(true);
        TestSupport::CloseLoopback(fd_, reader_);
    }
    bool Ended() const { return ended_.load(); }
    // The counters of the complete lines received.
    std::vector<int> Counters() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> counters;
        std::size_t at = 0;
        std::size_t end;
        while ((end = bytes_.find('\n', at)) != std::string::npos) {
            counters.push_back(std::atoi(bytes_.c_str() + at + 9));
            at = end + 1;
        }
        return counters;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    mutable std::mutex mutex_;
    std::string bytes_;
    std::thread reader_;
};

class SlowClients : public TextServer {
protected:
    // Runs passes (counted) until the condition holds; meanwhile the watching client asks for the
    // version again each time its last request is answered.
    bool PassWatchingUntil(KvtClient& watching, const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (watching.Count("INFO Version") == asked_) {
                watching.SendFrame(++asked_, "CMD GetVersion");
            }
            Pass();
            ++passes_;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // The watching client's status telegrams once every one of the passes run so far is in: its
    // replies leave after what was queued before them.
    int SettledStatus(KvtClient& watching)
    {
        const int asked = ++asked_;
        watching.SendFrame(asked, "CMD GetVersion");
        EXPECT_TRUE(watching.WaitFor([asked](const KvtClient& k) { return k.Count("INFO Version") == asked; }));
        return watching.Count("STATUS ");
    }
    int passes_ = 0;
    int asked_ = 0;
};

TEST_F(SlowClients, ThreeThatNeverReadAreClosedWhileTheWatchingClientGetsEveryStatusAndItsReplies)
{
    KvtClient& watching = Connect();
    ASSERT_TRUE(PassUntil(Has(watching, "STATUS ")));
    for (int i = 0; i < 3; ++i) {
        Connect(false, smallReceiveBuffer);
    }
    const unsigned long long droppedBefore = ComServer::DroppedTelegramsAll();
    // Until the three are full and dropping; then until they are closed.
    ASSERT_TRUE(PassWatchingUntil(watching, [&] { return ComServer::DroppedTelegramsAll() > droppedBefore; }));
    ASSERT_TRUE(watching.WaitFor([this](const KvtClient& k) { return k.Count("INFO Version") == asked_; }));
    const int statusWhenStuck = SettledStatus(watching);
    const int passesWhenStuck = passes_;
    ASSERT_TRUE(PassWatchingUntil(watching, [&] { return manager.ConnectionCount() == 1; }));
    const int passesWhileStuck = passes_ - passesWhenStuck;
    // A pass that waited on a full socket would have let one of them reach its write time-out
    // within a pass or two.
    EXPECT_GT(passesWhileStuck, 5);
    EXPECT_EQ(log.Count("KVT-Server: Could not write to stream, closing connection (nothing taken for the write time-out)") +
                  log.Count("KVT-Server: Could not write to stream, closing connection (its queue stayed full for the write time-out)"),
              3);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return log.ContainsPart("took its telegrams too slowly"); }));

    // The watching client: a status telegram from every pass, its replies, no gap in its counters.
    const int passesBefore = passes_;
    ASSERT_TRUE(PassWatchingUntil(watching, [&] { return passes_ - passesBefore >= 30; }));
    ASSERT_TRUE(watching.WaitFor([this](const KvtClient& k) { return k.Count("INFO Version") == asked_; }));
    EXPECT_EQ(SettledStatus(watching), statusWhenStuck + passes_ - passesWhenStuck);
    EXPECT_GT(asked_, 1);
    EXPECT_TRUE(Consecutive(watching.Telegrams()));
    EXPECT_FALSE(watching.Ended());
    EXPECT_EQ(watching.Malformed(), "");
}

TEST_F(SlowClients, OneThatTricklesGetsTheNewestStatusWithoutAGapInItsCountersAndIsClosedAllTheSame)
{
    KvtClient& watching = Connect();
    ASSERT_TRUE(PassUntil(Has(watching, "STATUS ")));
    const int before = manager.ConnectionCount();
    Trickler trickler(manager.BoundPort());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return manager.ConnectionCount() > before; }));
    ASSERT_TRUE(PassWatchingUntil(watching, [&] { return trickler.Ended(); }));
    EXPECT_TRUE(log.Contains(
        "KVT-Server: Could not write to stream, closing connection (its queue stayed full for the write time-out)"));
    const std::vector<int> counters = trickler.Counters();
    ASSERT_FALSE(counters.empty());
    for (std::size_t i = 0; i < counters.size(); ++i) {
        ASSERT_EQ(counters[i], static_cast<int>(i % 1000)) << i;
    }
    // Far fewer than the passes it lived through reached it.
    EXPECT_LT(static_cast<int>(counters.size()), passes_ / 2);
    EXPECT_FALSE(watching.Ended());
    EXPECT_TRUE(Consecutive(watching.Telegrams()));
}

} // namespace
