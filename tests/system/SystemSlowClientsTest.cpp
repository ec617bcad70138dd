// The running controller beside text clients that never read: they are closed with their log line
// while a watching client keeps its status telegrams and replies and still commands the robot.
#include "tests/system/SystemKit.h"

#include "support/WaitFor.h"

namespace {

using namespace SystemKit;

int Occurrences(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

TEST(SystemSlowClients, ThreeThatNeverReadAreClosedWhileTheWatcherIsServedAndCommandsTheRobot)
{
    Cell cell(Bus::FirstGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto watcher = cell.Connect();
    ASSERT_TRUE(cell.Enable(*watcher)) << cell.Log();

    const int before = watcher->client.Count("STATUS ");
    std::vector<std::unique_ptr<KvtClient>> stuck;
    for (int i = 0; i < 3; ++i) {
        stuck.push_back(std::make_unique<KvtClient>(cell.port, false, 2048));
        ASSERT_TRUE(stuck.back()->Connected());
    }
    const std::string closed = "KVT-Server: Could not write to stream, closing connection";
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Occurrences(cell.Log(), closed) >= 3; }, limit)) << cell.Log();
    // Their buffers filled and the write time-out ran out; the watcher's telegrams go on.
    EXPECT_TRUE(watcher->WaitCount("STATUS ", before + 20)) << cell.Log();
    // Logged as each connection ends, after its write failure.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Occurrences(cell.Log(), "took its telegrams too slowly") >= 3; }, limit))
        << cell.Log();

    watcher->Send("CMD GetVersion");
    ASSERT_TRUE(watcher->WaitCount("INFO Version", 1)) << cell.Log();
    watcher->Send("CMD Move Joint 200 100 50 0 0 0 0 0 0 100");
    ASSERT_TRUE(watcher->WaitStatus([](const Status& s) { return Near(s.current, 200, 100, 50); })) << cell.Log();
    // The counter rule: no gap in the watcher's counters.
    const auto telegrams = watcher->client.Telegrams();
    for (std::size_t i = 0; i < telegrams.size(); ++i) {
        ASSERT_EQ(telegrams[i].counter, static_cast<int>(i % 1000)) << i;
    }
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

} // namespace
