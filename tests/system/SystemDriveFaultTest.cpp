// A CANopen drive that faults mid-motion and says so by an emergency frame (velnor-bussim faults
// its first drive on SIGUSR2): the robot holds with the fault shown and the emergency logged, and
// after the operator's reset and enable the drive is out of fault and the robot moves again.
#include "tests/system/SystemKit.h"

namespace {

using namespace SystemKit;

// The error codes of the first three modules in the newest STATUS telegram, after its status text.
std::vector<int> ModuleCodes(const Operator& op)
{
    const std::vector<std::string> all = op.client.Payloads("STATUS ");
    std::vector<int> codes;
    const std::size_t at = all.empty() ? std::string::npos : all.back().find(" ERROR ");
    if (at == std::string::npos)
        return codes;
    std::istringstream in(all.back().substr(at + 7));
    std::string text;
    in >> text;
    for (int code = 0; codes.size() < 3 && in >> code;)
        codes.push_back(code);
    return codes;
}


// The program or the direct move that runs when the drive faults.
enum class Motion { Program, DirectMove };

void PrintTo(Motion m, std::ostream* os) { *os << (m == Motion::Program ? "Program" : "DirectMove"); }

class DriveFault : public testing::TestWithParam<Motion> {};

TEST_P(DriveFault, MidMotionTheRobotHoldsShowsTheEmergencyAndMovesAgainAfterAResetAndEnable)
{
    Cell cell(Bus::CANopen);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    if (GetParam() == Motion::Program) {
        op->Send("CMD ProgramReplayMode 0");
        ASSERT_TRUE(op->Upload("Programs/Cell/Slow.xml", ProgramText(Joint(1, 300, 200, 100, 10))));
        op->Send("CMD LoadProgram Cell/Slow.xml");
        op->Send("CMD StartProgram");
    } else {
        op->Send("CMD Move Joint 300 200 100 0 0 0 0 0 0 10");
    }
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.current[0] > 20.0f; })) << cell.Log();
    const int endsBefore = op->client.Count("EXECEND ");

    cell.bus->Signal(SIGUSR2);
    ASSERT_TRUE(cell.bus->WaitForLine("velnor-bussim: first drive in fault, emergency 0x8611 sent", limit)) << cell.bus->Dump();
    ASSERT_TRUE(cell.velnor->WaitForLine("Received EMERGENCY message from joint 1: err reg 'GEN_PROF', "
                                         "err code 'error in position monitoring: position lag too large'",
                                         limit))
        << cell.Log();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.error == "fault"; })) << cell.Log();

    // Held short of the target: neither the set-points nor any drive move on. Held over ten
    // telegrams, not two: on a loaded machine two passes can tell of one bus period.
    Status held;
    ASSERT_TRUE(WaitHeld(*op, &held, 10)) << cell.Log();
    EXPECT_EQ(held.error, "fault");
    EXPECT_LT(held.setpoint[0], 299.0f);
    EXPECT_LT(held.current[1], 199.0f);
    EXPECT_LE(op->client.Count("EXECEND "), endsBefore + 1);
    // The fault latches: it is still shown after the drive's first fault telegrams.
    const std::size_t from = op->client.Payloads("STATUS ").size();
    ASSERT_TRUE(op->WaitCount("STATUS ", static_cast<int>(from) + 10)) << cell.Log();
    EXPECT_EQ(op->Last().error, "fault");
    EXPECT_TRUE(Near(op->Last().current, held.current[0], held.current[1], held.current[2], 0.01f));
    // The faulted drive's own code carries its fault and error-register bits; the others are fine.
    const std::vector<int> faulted = ModuleCodes(*op);
    ASSERT_EQ(faulted.size(), 3u);
    EXPECT_EQ(faulted[0] & 0x84, 0x84) << faulted[0];
    EXPECT_EQ(faulted[1], 0);
    EXPECT_EQ(faulted[2], 0);

    // The operator's reset takes the drive out of fault on its control word; enabled again, the
    // robot moves to a new target.
    op->Send("CMD Reset");
    ASSERT_TRUE(cell.velnor->WaitForLine("CANopen: Joint 1: Fault reset from status word", limit)) << cell.Log();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    // Enabled again, the interrupted motion does not go on by itself, and every code is clear.
    EXPECT_TRUE(Near(op->Last().setpoint, held.current[0], held.current[1], held.current[2])) << cell.Log();
    EXPECT_TRUE(Near(op->Last().current, held.current[0], held.current[1], held.current[2])) << cell.Log();
    EXPECT_EQ(ModuleCodes(*op), std::vector<int>({0, 0, 0}));
    op->Send("CMD Move Joint 100 150 50 0 0 0 0 0 0 100");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 100, 150, 50) && Near(s.setpoint, 100, 150, 50); }))
        << cell.Log();
    EXPECT_TRUE(Enabled(op->Last())) << op->Last().error;
    // The drive's emergency of zeros on its fault reset says the error is gone: nothing more logged.
    EXPECT_EQ(cell.velnor->Count("Received EMERGENCY message"), 1) << cell.Log();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

INSTANTIATE_TEST_SUITE_P(SystemFaults, DriveFault, testing::Values(Motion::Program, Motion::DirectMove),
                         [](const testing::TestParamInfo<Motion>& info) {
                             return std::string(info.param == Motion::Program ? "Program" : "DirectMove");
                         });

} // namespace
