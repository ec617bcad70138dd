// The bounded hand-off queue: its bound, what each policy drops and counts, and a consumer woken from another thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/HandOffQueue.h"

namespace {

// One policy and the values that survive it when 1 to 5 are pushed into a queue of three.
struct PolicyCase {
    HandOffQueue<int>::WhenFull whenFull;
    std::vector<int> kept;
};

class Policies : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policies, FiveOfferedToThreePlacesKeepThreeAndCountTwo)
{
    HandOffQueue<int> queue(3, GetParam().whenFull);
    for (int i = 1; i <= 5; ++i) {
        queue.Push(i);
    }
    // Either policy loses two values: DropNewest turns away 4 and 5, DropOldest gives up 1 and 2
    // to make room.
    EXPECT_EQ(queue.Dropped(), 2u);
    std::vector<int> out;
    EXPECT_EQ(queue.TakeAll(out), 3u);
    EXPECT_EQ(out, GetParam().kept);
    EXPECT_EQ(queue.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(HandOffQueue, Policies,
                         ::testing::Values(PolicyCase{HandOffQueue<int>::WhenFull::DropNewest, {1, 2, 3}},
                                           PolicyCase{HandOffQueue<int>::WhenFull::DropOldest, {3, 4, 5}}));

TEST(HandOffQueue, AWaitingConsumerGetsWhatAnotherThreadPushesAndAWakeEndsAnEmptyWait)
{
    HandOffQueue<std::string> queue(8);
    std::thread producer([&] { queue.Push("EXECACK 1 0"); });
    std::vector<std::string> out;
    // A wait can end with nothing taken, so it is repeated until the text has arrived.
    while (out.empty()) {
        queue.WaitAndTakeAll(out, std::chrono::seconds(10));
    }
    producer.join();
    EXPECT_EQ(out, std::vector<std::string>{"EXECACK 1 0"});

    std::thread waker([&] { queue.Wake(); });
    out.clear();
    // Nothing is pushed this time, so the count is 0. The wake may come before or during the wait.
    EXPECT_EQ(queue.WaitAndTakeAll(out, std::chrono::seconds(60)), 0u);
    waker.join();
}

} // namespace
