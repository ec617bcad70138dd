// A text client drives a controller on the virtual bus with simulated joint modules: uploads a
// program, enables the joints, loads the program and starts it at once, and the joints reach the
// program's targets; direct moves go there too.
#include "tests/interfaces/SimulatedCellKit.h"

#include <sstream>

namespace {

using namespace std::chrono_literals;
using SimulatedCellKit::SimulatedCell;
using TestSupport::KvtClient;

// Drives a simulated cell from end to end: frames from a text client go in, control passes run
// until a condition holds, and the checks read back the module positions, the telegrams and the
// log. The tests share the fixture's client, log and scratch folder, and build on order, since a
// program has to be uploaded before it is loaded and loaded before it is started. Requests without
// a reply of their own are judged by a later effect: a joint position, a log line or the answer to
// a following request. LastRunState turns the newest RUNSTATE telegram into a number the last test
// can wait for.
TEST_F(SimulatedCell, AnUploadedProgramLoadedAndStartedAtOnceMovesTheJointsToItsTargets)
{
    std::istringstream program(GantryKit::ProgramText(GantryKit::Joint(1, 40.0f, 60.0f, 80.0f) +
                                                      GantryKit::Joint(2, 20.0f, 30.0f, 10.0f)));
    std::string line;
    int lines = 0;
    client->SendFrame(10, "CMD UploadFileInit Programs/Cell/Run.xml 6");
    while (std::getline(program, line)) {
        // The six program lines take the counters 11 to 16, which leaves 30 free for the finish.
        client->SendFrame(11 + lines++, "CMD UploadFileLine " + line);
    }
    client->SendFrame(30, "CMD UploadFileFinish");
    // The load below needs the finished file, so the test waits for this message first; its 6 is
    // the line count announced at the start.
    ASSERT_TRUE(PassUntil([&] { return client->Count("MESSAGE Programs/Cell/Run.xml uploaded, 6 lines") == 1; }));
    EnableJoints();

    // Load and start go out with no wait between them: the start has to act on the program just
    // loaded, even when both arrive before the next pass.
    client->SendFrame(31, "CMD LoadProgram Cell/Run.xml");
    client->SendFrame(32, "CMD StartProgram");
    ASSERT_TRUE(PassUntil([&] { return client->Count("EXECEND ") >= 1; })) << log.Texts().size();
    // These are the targets of the second command; stopping after the first would leave the joints
    // at 40, 60, 80.
    EXPECT_TRUE(ModulesAt(20.0f, 30.0f, 10.0f));
    EXPECT_GE(client->Count("EXECACK "), 1);
    client->SendFrame(33, "CMD GetProgramInfo");
    // The 2 is the number of commands; the blank after it keeps a count such as 20 from matching.
    ASSERT_TRUE(client->WaitFor([](const KvtClient& k) { return k.Count("INFO ProgramInfo Cell/Run.xml 2 ") == 1; }))
        << client->Payloads("INFO ").size();
}

TEST_F(SimulatedCell, DirectMovesAndReferencingReplies)
{
    EnableJoints();
    client->SendFrame(2, "CMD Move Joint 12 34 56 0 0 0 0 0 0 100");
    ASSERT_TRUE(PassUntil([&] { return ModulesAt(12.0f, 34.0f, 56.0f); })) << LogDump();
    // Relative to where the last move ended: 12 + 1 = 13, 34 + 1 = 35, 56 + 1 = 57.
    client->SendFrame(3, "CMD Move RelativeJoint 1 1 1 0 0 0 0 0 0 100");
    ASSERT_TRUE(PassUntil([&] { return ModulesAt(13.0f, 35.0f, 57.0f); }));
    client->SendFrame(4, "CMD ReferenceSingleJoint 2");
    ASSERT_TRUE(PassUntil([&] { return log.Contains("KVT-Server: Reference Joint  2"); }));
    client->SendFrame(5, "CMD GetReferencingInfo");
    ASSERT_TRUE(client->WaitFor([](const KvtClient& k) { return k.Count("INFO ReferencingInfo ") == 1; }));
    const std::string info = client->Payloads("INFO ReferencingInfo ")[0];
    // Three robot joints, no external ones: slots 3 to 11 stay 0.
    EXPECT_NE(info.find(" Joints "), std::string::npos);
    // Nine slots of two characters each, a blank and a 0, make the last 18 characters.
    EXPECT_EQ(info.substr(info.size() - 18), " 0 0 0 0 0 0 0 0 0");
}

TEST_F(SimulatedCell, TheProgramBrowserLogicProgramsAndDeletionStayInsideThePrograms)
{
    root.Write("Data/Programs/A.xml", GantryKit::ProgramText(GantryKit::Joint(1, 1.0f, 1.0f, 1.0f)));
    root.Write("Data/Programs/Sub/B.xml", GantryKit::ProgramText(GantryKit::Joint(1, 2.0f, 2.0f, 2.0f)));
    root.Write("Data/Programs/Logic.xml", GantryKit::ProgramText("<Wait Nr=\"1\" Type=\"Time\" Seconds=\"30\"/>\n"));
    const auto reply = [&](int counter, const std::string& request, const std::string& prefix) {
        // The same prefix is asked for several times, so only a telegram beyond those already
        // counted is the answer to this request.
        const int before = client->Count(prefix);
        client->SendFrame(counter, request);
        EXPECT_TRUE(client->WaitFor([&](const KvtClient& k) { return k.Count(prefix) > before; }));
        return client->Payloads(prefix).back();
    };
    // Folders first.
    EXPECT_EQ(reply(1, "CMD GetProgramName 0", "INFO ProgramName "), "INFO ProgramName Sub/ 0 3");
    // An index past the end gives n/a, with the index asked for and the count of three entries
    // still filled in.
    EXPECT_EQ(reply(2, "CMD GetProgramName 9", "INFO ProgramName "), "INFO ProgramName n/a 9 3");
    client->SendFrame(3, "CMD LoadProgram Sub/");
    EXPECT_EQ(reply(4, "CMD GetProgramName 1", "INFO ProgramName "), "INFO ProgramName Sub/B.xml 1 2");
    // Climbing out of the program folder must change nothing: the next request gets the same
    // answer as before.
    client->SendFrame(5, "CMD LoadProgram ../../");
    EXPECT_EQ(reply(6, "CMD GetProgramName 1", "INFO ProgramName "), "INFO ProgramName Sub/B.xml 1 2");

    rm->LogicInterpreter().flagIgnoreConsistencyCheck.store(true);
    client->SendFrame(7, "CMD LoadLogicProgram Logic.xml");
    const std::string logic = reply(8, "CMD GetLogicProgramInfo", "INFO LogicProgramInfo ");
    EXPECT_EQ(logic.rfind("INFO LogicProgramInfo Logic.xml 1 ", 0), 0u) << logic << LogDump();
    EXPECT_TRUE(log.Contains("KVT-Server: Loading logic program Logic.xml"));
    EXPECT_EQ(rm->LogicInterpreter().ipoName, "LogicIPO");

    client->SendFrame(9, "CMD DeleteProgramFromFileSystem ../Robots/gantry.xml");
    client->SendFrame(10, "CMD DeleteProgramFromFileSystem A.xml");
    // Deletions send no reply; requests are served in order, so this answer shows that both were
    // handled before the files are checked.
    reply(11, "CMD GetVersion", "INFO Version ");
    EXPECT_FALSE(root.Exists("Data/Programs/A.xml"));
    EXPECT_TRUE(root.Exists("Data/Robots/gantry.xml"));
}

// The RUNSTATE telegram's run state: 2 running, 1 halted at a command, 0 none; -1 before the first.
int LastRunState(const KvtClient& c)
{
    const std::vector<std::string> runStates = c.Payloads("RUNSTATE ");
    if (runStates.empty()) {
        return -1;
    }
    std::istringstream words(runStates.back());
    std::string word, name;
    int commands = 0, index = 0, state = -1;
    // "RUNSTATE None 0 -1 0 1" gives the name None, 0 commands, index -1 and state 0.
    words >> word >> name >> commands >> index >> state;
    return state;
}

// Both requests of one segment are executed, the stop first: the program stops and the motion type changes.
TEST_F(SimulatedCell, AStopAndAMotionTypeChangeSentTogetherAreBothExecuted)
{
    // A wait of 60 seconds keeps the program running until the stop arrives, so it cannot end by
    // itself first.
    root.Write("Data/Programs/Long.xml", GantryKit::ProgramText("<Wait Nr=\"1\" Type=\"Time\" Seconds=\"60\"/>\n"));
    EnableJoints();
    // Starting from cartbase makes the later change to joint visible in the STATUS telegram.
    client->SendFrame(1, "CMD MotionTypeCartBase");
    client->SendFrame(2, "CMD LoadProgram Long.xml");
    client->SendFrame(3, "CMD StartProgram");
    ASSERT_TRUE(PassUntil([&] {
        return LastRunState(*client) == 2 && client->Payloads("STATUS ").back().rfind("STATUS MODE cartbase ", 0) == 0;
    })) << LogDump();

    client->SendRaw("KVTSTART 4 CMD StopProgram KVTEND KVTSTART 5 CMD MotionTypeJoint KVTEND");
    ASSERT_TRUE(PassUntil([&] {
        return client->Payloads("STATUS ").back().rfind("STATUS MODE joint ", 0) == 0;
    })) << LogDump();
    // The RUNSTATE telegram comes every 21 passes: the next ones report the stop.
    const int before = client->Count("RUNSTATE ");
    // Two more telegrams, because the first may have been on its way before the stop took effect.
    ASSERT_TRUE(PassUntil([&] { return client->Count("RUNSTATE ") >= before + 2; }));
    EXPECT_NE(LastRunState(*client), 2) << LogDump();
    EXPECT_FALSE(log.ContainsPart("operator request"));
}

} // namespace
