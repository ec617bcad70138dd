// A text client's requests go to the main loop's thread in the order sent: operator codes among
// them, replies after the change can be read, operator codes held in a serious failure with what
// came after them, and a client that leaves with requests waiting.
#include "tests/interfaces/TextServerKit.h"
#include "foundation/ProcessHealth.h"

namespace {

using namespace TextServerKit;

TEST_F(TextServer, AnOperatorCodeActsBeforeTheClientsLaterRequestMakesItPassive)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    target.codes.clear();
    c.SendFrame(1, "CMD Reset");
    c.SendFrame(2, "CMD SetActive false");
    c.SendFrame(3, "CMD GetActive");
    // Two from the switch, one from the query.
    ASSERT_TRUE(PassUntil(Has(c, "CMD Active false", 3)));
    Passes(2);
    EXPECT_EQ(target.codes, std::vector<int>{10});
}

TEST_F(TextServer, TheAcknowledgementOfAChangeComesOnceTheSnapshotHoldsIt)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    c.SendFrame(7, "CMD Override 40");
    ASSERT_TRUE(PassUntil(Has(c, "CMDACK 7")));
    EXPECT_FLOAT_EQ(rm.Snapshot().Latest()->overridePercent, 40.0f);
}

TEST_F(TextServer, InASeriousFailureAnOperatorCodeWaitsAndTheClientsLaterRequestsWaitBehindIt)
{
    KvtClient& c = Connect();
    ASSERT_TRUE(PassUntil(Has(c, "STATUS ")));
    target.codes.clear();
    {
        const auto hold = runner.Hold();
        ProcessHealth::instance().set_opMode(opModeSeriousFailure);
    }
    c.SendFrame(1, "CMD Reset");
    c.SendFrame(2, "CMD Override 30");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return rm.Commands().Pending() == 2; }));
    Passes(2);
    EXPECT_TRUE(target.codes.empty());
    EXPECT_FLOAT_EQ(rm.GetOverride(), 100.0f);
    EXPECT_EQ(c.Count("CMDACK 2"), 0);
    ProcessHealth::instance().set_opMode(opModeNormal);
    ASSERT_TRUE(PassUntil(Has(c, "CMDACK 2")));
    EXPECT_EQ(target.codes, std::vector<int>{10});
    EXPECT_FLOAT_EQ(rm.GetOverride(), 30.0f);
}

TEST_F(TextServer, AClientThatLeavesWithRequestsWaitingLeavesTheServerServingTheNext)
{
    KvtClient& leaving = Connect();
    ASSERT_TRUE(PassUntil(Has(leaving, "STATUS ")));
    for (int i = 0; i < 100; ++i) {
        leaving.SendFrame(i, "CMD Override " + std::to_string(i % 100));
    }
    clients.clear();
    ASSERT_TRUE(PassUntil([&] { return manager.ConnectionCount() == 0; }));
    KvtClient& next = Connect();
    next.SendFrame(1, "CMD Override 55");
    ASSERT_TRUE(PassUntil(Has(next, "CMDACK 1")));
    EXPECT_FLOAT_EQ(rm.GetOverride(), 55.0f);
}

} // namespace
