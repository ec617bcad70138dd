// Joint limits from a text client against the running controller on first-generation modules (16-bit
// positions, -640 to 670.7 mm): limits the modules cannot be sent or the wrong way round are refused
// with a reply and change neither the controller nor the robot file; limits that exclude where a
// joint stands hold it there through disable, reset and enable, and it jogs only back into range.
#include "tests/system/SystemKit.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace SystemKit;

const char* const robotPath = "Data/Robots/Gantry/Gantry.xml";

// Set-points and positions of joint 1 in the status telegrams from index from on.
std::vector<Status> StatusesFrom(const Operator& op, std::size_t from)
{
    std::vector<Status> out;
    const std::vector<std::string> all = op.client.Payloads("STATUS ");
    for (std::size_t i = from; i < all.size(); ++i) {
        Status s;
        if (ParseStatus(all[i], &s))
            out.push_back(s);
    }
    return out;
}

TEST(SystemLimits, BadLimitsAreRefusedAndLimitsThatExcludeTheJointHoldItThroughDisableResetAndEnable)
{
    Cell cell(Bus::FirstGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    EXPECT_TRUE(cell.velnor->WaitForLine(
        "RobotMaster: JogJoint=50.00 would jog faster than the joints' maximum velocities; jog is clamped to them",
        limit))
        << cell.Log();
    op->Send("CMD Move Joint 231.7 100 50 0 0 0 0 0 0 100");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 231.7f, 100.0f, 50.0f, 0.05f); }))
        << cell.Log();
    const std::string robotFile = cell.root.Read(robotPath);

    for (const char* bad : {"CONFIG SetKinematicLimits 1e20 2147483648", "CONFIG SetKinematicLimits 0 671 0 400 0 250",
                            "CONFIG SetKinematicLimits 600 300 0 400 0 250"}) {
        EXPECT_EQ(Ask(*op, bad, "CONFIGERROR"), "CONFIGERROR KinematicLimits invalid") << bad;
        EXPECT_EQ(Ask(*op, "CONFIG GetKinematicLimits", "CONFIG KinematicLimits"),
                  "CONFIG KinematicLimits 0 500 0 500 0 300")
            << bad;
    }
    EXPECT_EQ(cell.root.Read(robotPath), robotFile);

    // Joint 1 at 231.7 mm, its new minimum 300.
    const std::size_t from = op->client.Payloads("STATUS ").size();
    op->Send("CONFIG SetKinematicLimits 300 600 0 400 0 250");
    EXPECT_EQ(Ask(*op, "CONFIG GetKinematicLimits", "CONFIG KinematicLimits"),
              "CONFIG KinematicLimits 300 600 0 400 0 250");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.kinematicState == 13; })) << cell.Log();
    op->Send("CMD Disable");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return !Enabled(s); })) << cell.Log();
    op->Send("CMD Reset");
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    Status held;
    ASSERT_TRUE(WaitHeld(*op, &held, 5, true)) << cell.Log();
    for (const Status& s : StatusesFrom(*op, from)) {
        EXPECT_NEAR(s.setpoint[0], 231.7f, 0.05f);
        EXPECT_NEAR(s.current[0], 231.7f, 0.05f);
    }
    EXPECT_EQ(held.kinematicState, 13);

    // Jogged further down: it stands; up, back towards its range, it moves.
    const std::size_t jogFrom = op->client.Payloads("STATUS ").size();
    for (int i = 0; i < 20; ++i) {
        op->Send("ALIVEJOG -100 0 0 0 0 0 0 0 0");
        ASSERT_TRUE(op->WaitCount("STATUS ", static_cast<int>(jogFrom) + i + 1)) << cell.Log();
    }
    for (const Status& s : StatusesFrom(*op, jogFrom))
        EXPECT_NEAR(s.setpoint[0], 231.7f, 0.05f);
    ASSERT_TRUE(op->client.WaitFor(
        [&](const KvtClient&) {
            op->Send("ALIVEJOG 100 0 0 0 0 0 0 0 0");
            Status s;
            return LastStatus(op->client, &s) && s.current[0] > 260.0f;
        },
        limit))
        << cell.Log();
    op->Send("ALIVEJOG 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_EQ(cell.StopBus(), 0);
}

} // namespace
