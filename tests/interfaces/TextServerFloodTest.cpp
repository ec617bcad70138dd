// The text server under floods from outside: clients that come and go in tight loops, accepts that
// fail for want of descriptors, and frames that would fill the log.
#include "tests/interfaces/TextServerKit.h"

#include "support/LoopbackSocket.h"

#include <sys/resource.h>

#include <atomic>

namespace {

using namespace TextServerKit;

// A free function: while descriptors run out, the sanitizer cannot check a call on the fixture.
int LinesWith(const TestSupport::LogCapture& log, const std::string& part)
{
    int n = 0;
    for (const std::string& text : log.Texts()) {
        n += text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

class Flood : public TextServer {
protected:
    // Runs passes on this thread while another connects a client; the passes from the moment its
    // connection is made until its greeting is in, or -1. The connect itself is not counted: while
    // the loops keep the backlog full the kernel drops a handshake now and then, and the client's
    // TCP sends it again a second later, whatever the server does.
    int PassesUntilGreeted()
    {
        std::unique_ptr<KvtClient> client;
        std::atomic<bool> connected{false};
        std::thread connector([&] {
            client = std::make_unique<KvtClient>(manager.BoundPort());
            connected.store(true);
        });
        int passes = 0;
        const bool greeted = PassUntil([&] {
            if (!connected.load()) {
                return false;
            }
            ++passes;
            return client->Count("CMD Active ") > 0;
        });
        connector.join();
        return greeted ? passes : -1;
    }
};

TEST_F(Flood, TenLoopsOpeningAndClosingConnectionsLeaveANewClientGreetedWithinAFewPasses)
{
    std::atomic<bool> stop{false};
    std::atomic<long> churned{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 10; ++i) {
        loops.emplace_back([&] {
            while (!stop.load()) {
                int fd = TestSupport::ConnectLoopback(manager.BoundPort());
                if (fd >= 0) {
                    ::close(fd);
                    churned.fetch_add(1);
                }
            }
        });
    }
    ASSERT_TRUE(TestSupport::WaitFor([&] { return churned.load() > 100; }));
    std::vector<int> passes;
    for (int i = 0; i < 5; ++i) {
        passes.push_back(PassesUntilGreeted());
        clients.clear();
    }
    stop.store(true);
    for (auto& t : loops) {
        t.join();
    }
    // Waiting in the listen backlog behind thousands of the loops' connections would take hundreds
    // of passes.
    for (int p : passes) {
        EXPECT_GE(p, 1);
        EXPECT_LT(p, 300) << "passes until greeted";
    }
}

// The lowest descriptor number free now: every number below it is taken.
int LowestFreeDescriptor()
{
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

TEST_F(Flood, AnAcceptThatFailsForWantOfDescriptorsBacksOffLogsOncePerPauseAndServesAgainLater)
{
    KvtClient& first = Connect();
    ASSERT_TRUE(PassUntil(Has(first, "STATUS ")));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The next client's socket takes the last number allowed, so the server's accept finds none.
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int port = manager.BoundPort();
    TestSupport::LogCapture& captured = log;
    auto waiting = std::make_unique<KvtClient>(port);
    const bool failedTwice =
        TestSupport::WaitFor([&captured] { return LinesWith(captured, "ComServerManager: Error on accept") >= 2; });
    const int lines = LinesWith(captured, "ComServerManager: Error on accept");
    ::setrlimit(RLIMIT_NOFILE, &old);
    clients.push_back(std::move(waiting));
    ASSERT_TRUE(failedTwice);
    KvtClient& second = *clients.back();
    ASSERT_TRUE(second.Connected());
    // By the second line the pause has grown to its longest: a loop that retried at once would
    // have logged thousands.
    EXPECT_LE(lines, 3);
    EXPECT_TRUE(log.ContainsPart("(Too many open files)"));
    // The first client was served all along; the waiting one is served once descriptors are free.
    const int statuses = first.Count("STATUS ");
    ASSERT_TRUE(PassUntil(Has(second, "STATUS ")));
    EXPECT_GT(first.Count("STATUS "), statuses);
    EXPECT_TRUE(log.ContainsPart("ComServerManager: accepting again after"));
}

TEST_F(Flood, TwentyThousandOverlongFramesLogTenLinesAndOneSumOfTheRest)
{
    // The controller's time stands still, so the whole flood falls in one window however slowly
    // this machine reads it.
    rm.SetClock(&clock);
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    const std::string overlong = "KVTSTART 1 CMD " + std::string(1100, 'x');
    std::string burst;
    for (int i = 0; i < 2000; ++i) {
        burst += overlong;
    }
    for (int i = 0; i < 10; ++i) {
        c.SendRaw(burst);
    }
    // Read in order: once the version is answered, every over-long frame has been met.
    c.SendFrame(2, "CMD GetVersion");
    ASSERT_TRUE(c.WaitFor([](const KvtClient& k) { return k.Count("INFO Version") == 1; }, 60s));
    const std::string line = "KVT-Server: Read buffer filled without KVTEND token, skipping message";
    EXPECT_EQ(log.Count(line), ComServer::repeatedLinesPerWindow);
    // The sum comes when the client leaves (or the window ends, should the client stay).
    c.Close();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.ContainsPart("more like this from client"); }));
    EXPECT_EQ(LinesWith(log, "KVT-Server: ... 19,990 more like this from client "), 1);
    EXPECT_EQ(log.Count(line), ComServer::repeatedLinesPerWindow);
}

TEST_F(Flood, AClientThatFloodsRequestsGetsEveryReplyInOrderAndSlowsOnlyItself)
{
    KvtClient& other = Connect();
    KvtClient& flooding = Connect();
    ASSERT_TRUE(PassUntil(Has(flooding, "STATUS ")));
    std::string burst;
    for (int i = 0; i < 20000; ++i) {
        burst += "KVTSTART " + std::to_string(i) + " CMD GetVersion KVTEND";
    }
    std::thread sender([&] { flooding.SendRaw(burst); });
    const int before = other.Count("STATUS ");
    ASSERT_TRUE(PassUntil([&] { return flooding.Count("INFO Version") == 20000; }, 120s));
    sender.join();
    EXPECT_GT(other.Count("STATUS "), before);
    EXPECT_TRUE(Consecutive(flooding.Telegrams()));
    EXPECT_FALSE(flooding.Ended());
    EXPECT_FALSE(other.Ended());
}

} // namespace
