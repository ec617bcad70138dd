// "VAR", "SYSTEM", "CANBridge" and "PROG" requests from a loopback client, one table row per
// request form: the replies the client gets (in order), the telegrams the change of a variable
// sends, the log line, the operator command the main loop then executes, and what the controller
// holds afterwards; active and passive clients.
#include "foundation/ProcessHealth.h"
#include "tests/interfaces/TextServerKit.h"

#include <algorithm>
#include <cmath>

#include "programs/MemoryPosition.h"

namespace {

using namespace TextServerKit;

// The trailing defaults let a row end early, but what a row leaves out differs in effect: without
// holds the state is not looked at, while without codes the row still demands that no operator
// code was executed.
struct RequestCase {
    const char* name;
    // A passive sender connects second, behind an active client that stays connected, so its row
    // shows what the server does for a client that is not in control.
    bool passive;
    // The 5 is the frame's own number and comes back in the answers, as in "CMDACK 5" or "PROGACK
    // 5 7", where the 7 is the number written after PROG.
    std::string request;  // after "KVTSTART 5 "
    // Compared as a whole and in order, so an empty list demands that the request got no reply at
    // all.
    std::vector<std::string> replies;
    std::string logLine;    // logged exactly; empty: nothing asked
    // The sentinel request runs while the log is captured, so this text must not occur in the line
    // the sentinel itself logs, or the row fails whatever its own request does.
    std::string noLogPart;  // no logged text contains it; empty: nothing asked
    std::vector<int> codes = {};
    // These are waited for one by one and taken out of the replies, since their place relative to
    // the acknowledgement is not fixed. A row therefore says nothing about which of the two comes
    // first.
    std::vector<std::string> changes = {};  // variable telegrams the change sends (from the hook)
    std::function<bool(RobotMaster&)> holds = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in a failure instead
// of the struct's raw bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

// The reply to this request marks the end of those to the row's: a connection answers in order.
const char* const sentinel = "VAR GetSystemVariable 4321";
// No row may ask for the same number: the wait for this text would then end on the row's own
// reply, and the filter would drop that reply from the comparison.
const char* const sentinelReply = "VARINFO ValueSystemVariable 4321 Value -1";

// Tells telegrams the server sends on its own from replies. They arrive at times no row can
// foresee, so a new kind of them needs its prefix here, or rows will fail depending on timing. In
// turn, a reply that begins with one of these prefixes can never be expected by a row, as it is
// dropped.
bool Unasked(const std::string& p)
{
    for (const char* prefix : {"STATUS ", "RUNSTATE ", "GRIPPERSTATE ", "GSIG ", "OPINFO ", "MESSAGE ", "CMD Active "}) {
        // Searching backwards from position 0 can match only at the start, so "INFO BoardTemp" is
        // not taken for "OPINFO ", and the closing space in "CMD Active " belongs to the match.
        if (p.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

class Requests : public TextServer, public ::testing::WithParamInterface<RequestCase> {
protected:
    // GoogleTest builds a new fixture for each row, so a row that sets "parts" to 7.5 leaves 2.5
    // for the next. The base class has already started the server here; the hook is taken off so
    // that making the variables announces nothing.
    Requests()
    {
        // The variables every row may meet, made before any client could hear of them.
        rm.ProgramVariables().SetVariableChangedHook({});
        // 2.5 has an exact binary form, which lets rows compare it with ==.
        rm.ProgramVariables().SetVariableSingle("parts", 2.5, true);
        // Has no end in decimal, so its reply shows the rounding to six digits, 0.333333.
        rm.ProgramVariables().SetVariableSingle("third", 1.0 / 3.0, true);
        // Needs seven digits, one more than the reply's format keeps, and so comes out as 1e+06.
        rm.ProgramVariables().SetVariableSingle("big", 1e6, true);
        // Nine different values, so joints that are swapped or shifted show up in the reply; the
        // pose part stays at zero.
        rm.ProgramVariables().SetVariablePosJoint("home", 1, 2, 3, 4, 5, 6, 7, 8, 9, true);
        // Must be back before a row's request is sent: the telegrams listed under changes come
        // from this hook, and the test waits for them.
        rm.ProgramVariables().SetVariableChangedHook(&ComServerManager::VariableChangedCallback);
    }
};

double Number(RobotMaster& rm, const char* name) { return rm.ProgramVariables().GetVariable(name).value; }

// Compares as many joints as the caller lists, so the list must not be longer than the stored
// setpoints; the rows pass all nine.
bool JointsAre(RobotMaster& rm, const char* name, const std::vector<float>& joints)
{
    const Programs::MemoryPosition v = rm.ProgramVariables().GetVariable(name);
    return std::equal(joints.begin(), joints.end(), v.state.jointSetpoints);
}

// The interpreter reports name, count and index together through pointers; only the count is of
// use here.
int Statements(RobotMaster& rm)
{
    std::string name = "n/a";
    int count = 0;
    int index = 0;
    rm.MotionInterpreter().GetProgramInformation(&name, &count, &index);
    return count;
}

// Spells a whole number the way a float is printed with six decimals: a first value of 20 gives
// "20.000000 21.000000 " and so on, one per module. The space after the last value is part of the
// expected telegram.
std::string Temperatures(const char* head, int first)
{
    std::string text = head;
    for (int i = 0; i < DataTypes::RobotState::moduleCount; ++i) {
        text += std::to_string(first + i) + ".000000 ";
    }
    return text;
}

// Sends the row's request with the sentinel right behind it, so that even "no reply" can be
// checked without a fixed waiting time: once the sentinel is answered, whatever the request was
// going to be answered has arrived. The fixture's runner executes posted requests meanwhile, so no
// main-loop pass is needed up to that point.
TEST_P(Requests, RepliesLogLinesCommandsAndState)
{
    const RequestCase& c = GetParam();
    KvtClient* sender = nullptr;
    // An ASSERT inside ConnectSender only leaves that function. Without this wrapper the test
    // would go on after a failed connection, with sender possibly still null.
    ASSERT_NO_FATAL_FAILURE(ConnectSender(c.passive, sender));
    // Telegrams up to here belong to the connection's greeting and first status, and are skipped
    // when the replies are collected.
    const std::size_t before = sender->Telegrams().size();
    // Connecting may have logged lines and executed codes of its own, which must not count for or
    // against the row.
    log.Clear();
    target.codes.clear();
    // The state the main loop hands over, with temperatures of both lists told apart.
    DataTypes::RobotState state = rm.GetRobotState();
    for (int i = 0; i < DataTypes::RobotState::moduleCount; ++i) {
        state.boardTemperatures[i] = static_cast<float>(20 + i);
        state.motorTemperatures[i] = static_cast<float>(40 + i);
    }
    // Handed over before the request goes out, and no pass runs until the sentinel is answered, so
    // the temperature rows read these values.
    manager.CallSetCurrentPos(state);

    sender->SendRaw("KVTSTART 5 " + c.request + " KVTEND");
    sender->SendFrame(6, sentinel);
    ASSERT_TRUE(sender->WaitFor([](const KvtClient& k) { return k.Count(sentinelReply) == 1; }));
    for (const std::string& change : c.changes) {
        EXPECT_TRUE(sender->WaitFor([&](const KvtClient& k) { return k.Count(change) == 1; })) << change;
    }
    // Operator codes are executed by the main loop, not on receipt, so the passes must come before
    // target.codes is compared.
    Passes(2);
    std::vector<std::string> replies;
    const auto all = sender->Telegrams();
    for (std::size_t i = before; i < all.size(); ++i) {
        const std::string& p = all[i].payload;
        // For the row SetNumber this drops status telegrams, the sentinel's reply and "VARINFO
        // ValueNrVariable parts 7.5", leaving just "CMDACK 5".
        if (!Unasked(p) && p != sentinelReply && std::find(c.changes.begin(), c.changes.end(), p) == c.changes.end()) {
            replies.push_back(p);
        }
    }
    EXPECT_EQ(replies, c.replies);
    ExpectLog(c.logLine, c.noLogPart);
    EXPECT_EQ(target.codes, c.codes);
    if (c.holds) {
        EXPECT_TRUE(c.holds(rm));
    }
}

// Reading is open to passive clients, while setting is ignored for them without reply or log line.
// Names are folded to lower case, so PARTS is answered as parts; a missing name leaves two spaces
// in the error. Refused settings also check that the old value survived. SetPose replaces the pose
// and the last three joints, 7 8 9 by -1 -2 -3, and keeps joints 1 to 6.
INSTANTIATE_TEST_SUITE_P(
    Var, Requests,
    ::testing::Values(
        RequestCase{"NumberByNameInCapitalsPassive", true, "VAR GetNrVariable PARTS",
                    {"VARINFO ValueNrVariable parts 2.5"}, "", ""},
        RequestCase{"NumberInSixDigits", false, "VAR GetNrVariable third", {"VARINFO ValueNrVariable third 0.333333"},
                    "", ""},
        RequestCase{"NumberInExponentForm", false, "VAR GetNrVariable big", {"VARINFO ValueNrVariable big 1e+06"}, "",
                    ""},
        RequestCase{"NumberNotKnown", false, "VAR GetNrVariable Nothing",
                    {"VARERROR ValueNrVariable nothing variable_not_known"}, "", ""},
        RequestCase{"NumberWithoutName", false, "VAR GetNrVariable",
                    {"VARERROR ValueNrVariable  variable_not_known"}, "", ""},
        RequestCase{"Position", true, "VAR GetPosVariable Home",
                    {"VARINFO ValuePosVariable home 0 0 0 0 0 0 1 2 3 4 5 6 7 8 9"}, "", ""},
        RequestCase{"PositionOfANumber", false, "VAR GetPosVariable parts",
                    {"VARINFO ValuePosVariable parts 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"}, "", ""},
        RequestCase{"PositionNotKnown", false, "VAR GetPosVariable nothing",
                    {"VARERROR ValuePosVariable nothing variable_not_known"}, "", ""},
        RequestCase{"SystemVariableWithoutNumber", true, "VAR GetSystemVariable",
                    {"VARERROR ValueSystemVariable -1 variable_not_known"},
                    "KVT-Server: GetSystemVariable -1: ERROR, variable not found", ""},
        RequestCase{"SystemVariableThatNamesNoCounter", false, "VAR GetSystemVariable 7",
                    {"VARINFO ValueSystemVariable 7 Value -1"}, "KVT-Server: GetSystemVariable 7 value -1", ""},
        RequestCase{"PersistentNumber", false, "VAR GetPersistentNrVariable x", {},
                    "KVT-Server: GetPersistentNrVariable - not implemented yet!", ""},
        RequestCase{"SetNumber", false, "VAR SetVariableSingle Parts 7.5", {"CMDACK 5"}, "", "", {},
                    {"VARINFO ValueNrVariable parts 7.5"}, [](RobotMaster& rm) { return Number(rm, "parts") == 7.5; }},
        RequestCase{"SetNumberNotKnownCreatesNothing", false, "VAR SetVariableSingle missing 1",
                    {"CMDERROR 5 variable_not_known"}, "", "", {}, {},
                    [](RobotMaster& rm) { return !rm.ProgramVariables().HasVariable("missing"); }},
        RequestCase{"SetNumberWithoutValue", false, "VAR SetVariableSingle parts",
                    {"CMDERROR 5 wrong_nr_of_arguments_in_cmd"}, "", "", {}, {},
                    [](RobotMaster& rm) { return Number(rm, "parts") == 2.5; }},
        RequestCase{"SetNumberNotANumber", false, "VAR SetVariableSingle parts nan", {"CMDERROR 5 value_not_finite"},
                    "KVT-Server: SetVariableSingle parts refused, a value is not a finite number", "", {}, {},
                    [](RobotMaster& rm) { return Number(rm, "parts") == 2.5; }},
        RequestCase{"SetNumberPassiveIsIgnored", true, "VAR SetVariableSingle parts 9", {}, "", "VAR", {}, {},
                    [](RobotMaster& rm) { return Number(rm, "parts") == 2.5; }},
        RequestCase{"SetJoints", false, "VAR SetVariablePosJoint home 9 8 7 6 5 4 3 2 1", {"CMDACK 5"}, "", "", {},
                    {"VARINFO ValuePosVariable home 0 0 0 0 0 0 9 8 7 6 5 4 3 2 1"},
                    [](RobotMaster& rm) { return JointsAre(rm, "home", {9, 8, 7, 6, 5, 4, 3, 2, 1}); }},
        RequestCase{"SetJointsEightValues", false, "VAR SetVariablePosJoint home 9 8 7 6 5 4 3 2",
                    {"CMDERROR 5 wrong_nr_of_arguments_in_cmd"}, "", "", {}, {},
                    [](RobotMaster& rm) { return JointsAre(rm, "home", {1, 2, 3, 4, 5, 6, 7, 8, 9}); }},
        RequestCase{"SetPose", false, "VAR SetVariablePosCart home 10 20 30 0 0 90 -1 -2 -3", {"CMDACK 5"}, "", "",
                    {}, {"VARINFO ValuePosVariable home 10 20 30 0 0 90 1 2 3 4 5 6 -1 -2 -3"}},
        RequestCase{"SetPoseInfinite", false, "VAR SetVariablePosCart home 10 20 inf 0 0 90 0 0 0",
                    {"CMDERROR 5 value_not_finite"}, "", "", {}, {},
                    [](RobotMaster& rm) { return rm.ProgramVariables().GetVariable("home").state.pose(2, 3) == 0.0f; }},
        RequestCase{"UnknownWordActive", false, "VAR GetEverything", {}, "KVT-Server: ERROR Could not parse VAR command!",
                    ""},
        RequestCase{"UnknownWordPassive", true, "VAR GetEverything", {}, "", "Could not parse"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The codes are those CodeRecorder notes: 99, 100 and 101 for the shutdown kinds, 10 for a reset.
// Restarting the modules expects {10, 101}, so the reset has to come first. A shutdown without a
// code is logged as code 0 and executes nothing.
INSTANTIATE_TEST_SUITE_P(
    System, Requests,
    ::testing::Values(
        RequestCase{"BoardTemperaturesPassive", true, "SYSTEM GetBoardTemp", {Temperatures("INFO BoardTemp ", 20)}, "",
                    ""},
        RequestCase{"MotorTemperatures", false, "SYSTEM GetMotorTemp", {Temperatures("INFO MotorTemp ", 40)},
                    "KVT-Server: GetMotorTemp - not implemented!", ""},
        RequestCase{"ShutdownTheSystem", false, "SYSTEM Shutdown 100", {}, "KVT-Server: Shutdown command, code 100", "",
                    {100}},
        RequestCase{"ShutdownTheApplication", false, "SYSTEM Shutdown 99", {}, "KVT-Server: Shutdown command, code 99",
                    "", {99}},
        RequestCase{"RestartTheModules", false, "SYSTEM Shutdown 101", {}, "", "", {10, 101}},
        RequestCase{"ShutdownWithoutCode", false, "SYSTEM Shutdown", {}, "KVT-Server: Shutdown command, code 0", "", {}},
        RequestCase{"ShutdownPassive", true, "SYSTEM Shutdown 100", {}, "", "Shutdown", {}},
        RequestCase{"UnknownWordActive", false, "SYSTEM Reboot", {},
                    "KVT-Server: ERROR Could not parse system command 'KVTSTART 5 SYSTEM Reboot KVTEND'", ""},
        RequestCase{"UnknownWordPassive", true, "SYSTEM Reboot", {}, "", "Could not parse"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// None of these requests gets a reply, so the log or the operation mode is the only evidence. The
// mode is process-wide rather than part of the controller, which is why the check ignores its
// argument; the fixture sets it to normal before and after each row.
INSTANTIATE_TEST_SUITE_P(
    CanBridge, Requests,
    ::testing::Values(
        RequestCase{"MessageOutsideBridgeMode", false, "CANBridge Msg ID 291 Len 2 Data 1 2", {},
                    "Request to send CAN message: switch to CANBridge mode first!", ""},
        RequestCase{"SwitchOnPassiveIsIgnored", true, "CANBridge SwitchOn", {}, "", "CANBridge", {}, {},
                    [](RobotMaster&) { return ProcessHealth::instance().get_opMode() == opModeNormal; }},
        RequestCase{"SwitchOffOutsideBridgeMode", false, "CANBridge SwitchOff", {},
                    "KVT-Server: CANBridge is not switched on, operation mode 0 stays", ""},
        RequestCase{"UnknownWordActive", false, "CANBridge Blink", {},
                    "KVT-Server: ERROR Could not parse CANBridge command: 'KVTSTART 5 CANBridge Blink KVTEND'", ""}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// Each row starts with an empty program, so 1 means the request added its statement and 0 that it
// was refused or ignored.
bool Holds(RobotMaster& rm, int statements) { return Statements(rm) == statements; }

// Too few arguments give incomplete_argument; a complete request with an unusable value, such as
// nan or channel 64, gives invalid_argument. LINEAR takes its speed as a percentage of 150 mm/s
// despite the word VELMMS: 50 becomes 0.5 * 150 = 75.0 mm/s in the log. For channel 64 the row
// also demands that the line reporting success, "DOUT 64 to", is absent.
INSTANTIATE_TEST_SUITE_P(
    Prog, Requests,
    ::testing::Values(
        RequestCase{"Joint", false, "PROG 7 JOINT 1 2 3 4 5 6 EXT 7 8 9 VEL 50", {"PROGACK 5 7"},
                    "KVT-Server: JOINT 1.0 2.0 3.0 4.0 5.0 6.0 ext: 7.0 8.0 9.0 vel: 50.0", "", {}, {},
                    [](RobotMaster& rm) { return Holds(rm, 1); }},
        RequestCase{"JointWithoutExternalAxes", false, "PROG 7 JOINT 1 2 3 4 5 6", {"PROGERROR 5 7 incomplete_argument"},
                    "KVT-Server: ERROR, could not define joint command! (invalid number of arguments)", "", {}, {},
                    [](RobotMaster& rm) { return Holds(rm, 0); }},
        RequestCase{"JointNotANumber", false, "PROG 7 JOINT 1 2 nan 4 5 6 EXT 7 8 9 VEL 50",
                    {"PROGERROR 5 7 invalid_argument"}, "", "", {}, {}, [](RobotMaster& rm) { return Holds(rm, 0); }},
        RequestCase{"RelativeJoint", false, "PROG 8 RELATIVEJOINT 1 0 0 0 0 0 EXT 0 0 0 VEL 20", {"PROGACK 5 8"},
                    "KVT-Server: RELATIVEJOINT 1.0 0.0 0.0 0.0 0.0 0.0 ext: 0.0 0.0 0.0 vel: 20.0", "", {}, {},
                    [](RobotMaster& rm) { return Holds(rm, 1); }},
        RequestCase{"LinearInPercentOf150", false, "PROG 9 LINEAR 100 200 300 0 0 0 EXT 0 0 0 VELMMS 50",
                    {"PROGACK 5 9"},
                    "IPO:     Added Command Linear: 100.0 200.0 300.0 --  0.0 0.0 0.0  with 75.0 mm/s", ""},
        RequestCase{"RelativeLinear", false, "PROG 10 RELATIVELINEAR 1 2 3 10", {"PROGACK 5 10"},
                    "KVT-Server: RELATIVELINEAR 1.0 2.0 3.0 vel: 10.0", ""},
        RequestCase{"RelativeToolIncomplete", false, "PROG 11 RELATIVETOOL 1 2 3", {"PROGERROR 5 11 incomplete_argument"},
                    "KVT-Server: ERROR, could not define relative tool command! (invalid number of arguments)", ""},
        RequestCase{"Gripper", false, "PROG 12 GRIPPER 1 2 3", {"PROGACK 5 12"}, "KVT-Server: GRIPPER 1.0 2.0 3.0", "",
                    {}, {}, [](RobotMaster& rm) { return Holds(rm, 1); }},
        RequestCase{"Wait", false, "PROG 13 WAIT 250", {"PROGACK 5 13"}, "KVT-Server: WAIT 250", ""},
        RequestCase{"OutputInAnyLetterCase", false, "PROG 14 DOUT 3 TRUE", {"PROGACK 5 14"}, "KVT-Server: DOUT 3 to 1",
                    ""},
        RequestCase{"OutputWithoutOnWord", false, "PROG 14 DOUT 3", {"PROGERROR 5 14 incomplete_argument"},
                    "KVT-Server: ERROR, could not define dout command! (invalid number of arguments)", "", {}, {},
                    [](RobotMaster& rm) { return Holds(rm, 0); }},
        RequestCase{"OutputThatDoesNotExist", false, "PROG 14 DOUT 64 true", {"PROGERROR 5 14 invalid_argument"},
                    "IPO:     CommandDIO refused, channel 64 is outside the digital outputs", "DOUT 64 to", {}, {},
                    [](RobotMaster& rm) { return Holds(rm, 0); }},
        RequestCase{"UnknownCommand", false, "PROG 15 CIRCLE 1 2 3", {"PROGERROR 5 15 unknown_command"}, "", ""},
        RequestCase{"PassiveIsNotParsed", true, "PROG 16 WAIT 10", {}, "", "WAIT", {}, {},
                    [](RobotMaster& rm) { return Holds(rm, 0); }}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

} // namespace
