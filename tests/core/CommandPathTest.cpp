// The one way in: each source's requests run in order on the thread that runs the path, sources
// take turns, a full source refuses rather than drops, and closing never frees what a running
// request uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandPath.h"

namespace {

using namespace std::chrono_literals;

// Requests posted to a source run only once RunPending is called, on the calling thread, so most
// tests here need no second thread and can check the exact order. Recorder logs labels as its
// requests run; its vector has no lock, so it serves only tests that post and run on one thread.
// The tests that do start threads use atomics, a mutex with a condition variable, and joins before
// plain variables are read.
struct Recorder {
    std::vector<std::string> seen;
    // The closure keeps a pointer to this Recorder, so the Recorder must outlive the request and
    // stay where it is. The label is appended when the request runs, not when it is posted.
    std::function<void()> Note(std::string what)
    {
        return [this, what] { seen.push_back(what); };
    }
};

TEST(CommandPath, EachSourceKeepsItsOrderAndSourcesTakeTurns)
{
    CommandPath path;
    Recorder r;
    auto a = path.Open("A");
    auto b = path.Open("B");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(a->Post(r.Note("a" + std::to_string(i))));
    }
    ASSERT_TRUE(b->Post(r.Note("b0")));
    EXPECT_EQ(path.Pending(), 4u);
    EXPECT_EQ(path.RunPending(true), 4);
    // b's one request does not wait behind all of a's.
    ASSERT_EQ(r.seen.size(), 4u);
    // Both b0 first and a0, b0, a1, a2 pass. Were b0 missing, find would give the end, index 4,
    // and the check below would fail too.
    const auto b0 = std::find(r.seen.begin(), r.seen.end(), "b0") - r.seen.begin();
    EXPECT_LE(b0, 1);
    std::vector<std::string> onlyA;
    for (const auto& s : r.seen) {
        if (s[0] == 'a') {
            onlyA.push_back(s);
        }
    }
    EXPECT_EQ(onlyA, (std::vector<std::string>{"a0", "a1", "a2"}));
    EXPECT_EQ(path.Pending(), 0u);
}

TEST(CommandPath, PublishRunsBetweenTheActionAndItsReply)
{
    CommandPath path;
    Recorder r;
    auto a = path.Open("A");
    ASSERT_TRUE(a->Post(CommandRequest{r.Note("action"), r.Note("reply"), false}));
    path.RunPending(true, r.Note("publish"));
    EXPECT_EQ(r.seen, (std::vector<std::string>{"action", "publish", "reply"}));
}

TEST(CommandPath, AFullSourceRefusesAndTheBudgetEndsAPass)
{
    CommandPath path;
    int runs = 0;
    auto a = path.Open("A", 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(a->Post([&] { ++runs; }));
    }
    // The fourth post exceeds the capacity of 3. Its closure is not kept, which is why runs ends
    // at 3 and not 4.
    EXPECT_FALSE(a->Post([&] { ++runs; }));
    EXPECT_EQ(a->Refused(), 1u);
    EXPECT_EQ(path.RunPending(true, {}, 2), 2);
    EXPECT_EQ(path.RunPending(true), 1);
    EXPECT_EQ(runs, 3);
}

TEST(CommandPath, AReducedPassStopsASourceAtItsFirstOperatorRequest)
{
    CommandPath path;
    Recorder r;
    auto a = path.Open("A");
    auto b = path.Open("B");
    a->Post(r.Note("a-config"));
    // The true flag marks the operator request. RunPending(false) runs a-config and b-bridge-off,
    // then leaves a-start queued; a-after-start has no flag but stays behind it, or the source
    // would lose its order.
    a->Post(CommandRequest{r.Note("a-start"), {}, true});
    a->Post(r.Note("a-after-start"));
    b->Post(r.Note("b-bridge-off"));
    EXPECT_EQ(path.RunPending(false), 2);
    EXPECT_EQ(a->Pending(), 2u);
    EXPECT_EQ(path.RunPending(true), 2);
    EXPECT_EQ(r.seen.back(), "a-after-start");
    EXPECT_EQ(r.seen[r.seen.size() - 2], "a-start");
}

TEST(CommandPath, PostWaitingSlowsOnlyItsSourceUntilThereIsRoom)
{
    CommandPath path;
    auto a = path.Open("A", 1);
    ASSERT_TRUE(a->Post([] {}));
    // The single place is taken and nobody runs the path, so this post can only time out after 20
    // ms.
    EXPECT_FALSE(a->PostWaiting(CommandRequest{[] {}, {}, false}, 20ms));
    std::atomic<bool> posted{false};
    std::thread poster([&] { posted = a->PostWaiting(CommandRequest{[] {}, {}, false}, 60s); });
    // One request only: the poster's may come in while the pass runs, and must still wait after.
    while (path.RunPending(true, {}, 1) == 0) {
        std::this_thread::yield();
    }
    poster.join();
    EXPECT_TRUE(posted.load());
    EXPECT_EQ(a->Pending(), 1u);
}

TEST(CommandPath, CloseDropsWhatWaitsAndWaitsForTheRunningRequest)
{
    CommandPath path;
    auto a = path.Open("A");
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<bool> finished{false};
    a->Post([&] {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        finished = true;
    });
    int later = 0;
    a->Post([&] { ++later; });
    std::thread runner([&] { path.RunPending(true); });
    {
        // Closing before the first request has started would drop it along with the second, so the
        // test waits until it is inside.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    std::atomic<bool> closed{false};
    // Close blocks until the running request ends, and that request waits for release, which this
    // thread sets. Calling Close here directly would deadlock.
    std::thread closer([&] {
        a->Close();
        closed = true;
    });
    // Close may not return while the request runs; once it has begun, let the request finish.
    while (!a->Closed()) {
        std::this_thread::yield();
    }
    {
        // While m is held and release is false the request cannot leave its wait, so Close cannot
        // have returned yet.
        std::lock_guard<std::mutex> lock(m);
        EXPECT_FALSE(closed.load());
        release = true;
    }
    cv.notify_all();
    closer.join();
    runner.join();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(later, 0);
    EXPECT_FALSE(a->Post([] {}));
}

TEST(CommandPath, ARequestMayCloseItsOwnSourceAndAGoneSourceIsSkipped)
{
    CommandPath path;
    auto a = path.Open("A");
    int runs = 0;
    a->Post([&] {
        ++runs;
        // Close is called from inside the request it would otherwise wait for, so it has to return
        // at once here. The source's second request is dropped.
        a->Close();
    });
    a->Post([&] { ++runs; });
    auto b = path.Open("B");
    b->Post([&] { ++runs; });
    b.reset();
    EXPECT_EQ(path.RunPending(true), 1);
    EXPECT_EQ(runs, 1);
}

TEST(CommandPath, WaitForRequestWakesOnAPostAndKeepsItsDeadline)
{
    CommandPath path;
    auto a = path.Open("A");
    EXPECT_FALSE(path.WaitForRequest(std::chrono::steady_clock::now() + 10ms));
    std::thread poster([&] { a->Post([] {}); });
    EXPECT_TRUE(path.WaitForRequest(std::chrono::steady_clock::now() + 60s));
    poster.join();
    // Waiting does not take the request out; it is still there for this pass to run.
    EXPECT_EQ(path.RunPending(true), 1);
}

} // namespace
