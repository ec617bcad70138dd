// The real controller on the simulated bus: a text client's requests act in the order it sent
// them, an operator code included, and a change's acknowledgement comes after it has acted.
#include "tests/system/SystemKit.h"

namespace {

using namespace SystemKit;

TEST(SystemTextOrder, AnEnableAndAnOverrideSentJustBeforeTheClientTurnsPassiveBothAct)
{
    Cell cell(Bus::SecondGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) {
        return s.error != "NotConnected" && s.error != "_BUS" && s.error != "_CAN";
    })) << cell.Log();
    const char* enabling = "RobotMaster:  Enabling Motors";
    const int before = cell.velnor->Count(enabling);
    // Each request acts before the next: the enable while the client is still active, the
    // override before the switch that makes the client passive (which refuses overrides).
    op->Send("CMD Enable");
    op->Send("CMD Override 35");
    op->Send("CMD SetActive false");
    ASSERT_TRUE(op->WaitCount("CMD Active false", 2)) << cell.Log();
    EXPECT_TRUE(WaitForCount(*cell.velnor, enabling, before + 1)) << cell.Log();
    EXPECT_EQ(op->client.Count("CMDACK 2"), 1);
    EXPECT_TRUE(op->WaitStatus([](const Status& s) { return s.override > 34.9f && s.override < 35.1f; }))
        << cell.Log();
}

} // namespace
