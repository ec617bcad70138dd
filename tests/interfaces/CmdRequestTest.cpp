// "CMD" requests from a loopback client, one table row per request form: the replies the client
// gets, the log line, the operator command the main loop then executes, and what the controller
// holds afterwards; active and passive clients.
#include "tests/interfaces/TextServerKit.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace TextServerKit;

// Checks the text protocol's "CMD" requests row by row: each CmdCase holds one request and what
// must follow from it. The test connects an active or passive sender, forgets what the connection
// itself caused, sends the request and then a GetVersion whose reply marks the end. Two passes let
// the main loop execute the queued operator commands. After that the replies, without the unasked
// telegrams and the end mark, are compared with the row, followed by the log, the command codes
// and, where the row asks for it, the controller's state.
struct CmdCase {
    const char* name;
    // Chooses which client sends; several passive rows expect that a request an active client may
    // make is ignored.
    bool passive;
    std::string request;  // after "KVTSTART 5 "
    // The complete list in order: a missing, additional or swapped reply fails the row.
    std::vector<std::string> replies;
    std::string logLine;   // logged exactly; empty: nothing asked
    std::string noLogPart; // no logged text contains it; empty: nothing asked
    // Compared even when empty, unlike the log fields: an empty list demands that no operator
    // command was executed.
    std::vector<int> codes;
    // Parameter of the last command; -1 leaves it unchecked, so a row can ask for 0 but not for a
    // negative value.
    int param = -1;
    // Looks at the controller after the passes; a null function asks nothing.
    std::function<bool(RobotMaster&)> holds = nullptr;
};

// GoogleTest builds a new fixture for every row, so no row sees the override or the active client
// another one left.
class CmdRequests : public TextServer, public ::testing::WithParamInterface<CmdCase> {};

// The unasked telegrams of every pass, which the rows leave out.
bool Unasked(const std::string& p)
{
    // The blank ends the type word, so a longer word with the same beginning still counts as a
    // reply.
    for (const char* prefix : {"STATUS ", "RUNSTATE ", "GRIPPERSTATE ", "GSIG ", "OPINFO ", "MESSAGE Client accepted!"}) {
        if (p.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST_P(CmdRequests, RepliesLogLinesAndCommands)
{
    const CmdCase& c = GetParam();
    KvtClient* sender = nullptr;
    // Stops here if connecting fails, because sender would still be null and is dereferenced next.
    ASSERT_NO_FATAL_FAILURE(ConnectSender(c.passive, sender));
    ASSERT_TRUE(sender->WaitFor([](const KvtClient& k) { return k.Count("MESSAGE Client accepted!") >= 1; }));
    // Telegrams up to this index belong to the connection's greeting and are left out of
    // everything below.
    const std::size_t before = sender->Telegrams().size();
    // Connecting writes log lines too, and these must not satisfy or break the row's log checks.
    log.Clear();
    target.codes.clear();

    // The counter 5 comes back in the "CMDACK 5" replies of the rows.
    sender->SendRaw("KVTSTART 5 " + c.request + " KVTEND");
    // Replies leave in order: the one to this request marks the end of those to the row's.
    sender->SendFrame(6, "CMD GetVersion");
    // A row that asks for the version itself expects one such reply, so 1 + 1 = 2 are awaited; the
    // other rows await 1.
    const auto versions = 1 + std::count(c.replies.begin(), c.replies.end(), "INFO Version Velnor 16");
    ASSERT_TRUE(sender->WaitFor([&](const KvtClient& k) {
        const auto all = k.Telegrams();
        // Counting starts at before, so that only replies to these two requests are seen.
        return std::count_if(all.begin() + static_cast<long>(before), all.end(), [](const KvtClient::Telegram& t) {
                   return t.payload == "INFO Version Velnor 16";
               }) >= versions;
    }));
    // Operator commands are executed by the main loop's passes, not when the request is read;
    // without these the codes would still be empty.
    Passes(2);
    ASSERT_TRUE(sender->WaitFor([&](const KvtClient& k) {
        // True at once unless the row's last reply is a MESSAGE, which need not have come by the
        // time the version reply is there.
        return c.replies.empty() || c.replies.back().rfind("MESSAGE ", 0) != 0 || k.Count(c.replies.back()) > 0;
    }));
    std::vector<std::string> replies;
    const auto all = sender->Telegrams();
    for (std::size_t i = before; i < all.size(); ++i) {
        if (!Unasked(all[i].payload)) {
            replies.push_back(all[i].payload);
        }
    }
    // The sentinel's reply.
    auto last = std::find(replies.rbegin(), replies.rend(), "INFO Version Velnor 16");
    ASSERT_NE(last, replies.rend());
    // The search ran from the back, so a GetVersion row keeps its own reply and loses the end
    // mark: two version replies become one. The base of a reverse iterator lies one element behind
    // it, hence the step by one to reach the element itself.
    replies.erase(std::next(last).base());
    EXPECT_EQ(replies, c.replies);
    ExpectLog(c.logLine, c.noLogPart);
    EXPECT_EQ(target.codes, c.codes);
    if (c.param >= 0) {
        EXPECT_EQ(target.lastParam, c.param);
    }
    if (c.holds) {
        EXPECT_TRUE(c.holds(rm));
    }
}

// Compares with a tolerance, as the override is a float.
bool OverrideIs(RobotMaster& rm, float v) { return std::fabs(rm.GetOverride() - v) < 1e-4f; }

// Rows sit at the edges of the accepted ranges: an override of 150 is held at 100 and -5 at 0,
// while nan is refused and leaves 100. DOUT takes hexadecimal, so 0x3f is channel 63, the last one
// accepted; 64 and -1 are refused. Only "true" in small letters switches on (code 31), so "TRUE"
// switches off (code 32). Enable resets first, giving 10 and then 11. The word after the frame
// counter needs only to begin with CMD, as the CMDX row shows. GoogleTest wants row names that are
// unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cmd, CmdRequests,
    ::testing::Values(
        CmdCase{"GetVersionPassive", true, "CMD GetVersion", {"INFO Version Velnor 16"},
                "KVT-Server: Protocol version requested from client (Velnor 16)", "", {}},
        CmdCase{"Connect", false, "CMD Connect", {}, "KVT-Server: Connect command not available", "", {}},
        CmdCase{"Reset", false, "CMD Reset", {}, "KVT-Server: Reset joints", "", {10}},
        CmdCase{"ResetPassive", true, "CMD Reset", {}, "", "Reset joints", {}},
        CmdCase{"Enable", false, "CMD Enable", {}, "KVT-Server: Enable joints", "", {10, 11}},
        CmdCase{"Disable", false, "CMD Disable", {}, "KVT-Server: Disable joints", "", {12}},
        CmdCase{"SetJointsToZero", false, "CMD SetJointsToZero", {}, "KVT-Server: Set joints to zero", "", {13, 10}},
        CmdCase{"MotionTypeCartBase", false, "CMD MotionTypeCartBase", {}, "KVT-Server: Set motion type to: CartBase",
                "", {22}},
        CmdCase{"StartProgram", false, "CMD StartProgram", {}, "", "", {2}},
        CmdCase{"PauseProgram", false, "CMD PauseProgram", {}, "", "", {3}},
        CmdCase{"StopProgram", false, "CMD StopProgram", {}, "", "", {4}},
        CmdCase{"OverrideAbove100", false, "CMD Override 150", {"CMDACK 5"}, "KVT-Server: Change override to  100.0",
                "", {}, -1, [](RobotMaster& rm) { return OverrideIs(rm, 100.0f); }},
        CmdCase{"OverrideBelow0", false, "CMD Override -5", {"CMDACK 5"}, "KVT-Server: Change override to  0.0", "", {},
                -1, [](RobotMaster& rm) { return OverrideIs(rm, 0.0f); }},
        CmdCase{"OverrideNotANumber", false, "CMD Override nan", {}, "KVT-Server: Override refused, not a finite number",
                "", {}, -1, [](RobotMaster& rm) { return OverrideIs(rm, 100.0f); }},
        CmdCase{"OverridePassive", true, "CMD Override 10", {}, "", "override", {}, -1,
                [](RobotMaster& rm) { return OverrideIs(rm, 100.0f); }},
        CmdCase{"DoutOn", false, "CMD DOUT 3 true", {}, "KVT-Server: CMD-DOUT to TRUE: channel  3", "", {31}, 3},
        CmdCase{"DoutHexUpperCaseTrueIsOff", false, "CMD DOUT 0x3f TRUE", {}, "KVT-Server: CMD-DOUT to FALSE: channel  63",
                "", {32}, 63},
        CmdCase{"DoutChannel64", false, "CMD DOUT 64 true", {}, "KVT-Server: DOUT channel > 64!", "", {}},
        CmdCase{"DoutChannelNegative", false, "CMD DOUT -1 true", {}, "KVT-Server: DOUT channel < 0!", "", {}},
        CmdCase{"GsigOn", false, "CMD GSIG 99 true", {}, "KVT-Server: CMD-GSIG to TRUE: channel  99", "", {}},
        CmdCase{"GsigChannel100", false, "CMD GSIG 100 true", {}, "KVT-Server: GSIG channel > 100!", "", {}},
        CmdCase{"GsigPassive", true, "CMD GSIG 5 true", {}, "", "GSIG", {}},
        CmdCase{"ReplayRepeat", false, "CMD ProgramReplayMode 1", {}, "KVT-Server: Replay Mode set to Repeat", "", {8}, 1},
        CmdCase{"ReplayUnknown", false, "CMD ProgramReplayMode 3", {}, "KVT-Server: Replay Mode not recongnized!", "", {}},
        CmdCase{"ReplayPassive", true, "CMD ProgramReplayMode 2", {}, "", "Replay Mode", {}},
        CmdCase{"ReferenceSingleJointOutside", false, "CMD ReferenceSingleJoint 7", {},
                "KVT-Server: Reference Joint refused, no such joint: 7", "", {}},
        CmdCase{"ReferencingInfoWithoutBus", true, "CMD GetReferencingInfo",
                {"INFO ReferencingInfo 0 Joints 0 0 0 0 0 0 0 0 0 0 0 0"}, "", "", {}},
        CmdCase{"ZeroTorquePassiveIsTheQuery", true, "CMD ZeroTorque true", {"CMD ZeroTorque False False"}, "", "", {},
                -1, [](RobotMaster& rm) { return !rm.Operations().IsZeroTorqueEnabled(); }},
        CmdCase{"StartWithOffsetNotANumber", false, "CMD StartProgramWithOffset 1 2 nan", {},
                "KVT-Server: StartProgramWithOffset refused, an offset is not a finite number", "", {}},
        CmdCase{"StartWithOffset", false, "CMD StartProgramWithOffset 1 2 3", {}, "", "refused", {2}},
        CmdCase{"Gripper", false, "CMD Gripper 50", {"CMDACK 5"}, "", "", {}},
        CmdCase{"GripperNotANumber", false, "CMD Gripper inf", {}, "KVT-Server: Gripper refused, not a finite number", "",
                {}},
        CmdCase{"ProgramInfoNone", true, "CMD GetProgramInfo", {"INFO ProgramInfo n/a 0 0"}, "", "", {}},
        CmdCase{"LogicProgramInfoNone", true, "CMD GetLogicProgramInfo", {"INFO LogicProgramInfo n/a 0 0"}, "", "", {}},
        CmdCase{"GetActivePassive", true, "CMD GetActive", {"CMD Active false"}, "", "", {}},
        CmdCase{"SetActiveFromPassive", true, "CMD SetActive true", {"CMD Active true", "CMD Active true"},
                "ComServerManager: Instance requested active mode", "", {}},
        CmdCase{"SetPassive", false, "CMD SetActive false", {"CMD Active false", "CMD Active false"},
                "ComServerManager: Instance requested passive mode", "", {}},
        CmdCase{"MoveIncomplete", false, "CMD Move Joint 1 2 3", {}, "ComServer: Incomplete Move Joint command", "", {}},
        CmdCase{"MoveUnknown", false, "CMD Move Sideways 1", {}, "ComServer: Invalid Move command", "", {}},
        CmdCase{"MoveNotANumber", false, "CMD Move Cart 1 2 nan 0 0 0 0 0 0 10", {},
                "ComServer: Move Cart refused, a value is not a finite number", "", {}},
        CmdCase{"UnknownWordActive", false, "CMD Frobnicate", {}, "KVT-Server: ERROR Could not parse robot command 'Frobnicate'!",
                "", {}},
        CmdCase{"UnknownWordPassive", true, "CMD Frobnicate", {}, "", "Could not parse", {}},
        CmdCase{"TypeThatBeginsWithCmd", false, "CMDX GetVersion", {"INFO Version Velnor 16"}, "", "", {}},
        CmdCase{"NoSubCommand", false, "CMD", {}, "", "Exception", {}}),
    [](const ::testing::TestParamInfo<CmdCase>& info) { return std::string(info.param.name); });

} // namespace
