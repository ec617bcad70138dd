// The controller on each bus kind the simulator offers: it starts, connects, enables from a text
// client, jogs and moves so that the simulated joints report the motion, and ends on SIGTERM with
// its counters written.
#include "tests/system/SystemKit.h"

#include <tinyxml2.h>

namespace {

using namespace SystemKit;

class OnEachBus : public ::testing::TestWithParam<Bus> {};


TEST_P(OnEachBus, StartsEnablesJogsMovesAndEndsOnSigtermWithTheCountersWritten)
{
    Cell cell(GetParam());
    ASSERT_TRUE(cell.Start()) << cell.Log();
    ASSERT_FALSE(cell.root.Exists("variableStorage.xml"));
    auto op = cell.Connect();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.error != "NotConnected"; })) << cell.Log();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();

    // Joint 1 jogs up while the client keeps sending; the module's own position follows.
    ASSERT_TRUE(op->client.WaitFor(
        [&](const KvtClient& k) {
            op->Send("ALIVEJOG 100 0 0 0 0 0 0 0 0");
            Status s;
            return LastStatus(k, &s) && s.current[0] > 5.0f;
        },
        limit))
        << cell.Log();
    op->Send("ALIVEJOG 0 0 0 0 0 0 0 0 0");
    const float jogged = op->Last().current[0];
    EXPECT_NEAR(op->Last().current[1], 0.0f, 0.1f);

    // A direct move: set-points and the modules' positions reach the target.
    op->Send("CMD Move Joint 120 80 40 0 0 0 0 0 0 100");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 120, 80, 40) && Near(s.setpoint, 120, 80, 40); }))
        << cell.Log();
    EXPECT_GT(jogged, 5.0f);
    EXPECT_TRUE(Enabled(op->Last())) << op->Last().error;

    ASSERT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("SIGTERM received."), 1);
    EXPECT_TRUE(op->client.WaitFor([](const KvtClient& k) { return k.Ended(); }, limit));
    ASSERT_TRUE(cell.root.Exists("variableStorage.xml")) << cell.Log();
    tinyxml2::XMLDocument counters;
    EXPECT_EQ(counters.Parse(cell.root.Read("variableStorage.xml").c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(cell.velnor->Count("Kinematic error"), 0) << cell.Log();
    EXPECT_EQ(cell.StopBus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnEachBus, ::testing::Values(Bus::FirstGeneration, Bus::SecondGeneration, Bus::CANopen),
                         [](const ::testing::TestParamInfo<Bus>& info) { return std::string(ProtocolOf(info.param)); });

} // namespace
