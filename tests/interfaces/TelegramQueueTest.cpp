// The outgoing queue of one text client: what it keeps and drops when the client does not keep up,
// and the counters the client sees.
#include "interfaces/TelegramQueue.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Kind = TelegramQueue::Kind;

struct Sent {
    int counter;
    std::string payload;
};

// Everything waiting, as the client would read it.
std::vector<Sent> TakeAll(TelegramQueue& q)
{
    std::string out;
    while (q.Take(out, 1)) {
    }
    std::vector<Sent> sent;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string start;
        Sent s{};
        words >> start >> s.counter;
        std::getline(words, s.payload);
        s.payload = s.payload.substr(1, s.payload.size() - 1 - std::string(" KVTEND").size());
        sent.push_back(s);
    }
    return sent;
}

std::vector<std::string> Payloads(const std::vector<Sent>& sent)
{
    std::vector<std::string> p;
    for (const Sent& s : sent) {
        p.push_back(s.payload);
    }
    return p;
}

struct Offer {
    std::string payload;
    Kind kind;
    bool behind;
};

struct PolicyCase {
    const char* name;
    std::size_t capacity;
    std::vector<Offer> offers;
    std::vector<std::string> sent;
    int dropped;
};

class Policy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policy, KeepsRepliesAndEventsBeforeStatusAndTheNewestStatusWins)
{
    TelegramQueue q(GetParam().capacity);
    int dropped = 0;
    for (const Offer& o : GetParam().offers) {
        dropped += q.Offer(o.payload, o.kind, o.behind);
    }
    EXPECT_EQ(Payloads(TakeAll(q)), GetParam().sent);
    EXPECT_EQ(dropped, GetParam().dropped);
}

const Kind K = Kind::Kept;
const Kind S = Kind::Status;

INSTANTIATE_TEST_SUITE_P(
    TelegramQueue, Policy,
    ::testing::Values(
        // A client that keeps up gets every telegram in order.
        PolicyCase{"KeepingUp", 8, {{"STATUS 1", S, false}, {"EXECACK 1 0", K, false}, {"STATUS 2", S, false}},
                   {"STATUS 1", "EXECACK 1 0", "STATUS 2"}, 0},
        // Behind: an older status still waiting gives way to the newest, which goes last, after the
        // events that happened before it; each periodic kind on its own.
        PolicyCase{"BehindNewestOfEachKindWins", 8,
                   {{"STATUS 1", S, true}, {"RUNSTATE a", Kind::RunState, true}, {"INFO Version", K, true},
                    {"STATUS 2", S, true}, {"RUNSTATE b", Kind::RunState, true}, {"STATUS 3", S, true}},
                   {"INFO Version", "RUNSTATE b", "STATUS 3"}, 3},
        // Full: status telegrams go before replies, the oldest first.
        PolicyCase{"FullStatusGoesBeforeReplies", 3,
                   {{"STATUS 1", S, false}, {"CMDACK 1", K, false}, {"GSIG 1 2", Kind::GlobalSignals, false},
                    {"CMDACK 2", K, false}, {"CMDACK 3", K, false}},
                   {"CMDACK 1", "CMDACK 2", "CMDACK 3"}, 2},
        // Full of replies: a status telegram finds nothing to replace and is refused.
        PolicyCase{"FullOfRepliesRefusesStatus", 2,
                   {{"CMDACK 1", K, false}, {"CMDACK 2", K, false}, {"STATUS 1", S, true}}, {"CMDACK 1", "CMDACK 2"}, 1},
        // Full of replies: the offered reply is refused, so those queued keep their order.
        PolicyCase{"FullOfRepliesRefusesTheNewest", 2,
                   {{"CMDACK 1", K, true}, {"CMDACK 2", K, true}, {"CMDACK 3", K, true}}, {"CMDACK 1", "CMDACK 2"}, 1}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST(TelegramQueue, CountersRunWithoutAGapOverDropsAndWrapAt1000)
{
    TelegramQueue q(4);
    std::vector<Sent> sent;
    for (int i = 0; i < 1200; ++i) {
        // Every second status telegram replaces the one before it unsent.
        q.Offer("STATUS " + std::to_string(i), Kind::Status, true);
        if (i % 2 == 1) {
            for (const Sent& s : TakeAll(q)) {
                sent.push_back(s);
            }
        }
    }
    ASSERT_EQ(sent.size(), 600u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].counter, static_cast<int>(i % 1000)) << i;
    }
    EXPECT_EQ(sent.back().payload, "STATUS 1199");
}

TEST(TelegramQueue, TakeStopsOnceTheBufferHoldsTheBoundAndLeavesTheRestWaiting)
{
    TelegramQueue q(8);
    for (int i = 0; i < 5; ++i) {
        q.Offer("CMDACK " + std::to_string(i), Kind::Kept, false);
    }
    std::string out;
    ASSERT_TRUE(q.Take(out, 30));
    EXPECT_EQ(out, "KVTSTART 0 CMDACK 0 KVTEND\nKVTSTART 1 CMDACK 1 KVTEND\n");
    EXPECT_EQ(q.Size(), 3u);
    out.clear();
    EXPECT_TRUE(q.Take(out, 1000));
    EXPECT_FALSE(q.Take(out, 1000));
}

} // namespace
