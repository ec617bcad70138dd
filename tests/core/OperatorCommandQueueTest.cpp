// A source's queue of operator requests: handed over whole and in order, bounded, and what a full
// queue drops (never a stop, pause, reset or disable that is not repeated behind it).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/OperatorCommandQueue.h"
#include "support/LogCapture.h"

namespace {

std::vector<int> Drain(OperatorCommandQueue& queue)
{
    std::vector<int> codes;
    for (OperatorCommand c = queue.Take(); c.code != 0; c = queue.Take()) {
        codes.push_back(c.code);
    }
    return codes;
}

TEST(OperatorCommandQueue, RequestsLeaveWholeOneAtATimeInTheOrderTheyCame)
{
    OperatorCommandQueue queue("Keyboard");
    EXPECT_EQ(queue.Take().code, 0);
    queue.Push({15, 2, 0.0f});
    queue.Push({0, 7, 1.0f});  // none: not queued
    queue.Push({33, 0, 70.0f});
    const OperatorCommand first = queue.Take();
    EXPECT_EQ(first.code, 15);
    EXPECT_EQ(first.intParam, 2);
    const OperatorCommand second = queue.Take();
    EXPECT_EQ(second.code, 33);
    EXPECT_FLOAT_EQ(second.floatParam, 70.0f);
    const OperatorCommand none = queue.Take();
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.intParam, 0);
    EXPECT_EQ(queue.Dropped(), 0u);
}

struct FullCase {
    const char* name;
    std::vector<int> waiting;  // fills the queue
    int pushed;
    std::vector<int> left;     // what the main loop then takes, in order
    int dropped;
};

class FullQueue : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullQueue, DropsAndLogsTheOldestRequestThatMayGo)
{
    const FullCase& c = GetParam();
    ASSERT_EQ(c.waiting.size(), OperatorCommandQueue::capacity);
    TestSupport::LogCapture log;
    OperatorCommandQueue queue("KVT-Server");
    for (int code : c.waiting) {
        queue.Push({code, 0, 0.0f});
    }
    EXPECT_EQ(queue.Dropped(), 0u);
    queue.Push({c.pushed, 0, 0.0f});
    EXPECT_EQ(queue.Dropped(), 1u);
    EXPECT_EQ(log.Count("KVT-Server: operator request " + std::to_string(c.dropped) +
                        " dropped, 8 requests were waiting"),
              1);
    EXPECT_EQ(Drain(queue), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FullQueue,
    ::testing::Values(
        FullCase{"TheOldestGoes", {21, 22, 23, 24, 21, 22, 23, 24}, 4, {22, 23, 24, 21, 22, 23, 24, 4}, 21},
        FullCase{"StopAndPauseInFrontStay", {4, 3, 21, 22, 23, 24, 21, 22}, 10, {4, 3, 22, 23, 24, 21, 22, 10}, 21},
        FullCase{"ResetAndDisableStay", {10, 12, 4, 3, 16, 10, 12, 4}, 3, {10, 12, 4, 3, 10, 12, 4, 3}, 16},
        FullCase{"AnyOtherRequestBehindOnlyKeptOnesGoesItself", {4, 3, 10, 12, 4, 3, 10, 12}, 21,
                 {4, 3, 10, 12, 4, 3, 10, 12}, 21},
        // Only kept ones: the oldest that is repeated later goes, the repeat does the same.
        FullCase{"AKeptOneBehindOnlyKeptOnesTakesTheOldestRepeatedOnesPlace", {4, 3, 10, 12, 4, 3, 10, 12}, 12,
                 {3, 10, 12, 4, 3, 10, 12, 12}, 4},
        FullCase{"TheNewOneCountsAsTheRepeat", {4, 3, 10, 12, 10, 12, 10, 12}, 4, {3, 10, 12, 10, 12, 10, 12, 4}, 4}),
    [](const ::testing::TestParamInfo<FullCase>& info) { return std::string(info.param.name); });

// One thread fills, another takes, as a client's reader and the main loop do: every taken request
// is whole, and the order holds through the drops of a full queue.
TEST(OperatorCommandQueue, AReaderAndATakerMeetWithoutTornOrReorderedRequests)
{
    TestSupport::LogCapture log;
    OperatorCommandQueue queue("KVT-Server");
    constexpr int requests = 20000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 1; i <= requests; ++i) {
            queue.Push({33, i, static_cast<float>(i)});
        }
        done.store(true);
    });
    int last = 0;
    bool ordered = true, whole = true;
    for (;;) {
        const bool finished = done.load();
        const OperatorCommand c = queue.Take();
        if (c.code == 0) {
            if (finished) {
                break;
            }
            std::this_thread::yield();
            continue;
        }
        ordered = ordered && c.intParam > last;
        whole = whole && static_cast<float>(c.intParam) == c.floatParam;
        last = c.intParam;
    }
    reader.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(whole);
    EXPECT_EQ(last, requests) << "the newest request is never the one dropped";
    EXPECT_LE(queue.Size(), OperatorCommandQueue::capacity);
}

} // namespace
