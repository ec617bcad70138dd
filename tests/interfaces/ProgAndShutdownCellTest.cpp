// A text client builds a program statement by statement with PROG on the controller of the
// simulated gantry and runs it to its targets; its system shutdown request reaches the one
// power-off function, which the test records.
#include "tests/interfaces/SimulatedCellKit.h"

#include <atomic>
#include <utility>

#include "foundation/PowerOff.h"

namespace {

using namespace std::chrono_literals;
using SimulatedCellKit::SimulatedCell;
using TestSupport::KvtClient;

TEST_F(SimulatedCell, AProgramBuiltWithProgRunsOnTheJointsToItsTargets)
{
    EnableJoints();
    const std::vector<std::pair<int, std::string>> statements = {
        {1, "JOINT 40 60 80 0 0 0 EXT 0 0 0 VEL 100"},
        {2, "WAIT 10"},
        {3, "DOUT 3 True"},
        {4, "RELATIVEJOINT -20 -30 -70 0 0 0 EXT 0 0 0 VEL 100"},
    };
    int counter = 10;
    for (const auto& [nr, text] : statements) {
        client->SendFrame(counter++, "PROG " + std::to_string(nr) + " " + text);
    }
    ASSERT_TRUE(client->WaitFor([](const KvtClient& k) { return k.Count("PROGACK ") == 4; }));
    EXPECT_EQ(client->Payloads("PROG"),
              (std::vector<std::string>{"PROGACK 10 1", "PROGACK 11 2", "PROGACK 12 3", "PROGACK 13 4"}));
    client->SendFrame(20, "CMD GetProgramInfo");
    ASSERT_TRUE(client->WaitFor([](const KvtClient& k) { return k.Count("INFO ProgramInfo ") == 1; }));
    EXPECT_EQ(client->Payloads("INFO ProgramInfo ")[0].rfind("INFO ProgramInfo new.xml 4 ", 0), 0u);

    client->SendFrame(21, "CMD StartProgram");
    ASSERT_TRUE(PassUntil([&] { return client->Count("EXECEND ") >= 1; })) << LogDump();
    // The last set-points may still be on their way to the modules when the program's end is told.
    EXPECT_TRUE(PassUntil([&] { return ModulesAt(20.0f, 30.0f, 10.0f); })) << LogDump();
    EXPECT_TRUE(rm->GetRobotState().digitalOutputs[3]);
}

// Installs a recorder as the power-off function for the test's time.
class PowerOffRecorder {
public:
    PowerOffRecorder()
        : previous_(PowerOff::SetPowerOffFunction([this](bool writeProject) {
              writeProject_.store(writeProject);
              calls_.fetch_add(1);
          }))
    {
    }
    ~PowerOffRecorder() { PowerOff::SetPowerOffFunction(previous_); }
    int Calls() const { return calls_.load(); }
    bool WriteProject() const { return writeProject_.load(); }

private:
    std::atomic<int> calls_{0};
    std::atomic<bool> writeProject_{false};
    PowerOff::Function previous_;
};

TEST_F(SimulatedCell, ASystemShutdownRequestReachesThePowerOffFunctionOnce)
{
    PowerOffRecorder powerOff;
    client->SendFrame(2, "SYSTEM Shutdown 100");
    ASSERT_TRUE(PassUntil([&] { return powerOff.Calls() == 1; })) << LogDump();
    EXPECT_TRUE(powerOff.WriteProject());
    EXPECT_TRUE(log.Contains("KVT-Server: Shutdown command, code 100"));
    EXPECT_TRUE(log.Contains("System shutdown requested"));
    // The request was taken once: further passes power nothing off again.
    for (int i = 0; i < 5; ++i) {
        Pass();
    }
    EXPECT_EQ(powerOff.Calls(), 1);
}

} // namespace
