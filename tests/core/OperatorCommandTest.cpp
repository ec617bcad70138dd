// The operator-command dispatch table against a recording controller: what each code calls, in order.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/OperatorCommand.h"

namespace {

// Stands in for the controller so that one command can be run through ExecuteOperatorCommand and
// its effects compared as plain text. Each action appends a short line, with its arguments where
// it has any, to one shared list, and a table row holds the list expected for its command. Two
// answers steer the dispatcher instead of just being recorded: the function button's action and
// the result of opening a browser entry. Both are copied from the row before the command runs,
// since the dispatcher may ask for them during the call.
class Recorder : public OperatorCommandTarget {
public:
    // Holds the calls in the order they arrive. It is never cleared, so each test needs its own
    // recorder.
    std::vector<std::string> calls;
    std::string functionButton = "refall";
    int browserResult = 0;

    void Add(const std::string& call) { calls.push_back(call); }
    // This text has to match the constant J below, or every row that expects the jog to end would
    // fail.
    void ResetJogValues() override { Add("jog reset"); }
    void QueueProjectWrite() override { Add("queue"); }
    void Log(const std::string& text) override { Add("log " + text); }
    void StartProgram() override { Add("start"); }
    void PauseProgram() override { Add("pause"); }
    void StopProgram() override { Add("stop"); }
    void DeleteProgram() override { Add("delete"); }
    void SetReplayMode(int mode) override { Add("replay " + std::to_string(mode)); }
    void Reset() override { Add("reset"); }
    void EnableMotors(bool on) override { Add(on ? "enable" : "disable"); }
    void ResetAllJointsToZero() override { Add("zero"); }
    void ToggleMotionMode() override { Add("toggle"); }
    void ReferenceJoint(int joint) override { Add("reference " + std::to_string(joint)); }
    void ReferenceAllJoints() override { Add("reference all"); }
    void AlignMotors() override { Add("align"); }
    // Answers without adding a line, so the expected lists show only what the answer led to, not
    // that the question was asked.
    std::string FunctionButtonAction() override { return functionButton; }
    void SetMotionMode(int type) override { Add("motion " + std::to_string(type)); }
    void SetManualDOut(int channel, bool on) override { Add("dout " + std::to_string(channel) + (on ? " on" : " off")); }
    // The cast cuts off the fraction, so 99.6 would be recorded as 99. The rows therefore use
    // limits that are whole numbers: 150 must arrive as 100.
    void SetOverride(float percent) override { Add("override " + std::to_string(static_cast<int>(percent))); }
    void AppendLinearAtCurrentPose() override { Add("teach linear"); }
    void AppendJointAtCurrentJoints() override { Add("teach joint"); }
    void AppendWait() override { Add("teach wait"); }
    void AppendGripper() override { Add("teach gripper"); }
    void AppendOutput0() override { Add("teach dio"); }
    void TouchUpLastCommand() override { Add("touch up"); }
    void StartStopEM67FSM() override { Add("em67"); }
    void SetEM67ManualOperation() override { Add("em67 manual"); }
    void BrowserNext() override { Add("next"); }
    void BrowserPrevious() override { Add("previous"); }
    // Records the attempt before returning, so "open" stands in the list even when the result
    // keeps the dispatcher from going on.
    int BrowserOpen() override { Add("open"); return browserResult; }
    void BrowserShowName() override { Add("show"); }
    void WriteStorageProgram() override { Add("write storage"); }
    void ShutdownApplication() override { Add("shutdown application"); }
    void ShutdownSystem() override { Add("shutdown system"); }
    void RestartModules() override { Add("restart modules"); }
};

// One case of the table, filled by position. A row that needs a browser result must therefore also
// spell out the function button before it, as BrowserOpenDirectory does with "refall", -1.
struct Row {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    OperatorCommand command;
    std::vector<std::string> calls;
    // Matters only to code 16: "settozero" and "alignmotors" select other actions, while the
    // default leads to referencing all joints.
    std::string functionButton = "refall";
    int browserResult = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class DispatchTable : public ::testing::TestWithParam<Row> {};

TEST_P(DispatchTable, CallsTheRowInOrder)
{
    const Row& row = GetParam();
    Recorder r;
    r.functionButton = row.functionButton;
    r.browserResult = row.browserResult;
    ExecuteOperatorCommand(row.command, r);
    // Compares the whole list, so a missing, additional or swapped call fails. An empty
    // expectation proves that an ignored code does not even end a jog.
    EXPECT_EQ(r.calls, row.calls);
}

// First entry of most rows: the jog ends before the command acts. Codes 31 to 33 leave it out, so
// outputs and override can change while jogging.
const std::string J = "jog reset";

// Neighbouring rows pin down the differences. Codes 7 and 61 both set replay 0, but 7 then queues
// a project write while 61 starts the program. Motion types count from code 21, so 24 gives 3. For
// code 82 a browser result of 0 stops the program and queues a write, whereas -1 ends after
// "open". Code 99 chooses by its integer: 101 resets before restarting the modules, and the
// unknown 5 only ends the jog.
INSTANTIATE_TEST_SUITE_P(
    Codes, DispatchTable,
    ::testing::Values(
        Row{"Start", {2, 0, 0}, {J, "start"}},
        Row{"PauseEndsAJog", {3, 0, 0}, {J, "pause"}},
        Row{"Stop", {4, 0, 0}, {J, "stop"}},
        Row{"Delete", {5, 0, 0}, {J, "delete", "queue"}},
        Row{"RunOnce", {7, 0, 0}, {J, "replay 0", "queue"}},
        Row{"Repeat", {8, 0, 0}, {J, "replay 1", "queue"}},
        Row{"SingleStep", {9, 0, 0}, {J, "replay 2", "queue"}},
        Row{"Reset", {10, 0, 0}, {J, "reset"}},
        Row{"ResetThenEnable", {11, 0, 0}, {J, "reset", "enable"}},
        Row{"Disable", {12, 0, 0}, {J, "disable"}},
        Row{"ZeroThenReset", {13, 0, 0}, {J, "zero", "reset"}},
        Row{"Toggle", {14, 0, 0}, {J, "toggle"}},
        Row{"ReferenceOne", {15, 4, 0}, {J, "reference 4"}},
        Row{"ReferenceAll", {16, 0, 0}, {J, "reference all"}},
        Row{"FunctionButtonSetToZero", {16, 0, 0}, {J, "zero"}, "settozero"},
        Row{"FunctionButtonAlign", {16, 0, 0}, {J, "align"}, "alignmotors"},
        Row{"FunctionButtonComparedExactly", {16, 0, 0}, {J, "reference all"}, "SETTOZERO"},
        Row{"MotionJoint", {21, 0, 0}, {J, "motion 0"}},
        Row{"MotionPlatform", {24, 0, 0}, {J, "motion 3"}},
        Row{"OutputOnKeepsTheJog", {31, 7, 0}, {"dout 7 on"}},
        Row{"OutputOff", {32, 7, 0}, {"dout 7 off"}},
        Row{"OverrideAboveLimit", {33, 0, 150.0f}, {"override 100", "queue"}},
        Row{"OverrideBelowZero", {33, 0, -5.0f}, {"override 0", "queue"}},
        Row{"OverrideNotANumber", {33, 0, std::numeric_limits<float>::quiet_NaN()}, {"override 0", "queue"}},
        Row{"TeachLinear", {50, 0, 0}, {J, "teach linear"}},
        Row{"TeachJoint", {52, 0, 0}, {J, "teach joint"}},
        Row{"TeachWait", {54, 0, 0}, {J, "teach wait"}},
        Row{"TeachGripper", {55, 0, 0}, {J, "teach gripper"}},
        Row{"TeachOutput", {56, 0, 0}, {J, "teach dio"}},
        Row{"TouchUp", {57, 0, 0}, {J, "touch up"}},
        Row{"StartOnceNoQueue", {61, 0, 0}, {J, "replay 0", "start"}},
        Row{"StartRepeating", {62, 0, 0}, {J, "replay 1", "start"}},
        Row{"MouldingCell", {70, 0, 0}, {J, "em67"}},
        Row{"MouldingCellManual", {71, 0, 0}, {J, "em67 manual"}},
        Row{"BrowserNext", {80, 0, 0}, {J, "next", "show"}},
        Row{"BrowserPrevious", {81, 0, 0}, {J, "previous", "show"}},
        Row{"BrowserOpenProgram", {82, 0, 0}, {J, "open", "stop", "queue"}},
        Row{"BrowserOpenDirectory", {82, 0, 0}, {J, "open"}, "refall", -1},
        Row{"WriteStorage", {83, 0, 0}, {J, "write storage"}},
        Row{"ShowName", {84, 0, 0}, {J, "show"}},
        Row{"ShutdownApplication", {99, 99, 0}, {J, "log Shutdown requested", "shutdown application"}},
        Row{"ShutdownSystem", {99, 100, 0}, {J, "log System shutdown requested", "shutdown system"}},
        Row{"RestartModules", {99, 101, 0}, {J, "log Module restart requested", "reset", "restart modules"}},
        Row{"ShutdownOfAnotherKindOnlyEndsTheJog", {99, 5, 0}, {J}},
        Row{"CodeOneIgnored", {1, 0, 0}, {}},
        Row{"CodeSixIgnored", {6, 0, 0}, {}},
        Row{"CodeHundredIgnored", {100, 0, 0}, {}},
        Row{"NegativeCodeIgnored", {-3, 0, 0}, {}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
