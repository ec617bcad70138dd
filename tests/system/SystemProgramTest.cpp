// A text client and the console run programs on the second-generation gantry: upload, load and run
// a program with a sub-program and outputs while the status telegrams follow the simulated joints;
// pause, resume and stop; a stop with another request right behind it; a target beyond the joint
// limits; and the changed override and the counters written on SIGTERM.
#include "tests/system/SystemKit.h"

#include <tinyxml2.h>

namespace {

using namespace SystemKit;

std::string Output(int nr, int channel, bool on)
{
    return "<Output Nr=\"" + std::to_string(nr) + "\" Channel=\"DOut" + std::to_string(channel) + "\" State=\"" +
           (on ? "true" : "false") + "\"/>\n";
}

TEST(SystemProgram, RunsPausesResumesStopsRefusesALimitAndWritesItsChangesOnSigterm)
{
    Cell cell(Bus::SecondGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD ProgramReplayMode 0");

    // The main program, its sub-program and the outputs each sets.
    ASSERT_TRUE(op->Upload("Programs/Cell/Sub.xml",
                           ProgramText(Joint(1, 150, 60, 20) + Output(2, 5, true) + Joint(3, 160, 70, 30))))
        << cell.Log();
    ASSERT_TRUE(op->Upload("Programs/Cell/Main.xml",
                           ProgramText(Joint(1, 100, 100, 50) + Output(2, 3, true) + "<Sub Nr=\"3\" File=\"Cell/Sub.xml\"/>\n" +
                                       Joint(4, 200, 150, 100))))
        << cell.Log();
    op->Send("CMD LoadProgram Cell/Main.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitCount("EXECEND ", 1)) << cell.Log();
    // The sub-program's target was passed on the way: the joints were seen there.
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 200, 150, 100) && Near(s.setpoint, 200, 150, 100); }))
        << cell.Log();
    const auto statuses = op->client.Payloads("STATUS ");
    bool sawSub = false;
    for (const std::string& p : statuses) {
        Status s;
        sawSub = sawSub || (ParseStatus(p, &s) && Near(s.current, 160, 70, 30, 1.0f));
    }
    EXPECT_TRUE(sawSub);
    EXPECT_EQ(op->Last().dout, (1ull << 2) | (1ull << 4)) << "DOut3 and DOut5";
    EXPECT_EQ(op->client.Count("EXECERROR "), 0) << cell.Log();

    // A slow, long move: paused it holds, resumed it goes on, stopped it holds again.
    ASSERT_TRUE(op->Upload("Programs/Cell/Long.xml", ProgramText(Joint(1, 450, 450, 250, 5))));
    op->Send("CMD LoadProgram Cell/Long.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.current[0] > 210.0f; })) << cell.Log();
    // Paused at the console, resumed by the client, stopped at the console.
    cell.velnor->Type("6");
    ASSERT_TRUE(op->WaitCount("EXECPAUSE ", 1)) << cell.Log();
    // Held: a new telegram shows the joints where the one before did, on their set-point.
    const auto held = [&] {
        float before = -1.0f;
        int seen = 0;
        return op->client.WaitFor(
            [&](const KvtClient& k) {
                Status s;
                const int n = k.Count("STATUS ");
                if (n == seen || !LastStatus(k, &s))
                    return false;
                seen = n;
                const bool same = std::abs(s.current[0] - before) < 0.01f && std::abs(s.setpoint[0] - s.current[0]) < 0.05f;
                before = s.current[0];
                return same;
            },
            limit);
    };
    ASSERT_TRUE(held()) << cell.Log();
    const float paused = op->Last().current[0];
    EXPECT_LT(paused, 449.0f);
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitStatus([&](const Status& s) { return s.current[0] > paused + 5.0f; })) << cell.Log();
    const int stops = cell.velnor->Count("Stopping Program");
    cell.velnor->Type("7");
    ASSERT_TRUE(WaitForCount(*cell.velnor, "Stopping Program", stops + 1))
        << cell.Log();
    ASSERT_TRUE(held()) << cell.Log();
    EXPECT_LT(op->Last().current[0], 449.0f);

    // Beyond joint 1's limit of 500: refused, nothing moves beyond it.
    ASSERT_TRUE(op->Upload("Programs/Cell/Far.xml", ProgramText(Joint(1, 600, 10, 10))));
    op->Send("CMD LoadProgram Cell/Far.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitCount("EXECERROR ", 1)) << cell.Log();
    EXPECT_EQ(op->client.Payloads("EXECERROR ").front(), "EXECERROR 0 0 PathGen Error in command 0: Joint Max");
    ASSERT_TRUE(held()) << cell.Log();
    EXPECT_LE(op->Last().current[0], 500.5f);

    // The override changed by the client, and SIGTERM before its quiet time is over.
    op->Send("CMD Override 70");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return std::abs(s.override - 70.0f) < 0.01f; })) << cell.Log();
    ASSERT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    const std::string project = cell.root.Read("Data/Projects/Cell.prj");
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(project.c_str()), tinyxml2::XML_SUCCESS) << project;
    EXPECT_FLOAT_EQ(doc.FirstChildElement("ProjectFile")->FirstChildElement("Program")->FloatAttribute("Override"), 70.0f);
    EXPECT_NE(project.find("<!-- the system-test cell -->"), std::string::npos);
    // The counters: at least the two programs that ran to their end or their stop.
    tinyxml2::XMLDocument counters;
    ASSERT_EQ(counters.Parse(cell.root.Read("variableStorage.xml").c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* system = counters.FirstChildElement("Data")->FirstChildElement("SystemVariables");
    ASSERT_NE(system, nullptr);
    EXPECT_GE(system->IntAttribute("ProgramStarts"), 2);
    EXPECT_EQ(cell.StopBus(), 0);
}

// A stop with another request right behind it in the same segment: both run, the stop first, so
// the program stops and the motion type changes.
TEST(SystemProgram, AStopWithAMotionTypeChangeRightBehindItStopsTheProgram)
{
    Cell cell(Bus::SecondGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    const auto mode = [&](const std::string& word) {
        return op->client.WaitFor([&](const KvtClient& k) {
            const std::vector<std::string> all = k.Payloads("STATUS ");
            return !all.empty() && all.back().rfind("STATUS MODE " + word + " ", 0) == 0;
        }, limit);
    };
    op->Send("CMD ProgramReplayMode 0");
    op->Send("CMD MotionTypeCartBase");
    ASSERT_TRUE(mode("cartbase")) << cell.Log();
    ASSERT_TRUE(op->Upload("Programs/Cell/Long.xml", ProgramText(Joint(1, 450, 450, 250, 5))));
    op->Send("CMD LoadProgram Cell/Long.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.current[0] > 20.0f; })) << cell.Log();

    const int stops = cell.velnor->Count("Stopping Program");
    op->client.SendRaw("KVTSTART 90 CMD StopProgram KVTEND KVTSTART 91 CMD MotionTypeJoint KVTEND");
    ASSERT_TRUE(WaitForCount(*cell.velnor, "Stopping Program", stops + 1)) << cell.Log();
    ASSERT_TRUE(mode("joint")) << cell.Log();
    Status held;
    ASSERT_TRUE(WaitHeld(*op, &held)) << cell.Log();
    EXPECT_LT(held.current[0], 449.0f);
    ASSERT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    EXPECT_EQ(cell.StopBus(), 0);
}

} // namespace

namespace {

using namespace SystemKit;

// A direct joint move so slow that one planned motion cannot hold it is refused when it comes in:
// it never reaches the planner, whose failure would stop the robot and set the outputs' error
// states. The robot then moves as asked next, with the output still on.
struct TooSlow {
    const char* name;
    const char* request;
    const char* logPart;
};

void PrintTo(const TooSlow& t, std::ostream* os) { *os << t.name; }

class TooSlowToPlan : public testing::TestWithParam<TooSlow> {};

TEST_P(TooSlowToPlan, IsRefusedAndTheOutputsStay)
{
    Cell cell(Bus::SecondGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD DOUT 3 true");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.dout == 1ull << 3; })) << cell.Log();

    op->Send(GetParam().request);
    ASSERT_TRUE(WaitForCount(*cell.velnor, GetParam().logPart, 1)) << cell.Log();
    op->Send("CMD Move Joint 20 10 5 0 0 0 0 0 0 100");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 20, 10, 5); })) << cell.Log();
    EXPECT_EQ(op->Last().dout, 1ull << 3) << cell.Log();
    EXPECT_EQ(op->client.Count("EXECERROR "), 0) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("LimitForward"), 0) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("joint -1"), 0) << cell.Log();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

INSTANTIATE_TEST_SUITE_P(
    SystemProgram, TooSlowToPlan,
    testing::Values(TooSlow{"Joint", "CMD Move Joint 100 50 0 0 0 0 0 0 0 0.001",
                            "ComServer: Move Joint refused, velocity 0.001 % is too small: the move would take "},
                    TooSlow{"RelativeJoint", "CMD Move RelativeJoint 0 -40 0 0 0 0 0 0 0 0.002",
                            "ComServer: Move RelativeJoint refused, velocity 0.002 % is too small"}),
    [](const testing::TestParamInfo<TooSlow>& info) { return std::string(info.param.name); });

} // namespace
