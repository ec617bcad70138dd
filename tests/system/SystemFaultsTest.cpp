// Faults from outside the running controller: text clients that flood, send garbage or leave in
// the middle of a frame; corrupt program, project and robot files at start-up; the bus hub
// restarted; a joint module going silent mid-program. Afterwards the
// controller still serves its clients and moves its joints.
#include "tests/system/SystemKit.h"

namespace {

using namespace SystemKit;

struct ClientFault {
    const char* name;
    std::string bytes;
    bool closeAtOnce;  // leaves without reading
};

void PrintTo(const ClientFault& f, std::ostream* os) { *os << f.name; }

std::vector<ClientFault> ClientFaults()
{
    std::string flood;
    for (int i = 0; i < 20000; ++i)
        flood += "KVTSTART " + std::to_string(i) + " CMD GetVersion KVTEND";
    std::string garbage;
    for (int i = 0; i < 200000; ++i)
        garbage += static_cast<char>((i * 7919) % 256);
    return {
        {"Flood", flood, false},
        {"Garbage", garbage, false},
        {"OverlongFrame", "KVTSTART 1 CMD Move Joint " + std::string(1 << 20, '9'), false},
        {"BrokenWords", "KVTSTART KVTEND KVTSTART 2 KVTEND KVTSTART 3 CMD Move Joint nan nan KVTEND KVTSTART 4 ALIVEJOG inf KVTEND", false},
        {"LeavesMidFrame", "KVTSTART 5 CMD Move Joint 100 1", true},
    };
}

TEST(SystemFaults, TextClientsThatFloodSendGarbageOrLeaveMidFrameHarmNoOtherClient)
{
    Cell cell(Bus::FirstGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto watcher = cell.Connect();  // the first: the active one
    ASSERT_TRUE(cell.Enable(*watcher)) << cell.Log();

    for (const ClientFault& fault : ClientFaults()) {
        SCOPED_TRACE(::testing::PrintToString(fault));
        {
            KvtClient bad(cell.port);
            ASSERT_TRUE(bad.Connected());
            bad.SendRaw(fault.bytes);
            if (!fault.closeAtOnce) {
                EXPECT_TRUE(bad.WaitFor([](const KvtClient& k) { return k.Count("STATUS ") >= 2 || k.Ended(); }, limit));
            }
        }
        // The watcher's telegrams go on and it still commands the robot.
        const int before = watcher->client.Count("STATUS ");
        ASSERT_TRUE(watcher->WaitCount("STATUS ", before + 10)) << cell.Log();
    }
    EXPECT_EQ(watcher->client.Malformed(), "");
    watcher->Send("CMD Move Joint 200 100 50 0 0 0 0 0 0 100");
    ASSERT_TRUE(watcher->WaitStatus([](const Status& s) { return Near(s.current, 200, 100, 50); })) << cell.Log();

    // A newcomer is served as ever.
    Operator late(cell.port);
    ASSERT_TRUE(late.WaitCount("STATUS ", 1)) << cell.Log();
    EXPECT_EQ(late.client.Payloads("CMD Active"), std::vector<std::string>{"CMD Active false"});
    EXPECT_TRUE(Near(late.Last().current, 200, 100, 50));

    // Five at a time: a sixth waits while the five are served, and is served once one leaves.
    std::vector<std::unique_ptr<Operator>> more;
    for (int i = 0; i < 3; ++i)
        more.push_back(cell.Connect());
    Operator sixth(cell.port);
    ASSERT_TRUE(sixth.client.Connected());
    for (const Operator* o : {watcher.get(), &late, more[0].get(), more[1].get(), more[2].get()}) {
        const int now = o->client.Count("STATUS ");
        ASSERT_TRUE(o->client.WaitFor([&](const KvtClient& k) { return k.Count("STATUS ") >= now + 20; }, limit));
    }
    EXPECT_EQ(sixth.client.Telegrams().size(), 0u);
    more[2]->client.Close();
    ASSERT_TRUE(sixth.WaitCount("STATUS ", 1)) << cell.Log();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

struct CorruptFile {
    const char* name;
    Bus bus;
    const char* path;     // relative to the data root
    std::string text;
    int exitStatus;       // on SIGTERM, or the controller's own end
    const char* logLine;  // part of a line the log shows
    bool countersRead;    // the project loaded, so the counters were read and are written at the end
};

void PrintTo(const CorruptFile& c, std::ostream* os) { *os << c.name; }

class AtStartUp : public ::testing::TestWithParam<CorruptFile> {};

TEST_P(AtStartUp, ACorruptFileIsReportedAndLeftAsItWas)
{
    const CorruptFile& c = GetParam();
    Cell cell(c.bus, Project("Start.xml"));
    cell.root.Write("Data/Programs/Start.xml", ProgramText(Joint(1, 100, 100, 50)));
    cell.root.Write(c.path, c.text);
    cell.root.Write("variableStorage.xml", "counters of an earlier run\n");
    ASSERT_TRUE(cell.StartBus()) << cell.bus->Dump();
    cell.velnor = std::make_unique<ProcessKit::Child>(VELNOR_EXECUTABLE, std::vector<std::string>{}, cell.root.Root(),
                                                      std::map<std::string, std::string>{{"VELNOR_CAN", cell.endpoint},
                                                                                         {"VELNOR_TEXT_PORT", "0"},
                                                                                         {"VELNOR_LISTEN_ADDRESS", "127.0.0.1"}});
    ASSERT_TRUE(cell.velnor->WaitForLine(c.logLine, limit)) << cell.Log();
    // SIGTERM at once, still within start-up for the program file: the ordered exit all the same.
    const int status = c.exitStatus == 0 ? cell.StopController(SIGTERM) : cell.velnor->WaitForExit(limit);
    EXPECT_EQ(status, c.exitStatus) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("Velnor: Exiting..."), c.exitStatus == 0 ? 1 : 0) << cell.Log();
    EXPECT_EQ(cell.root.Read(c.path), c.text);
    EXPECT_EQ(cell.root.Read("variableStorage.xml") == "counters of an earlier run\n", !c.countersRead);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AtStartUp,
    ::testing::Values(
        CorruptFile{"ProgramFile", Bus::SecondGeneration, "Data/Programs/Start.xml", "<Program><Joint Nr=\"1\" a1=", 0,
                    "Could not parse program", true},
        CorruptFile{"ProjectFile", Bus::SecondGeneration, "Data/Projects/Cell.prj", "<ProjectFile><Robot Name=", 0,
                    "ERROR: 5 .prj not valid", false},
        CorruptFile{"FirstGenerationRobotFile", Bus::FirstGeneration, "Data/Robots/Gantry/Gantry.xml",
                    RobotFile(Bus::FirstGeneration, "CycleTimeMS=\"10\""), 46,
                    "ProtocolZELCAN: attribute GapMS not found in line BusConfiguration of project file!", false}),
    [](const ::testing::TestParamInfo<CorruptFile>& info) { return std::string(info.param.name); });

TEST(SystemFaults, TheBusHubRestartedTheControllerReconnectsAndMovesAgainAfterAReset)
{
    Cell cell(Bus::SecondGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD Move Joint 50 50 50 0 0 0 0 0 0 100");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 50, 50, 50); })) << cell.Log();

    ASSERT_EQ(cell.StopBus(), 0);
    // The modules fall silent: the joints show their error and the robot holds.
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return !Enabled(s); })) << cell.Log();
    EXPECT_TRUE(Near(op->Last().setpoint, 50, 50, 50));
    ASSERT_TRUE(cell.StartBus()) << cell.Log();
    // The controller finds the bus again by itself, the modules answer disabled, and the operator
    // enables again.
    ASSERT_TRUE(WaitForCount(*cell.velnor, "Connection succeeded", 2)) << cell.Log();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.error != "NotConnected" && !Enabled(s); })) << cell.Log();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD Move Joint 80 60 40 0 0 0 0 0 0 100");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 80, 60, 40); })) << cell.Log();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

struct Silence {
    Bus bus;
    const char* error;  // what the telegrams show of a silent module
};

void PrintTo(const Silence& s, std::ostream* os) { *os << ProtocolOf(s.bus); }

class SilentModule : public testing::TestWithParam<Silence> {};

TEST_P(SilentModule, MidProgramTheRobotHoldsShowsTheErrorAndRunsAgainAfterAResetAndEnable)
{
    Cell cell(GetParam().bus);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD ProgramReplayMode 0");
    ASSERT_TRUE(op->Upload("Programs/Cell/Slow.xml", ProgramText(Joint(1, 300, 200, 100, 10))));
    op->Send("CMD LoadProgram Cell/Slow.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return s.current[0] > 20.0f; })) << cell.Log();

    // velnor-bussim silences its first joint module on SIGUSR1.
    cell.bus->Signal(SIGUSR1);
    ASSERT_TRUE(cell.bus->WaitForLine("velnor-bussim: first joint module silent", limit)) << cell.bus->Dump();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return !Enabled(s); })) << cell.Log();
    // Held: two telegrams in a row with the same set-points and joints, short of the target.
    Status held;
    ASSERT_TRUE(WaitHeld(*op, &held)) << cell.Log();
    EXPECT_LT(held.setpoint[0], 299.0f);
    EXPECT_EQ(held.error, GetParam().error);
    // The fault stopped the program; its end telegram is the only one so far.
    const int ends = op->client.Count("EXECEND ");
    EXPECT_LE(ends, 1);

    // The module back, the operator resets and enables, and the program runs to its end.
    cell.bus->Signal(SIGUSR1);
    ASSERT_TRUE(cell.bus->WaitForLine("velnor-bussim: first joint module answering again", limit)) << cell.bus->Dump();
    op->Send("CMD Reset");
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD LoadProgram Cell/Slow.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitCount("EXECEND ", ends + 1)) << cell.Log();
    ASSERT_TRUE(op->WaitStatus([](const Status& s) { return Near(s.current, 300, 200, 100); })) << cell.Log();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

INSTANTIATE_TEST_SUITE_P(SystemFaults, SilentModule, testing::Values(Silence{Bus::FirstGeneration, "_CAN"},
                                                                         Silence{Bus::SecondGeneration, "_DEAD"}),
                         [](const testing::TestParamInfo<Silence>& info) { return std::string(ProtocolOf(info.param.bus)); });

} // namespace
