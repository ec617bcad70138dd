// The text protocol's other frames against the running controller on the second-generation gantry:
// a program variable set by "VAR" releases a waiting program and is its target; "SYSTEM" answers
// with the modules' temperatures and the counters and ends the application in order; a program
// built with "PROG" runs on the joints and program files are deleted on disk only inside the
// programs; "CONFIG" changes of the joint limits and of the Modbus server take effect at once and
// are in the robot and project files; CAN bridge mode carries raw frames both ways. Bad arguments
// of each kind are answered or logged and change nothing. And a program takes its target from a
// smart camera served by the test and moves there; a camera that does not answer stops the
// program with its error, the robot holding.
#include "tests/system/SystemModbusKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <tinyxml2.h>

#include "tests/vision/SmartCameraKit.h"

namespace {

using namespace SystemKit;

// A request answered with expected among the telegrams starting with prefix. Changed variables
// are also sent unasked, so the reply need not be the newest.
::testing::AssertionResult Answers(Operator& op, const std::string& request, const std::string& prefix,
                                   const std::string& expected)
{
    const std::size_t before = op.client.Payloads(prefix).size();
    op.Send(request);
    std::string last = "(none)";
    const bool seen = op.client.WaitFor(
        [&](const KvtClient& k) {
            const std::vector<std::string> all = k.Payloads(prefix);
            for (std::size_t i = before; i < all.size(); ++i) {
                last = all[i];
                if (all[i] == expected)
                    return true;
            }
            return false;
        },
        limit);
    if (seen)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << request << " answered " << last << ", not " << expected;
}

std::string Store(int nr, const char* type, const char* name, const char* value = nullptr)
{
    std::string text = "<Store Nr=\"" + std::to_string(nr) + "\" Type=\"" + type + "\" Name=\"" + name + "\"";
    if (value != nullptr)
        text += std::string(" Value=\"") + value + "\"";
    return text + "/>\n";
}

std::string JointToVariable(int nr, const char* variable)
{
    return "<Joint Nr=\"" + std::to_string(nr) + "\" Source=\"variable\" VariableName=\"" + variable +
           "\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" Descr=\"\"/>\n";
}

bool HoldsAt(Operator& op, float a1, float a2, float a3)
{
    Status held;
    return op.client.WaitFor(
        [&](const KvtClient&) { return WaitHeld(op, &held, 3, true) && Near(held.setpoint, a1, a2, a3, 0.05f); }, limit);
}

TEST(SystemFrames, AVariableSetByVarReleasesTheWaitingProgramAndIsItsTargetBadSettersChangeNothing)
{
    Cell cell(Bus::SecondGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD ProgramReplayMode 0");
    ASSERT_TRUE(op->Upload("Programs/Cell/Wait.xml",
                           ProgramText(Store(1, "position", "Spot") + Store(2, "number", "Go", "0") +
                                       "<Wait Nr=\"3\" Type=\"Conditional\" Condition=\"go = 1\"/>\n" +
                                       JointToVariable(4, "Spot"))))
        << cell.Log();
    op->Send("CMD LoadProgram Cell/Wait.xml");
    op->Send("CMD StartProgram");
    // The program has stored its variables and waits: "Go" reads 0 by any letter case.
    ASSERT_TRUE(op->client.WaitFor(
        [&](const KvtClient&) {
            return Ask(*op, "VAR GetNrVariable GO", "VARINFO ValueNrVariable go") == "VARINFO ValueNrVariable go 0";
        },
        limit))
        << cell.Log();
    const std::string spotBefore = Ask(*op, "VAR GetPosVariable spot", "VARINFO ValuePosVariable spot ");
    EXPECT_TRUE(
        Answers(*op, "VAR GetNrVariable Nowhere", "VARERROR", "VARERROR ValueNrVariable nowhere variable_not_known"));

    // Setters with bad arguments: each answered with its error, none changes a variable.
    struct Bad {
        std::string request;
        std::string reason;
    };
    const std::vector<Bad> bad = {
        {"VAR SetVariablePosJoint Spot 120 80 40 0 0 0 0 0", "wrong_nr_of_arguments_in_cmd"},
        {"VAR SetVariablePosJoint Spot 120 80 nan 0 0 0 0 0 0", "value_not_finite"},
        {"VAR SetVariableSingle Go", "wrong_nr_of_arguments_in_cmd"},
        {"VAR SetVariableSingle Go inf", "value_not_finite"},
        {"VAR SetVariableSingle Gone 1", "variable_not_known"},
        {"VAR SetVariablePosJoint Elsewhere 1 2 3 0 0 0 0 0 0", "variable_not_known"},
    };
    for (const Bad& b : bad) {
        const std::string reply = Ask(*op, b.request, "CMDERROR ");
        EXPECT_EQ(reply.substr(reply.rfind(' ') + 1), b.reason) << b.request;
    }
    EXPECT_TRUE(Answers(*op, "VAR GetNrVariable go", "VAR", "VARINFO ValueNrVariable go 0"));
    EXPECT_TRUE(Answers(*op, "VAR GetPosVariable spot", "VAR", spotBefore));
    EXPECT_TRUE(Answers(*op, "VAR GetNrVariable gone", "VAR", "VARERROR ValueNrVariable gone variable_not_known"));
    EXPECT_EQ(op->client.Count("CMDACK "), 0);
    EXPECT_EQ(op->client.Count("EXECEND "), 0);
    ASSERT_TRUE(HoldsAt(*op, 0, 0, 0)) << cell.Log();

    // The target, then the release: the program goes on and the joints reach the variable.
    EXPECT_NE(Ask(*op, "VAR SetVariablePosJoint SPOT 120 80 40 0 0 0 0 0 0", "CMDACK "), "(no reply CMDACK )");
    // Its pose follows from the joints; the joints are the client's.
    ASSERT_TRUE(op->client.WaitFor(
        [&](const KvtClient&) {
            const std::string spot = Ask(*op, "VAR GetPosVariable spot", "VARINFO ValuePosVariable spot ");
            const std::string joints = " 120 80 40 0 0 0 0 0 0";
            return spot.size() > joints.size() && spot.compare(spot.size() - joints.size(), joints.size(), joints) == 0;
        },
        limit));
    op->Send("VAR SetVariableSingle Go 1");
    ASSERT_TRUE(op->WaitCount("EXECEND ", 1)) << cell.Log();
    ASSERT_TRUE(HoldsAt(*op, 120, 80, 40)) << cell.Log();
    EXPECT_EQ(op->client.Count("EXECERROR "), 0) << cell.Log();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

// The counters of an earlier run, as the controller writes them.
std::string Counters(int programStarts)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Data>\n"
           "<SystemVariables UpTimeComplete=\"5000\" UpTimeLast=\"0\" "
           "UpTimeEnabled=\"300\" UpTimeMotion=\"200\" ProgramStarts=\"" +
           std::to_string(programStarts) +
           "\"/>\n<JointDirChanges J1=\"7\" J2=\"0\" J3=\"0\" J4=\"0\" J5=\"0\" J6=\"0\" J7=\"0\" J8=\"0\" "
           "J9=\"0\"/>\n</Data>\n";
}

int ProgramStartsOnDisk(const Cell& cell)
{
    tinyxml2::XMLDocument doc;
    if (doc.Parse(cell.root.Read("variableStorage.xml").c_str()) != tinyxml2::XML_SUCCESS)
        return -1;
    const tinyxml2::XMLElement* data = doc.FirstChildElement("Data");
    const tinyxml2::XMLElement* system = data != nullptr ? data->FirstChildElement("SystemVariables") : nullptr;
    return system != nullptr ? system->IntAttribute("ProgramStarts", -1) : -1;
}

TEST(SystemFrames, SystemRequestsAnswerTheModulesTemperaturesAndTheCountersAndOnlyTheActiveClientEndsTheApplication)
{
    Cell cell(Bus::SecondGeneration);
    cell.root.Write("variableStorage.xml", Counters(41));
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    auto passive = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();

    // The simulated modules report 24.4 degrees now and then; any client may ask, each value
    // with six decimals and a blank after it.
    std::string temperatures;
    ASSERT_TRUE(passive->client.WaitFor(
        [&](const KvtClient&) {
            temperatures = Ask(*passive, "SYSTEM GetBoardTemp", "INFO BoardTemp ");
            return temperatures.rfind("INFO BoardTemp 24.400000 24.400000 24.400000 ", 0) == 0;
        },
        limit))
        << temperatures;
    std::istringstream values(temperatures.substr(std::string("INFO BoardTemp ").size()));
    int count = 0;
    for (std::string v; values >> v; ++count)
        EXPECT_EQ(v.size() - v.find('.'), 7u) << v;
    EXPECT_EQ(count, DataTypes::RobotState::moduleCount);

    // The counters of the earlier run go on: one program start more.
    EXPECT_TRUE(Answers(*op, "VAR GetSystemVariable 4", "VAR", "VARINFO ValueSystemVariable 4 Value 41"));
    EXPECT_TRUE(Answers(*op, "VAR GetSystemVariable 10", "VAR", "VARINFO ValueSystemVariable 10 Value 7"));
    op->Send("CMD ProgramReplayMode 0");
    ASSERT_TRUE(op->Upload("Programs/Cell/Short.xml", ProgramText(Joint(1, 30, 20, 10))));
    op->Send("CMD LoadProgram Cell/Short.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitCount("EXECEND ", 1)) << cell.Log();
    EXPECT_TRUE(Answers(*passive, "VAR GetSystemVariable 4", "VAR", "VARINFO ValueSystemVariable 4 Value 42"));
    // Numbers that name no counter.
    EXPECT_TRUE(Answers(*op, "VAR GetSystemVariable 7", "VAR", "VARINFO ValueSystemVariable 7 Value -1"));
    EXPECT_TRUE(Answers(*op, "VAR GetSystemVariable", "VAR", "VARERROR ValueSystemVariable -1 variable_not_known"));
    EXPECT_TRUE(
        Answers(*op, "VAR GetSystemVariable four", "VAR", "VARERROR ValueSystemVariable -1 variable_not_known"));

    // A word the controller does not know is logged; a passive client's shutdown does nothing.
    op->Send("SYSTEM Reboot now");
    ASSERT_TRUE(cell.velnor->WaitForLine("KVT-Server: ERROR Could not parse system command 'KVTSTART", limit))
        << cell.Log();
    passive->Send("SYSTEM Shutdown 99");
    const int before = passive->client.Count("STATUS ");
    ASSERT_TRUE(passive->WaitCount("STATUS ", before + 20)) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("Shutdown command"), 0) << cell.Log();

    // The active client ends the application in order: the counters are written.
    op->Send("SYSTEM Shutdown 99");
    EXPECT_EQ(cell.velnor->WaitForExit(limit), 0) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("KVT-Server: Shutdown command, code 99"), 1) << cell.Log();
    EXPECT_EQ(cell.velnor->Count("Velnor: Exiting..."), 1) << cell.Log();
    EXPECT_EQ(ProgramStartsOnDisk(cell), 42) << cell.root.Read("variableStorage.xml");
    EXPECT_EQ(cell.StopBus(), 0);
}

TEST(SystemFrames, AProgramBuiltWithProgRunsOnTheJointsBadStatementsAreRefusedAndFilesAreDeletedOnlyInThePrograms)
{
    Cell cell(Bus::SecondGeneration);
    cell.root.Write("Data/Programs/Cell/Old.xml", ProgramText(Joint(1, 10, 10, 10)));
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    auto passive = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD ProgramReplayMode 0");

    // Statements that do not scan or do not exist are refused with the client's numbers and
    // added to nothing; a passive client adds nothing either.
    struct Statement {
        int nr;
        std::string text;
        std::string reply;  // after the counter and the number
    };
    const std::vector<Statement> statements = {
        {1, "JOINT 100 50 20 0 0 0 EXT 0 0 0 VEL 100", ""},
        {2, "JOINT 400 400 250 0 0 0 VEL 100", " incomplete_argument"},
        {3, "DOUT 3", " incomplete_argument"},
        {4, "TELEPORT 1 2 3", " unknown_command"},
        {5, "JOINT 400 nan 250 0 0 0 EXT 0 0 0 VEL 100", " invalid_argument"},
        {6, "DOUT 3 TRUE", ""},
        {7, "WAIT ten", " incomplete_argument"},
        {8, "RELATIVEJOINT 50 0 30 0 0 0 EXT 0 0 0 VEL 100", ""},
    };
    passive->Send("PROG 9 JOINT 450 450 250 0 0 0 EXT 0 0 0 VEL 100");
    int counter = 0;
    for (const Statement& s : statements) {
        const std::string prefix = s.reply.empty() ? "PROGACK " : "PROGERROR ";
        const std::string reply = Ask(*op, "PROG " + std::to_string(s.nr) + " " + s.text, prefix);
        int nr = -1;
        char rest[64] = "";
        ASSERT_GE(std::sscanf(reply.c_str(), "%*s %d %d%63[^\n]", &counter, &nr, rest), 2) << reply;
        EXPECT_EQ(nr, s.nr) << reply;
        EXPECT_EQ(std::string(rest), s.reply) << s.text;
    }
    EXPECT_EQ(passive->client.Count("PROG"), 0);
    EXPECT_EQ(Ask(*op, "CMD GetProgramInfo", "INFO ProgramInfo ").rfind("INFO ProgramInfo new.xml 3 ", 0), 0u);

    // Run: the first target, the output, the relative step; nothing of the refused ones.
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitCount("EXECEND ", 1)) << cell.Log();
    ASSERT_TRUE(HoldsAt(*op, 150, 50, 50)) << cell.Log();
    EXPECT_EQ(op->Last().dout, 1ull << 3) << "DOut3";
    EXPECT_EQ(op->client.Count("EXECERROR "), 0) << cell.Log();
    for (const std::string& p : op->client.Payloads("STATUS ")) {
        Status s;
        ASSERT_TRUE(ParseStatus(p, &s));
        EXPECT_LE(s.setpoint[0], 150.05f) << p;
        EXPECT_LE(s.setpoint[2], 50.05f) << p;
    }

    // Program files: deleted below the programs, never outside them.
    ASSERT_TRUE(cell.root.Exists("Data/Programs/Cell/Old.xml"));
    op->Send("CMD DeleteProgramFromFileSystem Cell/Old.xml");
    ASSERT_TRUE(op->WaitCount("MESSAGE Deleted file Cell/Old.xml", 1)) << cell.Log();
    EXPECT_FALSE(cell.root.Exists("Data/Programs/Cell/Old.xml"));
    const std::string frontend = cell.root.Read("ZELFrontend.xml");
    for (const char* outside : {"../../ZELFrontend.xml", "/etc/hostname", "Cell/Old.xml"}) {
        op->Send(std::string("CMD DeleteProgramFromFileSystem ") + outside);
        ASSERT_TRUE(op->WaitCount(std::string("MESSAGE Error: Could not delete file ") + outside, 1)) << cell.Log();
    }
    EXPECT_EQ(cell.root.Read("ZELFrontend.xml"), frontend);
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

TEST(SystemFrames, InCanBridgeModeRawFramesReachTheModulesTheirRepliesReachTheClientsAndTheModeEndsWithItsClient)
{
    Cell cell(Bus::SecondGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    auto watcher = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();

    // Outside the mode, and with an identifier beyond 11 bits in it: refused, with the reason logged.
    op->Send("CANBridge Msg ID 16 Len 8 Data 20 0 0 0 39 16 5 0");
    ASSERT_TRUE(cell.velnor->WaitForLine("Request to send CAN message: switch to CANBridge mode first!", limit))
        << cell.Log();
    // In the mode the main loop only says so: no status telegrams, the motors off.
    op->Send("CANBridge SwitchOn");
    ASSERT_TRUE(watcher->WaitCount("MESSAGE CAN Bridge Mode", 1)) << cell.Log();
    op->Send("CANBridge Msg ID 4096 Len 8 Data 20 0 0 0 39 16 5 0");
    ASSERT_TRUE(cell.velnor->WaitForLine("KVT-Server: CANBridge message refused", limit)) << cell.Log();

    // The frames on the bus reach every client: the first joint module's temperature (raw 160).
    ASSERT_TRUE(watcher->WaitCount("CANBridge Msg ID 19 Len 8 Data 18 0 0 0 0 0 0 160 ", 1)) << cell.Log();
    // A raw position frame to the first joint module (10000 increments, 100 mm): its reply carries it.
    op->Send("CANBridge Msg ID 16 Len 8 Data 20 0 0 0 39 16 5 0");
    ASSERT_TRUE(op->client.WaitFor(
        [](const KvtClient& k) {
            for (const std::string& p : k.Payloads("CANBridge Msg ID 17 Len 8 Data "))
                if (p.find(" 0 0 39 16 ") != std::string::npos)
                    return true;
            return false;
        },
        limit))
        << cell.Log();

    // The client that switched it on leaves: the mode ends, the status telegrams come again and
    // show the motors that the mode switched off.
    const int statuses = watcher->client.Count("STATUS ");
    op->client.Close();
    ASSERT_TRUE(cell.velnor->WaitForLine("KVT-Server: Switch off CANBridge", limit)) << cell.Log();
    ASSERT_TRUE(watcher->WaitCount("STATUS ", statuses + 1)) << cell.Log();
    EXPECT_FALSE(Enabled(watcher->Last())) << cell.Log();
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

const tinyxml2::XMLElement* Element(const tinyxml2::XMLDocument& doc, std::initializer_list<const char*> path)
{
    const tinyxml2::XMLNode* node = &doc;
    for (const char* name : path)
        node = node != nullptr ? node->FirstChildElement(name) : nullptr;
    return node != nullptr ? node->ToElement() : nullptr;
}

TEST(SystemFrames, ConfigChangesOfTheJointLimitsAndTheModbusServerTakeEffectAndAreWrittenBackBadOnesChangeNothing)
{
    Cell cell(Bus::SecondGeneration);
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    auto passive = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD ProgramReplayMode 0");
    const std::string robotFile = cell.root.Read("Data/Robots/Gantry/Gantry.xml");
    EXPECT_EQ(Ask(*passive, "CONFIG GetKinematicLimits", "CONFIG KinematicLimits"),
              "CONFIG KinematicLimits 0 500 0 500 0 300");

    // Bad limits and a passive client's change: the limits and the robot file stay.
    op->Send("CONFIG SetKinematicLimits 0 200 0 nan 0 300");
    ASSERT_TRUE(cell.velnor->WaitForLine(
        "KVT-Server: CONFIG SetKinematicLimits refused, a value is not a finite number", limit))
        << cell.Log();
    passive->Send("CONFIG SetKinematicLimits 0 100 0 100 0 100");
    EXPECT_EQ(Ask(*op, "CONFIG GetKinematicLimits", "CONFIG KinematicLimits"),
              "CONFIG KinematicLimits 0 500 0 500 0 300");
    EXPECT_EQ(cell.root.Read("Data/Robots/Gantry/Gantry.xml"), robotFile);

    // Joint 1 narrowed to 200: the robot file has it at once, and a move beyond it is refused.
    op->Send("CONFIG SetKinematicLimits 0 200 0 500 0 300");
    EXPECT_TRUE(op->client.WaitFor(
        [&](const KvtClient&) {
            return Ask(*op, "CONFIG GetKinematicLimits", "CONFIG KinematicLimits") ==
                   "CONFIG KinematicLimits 0 200 0 500 0 300";
        },
        limit));
    tinyxml2::XMLDocument robot;
    ASSERT_EQ(robot.Parse(cell.root.Read("Data/Robots/Gantry/Gantry.xml").c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* minMax = Element(robot, {"Robot", "SoftwareMinMax"});
    ASSERT_NE(minMax, nullptr) << cell.root.Read("Data/Robots/Gantry/Gantry.xml");
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A1Max"), 200.0f);
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A2Max"), 500.0f);
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A3Max"), 300.0f);
    ASSERT_TRUE(op->Upload("Programs/Cell/Wide.xml", ProgramText(Joint(1, 300, 50, 50))));
    op->Send("CMD LoadProgram Cell/Wide.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitCount("EXECERROR ", 1)) << cell.Log();
    EXPECT_EQ(op->client.Payloads("EXECERROR ").front(), "EXECERROR 0 0 PathGen Error in command 0: Joint Max");
    // The limit is found on the way: the robot holds at it at most.
    Status held;
    ASSERT_TRUE(WaitHeld(*op, &held, 3, true)) << cell.Log();
    EXPECT_LE(held.setpoint[0], 200.05f);
    EXPECT_LE(held.current[0], 200.5f);

    // A tool file that is not there, or not below the tools: refused, the tool stays.
    for (const char* tool : {"Missing.xml", "../../ZELFrontend.xml"}) {
        EXPECT_EQ(Ask(*op, std::string("CONFIG SetTool ") + tool, "CONFIGERROR"), "CONFIGERROR Tool invalid_file");
        EXPECT_EQ(Ask(*op, "CONFIG GetTool", "CONFIG Tool"), "CONFIG Tool NoTool.xml");
    }

    // The Modbus server: bad requests change nothing, then it is switched on with the client's
    // port and maximum and serves a PLC.
    const int port = 1502;
    op->Send("CONFIG SetModbus true " + std::to_string(port));
    ASSERT_TRUE(cell.velnor->WaitForLine("KVT-Server: Error: Incomplete or invalid SetModbus message", limit))
        << cell.Log();
    op->Send("CONFIG SetModbus true 70000 3");
    ASSERT_TRUE(cell.velnor->WaitForLine("KVT-Server: CONFIG SetModbus refused, port 70000", limit)) << cell.Log();
    passive->Send("CONFIG SetModbus true " + std::to_string(port) + " 3");
    EXPECT_EQ(Ask(*op, "CONFIG GetModbus", "CONFIG Modbus"), "CONFIG Modbus False 502 5");
    op->Send("CONFIG SetModbus TRUE " + std::to_string(port) + " 3");
    ASSERT_TRUE(cell.velnor->WaitForLine("Modbus: listening on 127.0.0.1 port ", limit)) << cell.Log();
    EXPECT_EQ(Ask(*passive, "CONFIG GetModbus", "CONFIG Modbus"), "CONFIG Modbus True " + std::to_string(port) + " 3");
    EXPECT_EQ(cell.velnor->Count("Modbus: Starting server at interface 127.0.0.1 and port 0, max 3 clients"), 1)
        << cell.Log();
    {
        ModbusKit::Client plc(ModbusPort(*cell.velnor));
        ASSERT_TRUE(plc.Connected());
        EXPECT_EQ(plc.Registers(4, 0, 3), (std::vector<uint16_t>{617, 13, 14}));
    }

    // On SIGTERM the project file has the server, its comment kept; the robot file the limits.
    ASSERT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
    const std::string project = cell.root.Read("Data/Projects/Cell.prj");
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(project.c_str()), tinyxml2::XML_SUCCESS) << project;
    const tinyxml2::XMLElement* modbus = Element(doc, {"ProjectFile", "Environment", "ModbusServer"});
    ASSERT_NE(modbus, nullptr) << project;
    EXPECT_TRUE(modbus->BoolAttribute("Active")) << project;
    EXPECT_EQ(modbus->IntAttribute("Port"), port) << project;
    EXPECT_EQ(modbus->IntAttribute("MaxConnections"), 3) << project;
    EXPECT_NE(project.find("<!-- the system-test cell -->"), std::string::npos);
    const tinyxml2::XMLElement* robotEntry = Element(doc, {"ProjectFile", "Robot"});
    ASSERT_NE(robotEntry, nullptr);
    EXPECT_STREQ(robotEntry->Attribute("Tool"), "NoTool.xml");
    ASSERT_EQ(robot.Parse(cell.root.Read("Data/Robots/Gantry/Gantry.xml").c_str()), tinyxml2::XML_SUCCESS);
    minMax = Element(robot, {"Robot", "SoftwareMinMax"});
    ASSERT_NE(minMax, nullptr);
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A1Max"), 200.0f);
    EXPECT_EQ(cell.StopBus(), 0);
}

// A smart-camera sensor on loopback that pushes one frame every 200 ms to the camera connected
// last, as the real one does while it sees its object; a camera that reconnects is taken at once.
class PushingSensor {
public:
    explicit PushingSensor(std::string frame) : frame_(std::move(frame))
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("pushing sensor cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~PushingSensor()
    {
        stop_.store(true);
        thread_.join();
        if (connection_ >= 0)
            ::close(connection_);
        ::close(listen_);
    }
    PushingSensor(const PushingSensor&) = delete;
    PushingSensor& operator=(const PushingSensor&) = delete;
    int Port() const { return port_; }
    int Sent() const { return sent_.load(); }

private:
    void Run()
    {
        while (!stop_.load()) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 200) == 1) {
                const int taken = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (taken >= 0) {
                    if (connection_ >= 0)
                        ::close(connection_);
                    connection_ = taken;
                }
            }
            if (connection_ >= 0 &&
                ::send(connection_, frame_.data(), frame_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame_.size()))
                sent_.fetch_add(1);
        }
    }

    const std::string frame_;
    int listen_ = -1;
    int connection_ = -1;  // the thread's alone while it runs
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// A pushing smart camera looking straight down, 0.5 mm a pixel, placed so that pixel (400, 280)
// lies where the gantry's joints stand at (150, 100, 50).
std::string SmartCamera(const char* name, int port)
{
    return std::string("<HwCamera Type=\"IFMO2D\" Name=\"") + name + "\" Active=\"True\" IP=\"127.0.0.1\" Port=\"" +
           std::to_string(port) +
           "\" ScaleX=\"0.5\" ScaleY=\"0.5\" OriginX=\"-85\" OriginY=\"-130\" OriginZ=\"330\" LookX=\"0\" LookY=\"0\" "
           "LookZ=\"-1\" UpX=\"1\" UpY=\"0\" UpZ=\"0\" ZDistance=\"250\"/>";
}

std::string PickFrom(const char* camera)
{
    return ProgramText(Store(1, "position", "Target") + Store(2, "number", "Class", "0") +
                       "<Camera Nr=\"3\" CameraName=\"" + camera +
                       "\" CameraType=\"IFMO2D\" VarTargetPos=\"Target\" VarModelClass=\"Class\"/>\n" +
                       JointToVariable(4, "Target"));
}

TEST(SystemFrames, AProgramMovesTheJointsToASmartCamerasTargetAndACameraThatDoesNotAnswerStopsItWithTheRobotHolding)
{
    // The sensor sees model 3 at pixel (400, 280); the other one takes the connection and says nothing.
    PushingSensor belt(SmartCameraKit::Frame(SmartCameraKit::Pass(0.9, 1, 3, 400, 280, 0, 0.1)));
    SmartCameraKit::FakeSensor mute;
    Cell cell(Bus::SecondGeneration, Project("", "<Cameras>" + SmartCamera("Belt", belt.Port()) +
                                                     SmartCamera("Mute", mute.Port()) + "</Cameras>\n"));
    ASSERT_TRUE(cell.Start()) << cell.Log();
    auto op = cell.Connect();
    ASSERT_TRUE(cell.Enable(*op)) << cell.Log();
    op->Send("CMD ProgramReplayMode 0");
    ASSERT_TRUE(mute.Accept(limit)) << cell.Log();

    // The clients see the camera's result in robot coordinates.
    ASSERT_TRUE(op->client.WaitFor(
        [](const KvtClient& k) {
            for (const std::string& p : k.Payloads("CAMINFO CameraResult IFMO2D Belt "))
                if (p.find(" -45 -150 80 0 0 0 3") != std::string::npos)
                    return true;
            return false;
        },
        limit))
        << cell.Log();
    EXPECT_GT(belt.Sent(), 0);

    ASSERT_TRUE(op->Upload("Programs/Cell/Pick.xml", PickFrom("BELT")));
    op->Send("CMD LoadProgram Cell/Pick.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitCount("EXECEND ", 1)) << cell.Log();
    ASSERT_TRUE(HoldsAt(*op, 150, 100, 50)) << cell.Log();
    EXPECT_EQ(op->client.Count("EXECERROR "), 0) << cell.Log();
    EXPECT_TRUE(Answers(*op, "VAR GetNrVariable class", "VAR", "VARINFO ValueNrVariable class 3"));

    // Connected, but no frame: no target, the program stops at the camera statement and the
    // robot stays where the first camera sent it.
    ASSERT_TRUE(op->Upload("Programs/Cell/PickMute.xml", PickFrom("Mute")));
    op->Send("CMD LoadProgram Cell/PickMute.xml");
    op->Send("CMD StartProgram");
    ASSERT_TRUE(op->WaitCount("EXECERROR ", 1)) << cell.Log();
    EXPECT_EQ(op->client.Payloads("EXECERROR ").front(),
              "EXECERROR 2 0 IPO ERROR: CommandCamera: Camera Mute has no valid target");
    ASSERT_TRUE(HoldsAt(*op, 150, 100, 50)) << cell.Log();
    EXPECT_TRUE(Answers(*op, "VAR GetNrVariable class", "VAR", "VARINFO ValueNrVariable class 0"));
    EXPECT_EQ(cell.StopController(SIGTERM), 0) << cell.Log();
}

} // namespace
