// The PLC interface without hardware: the table of what a rising input does, the edge memories,
// the reference sequence's timing, the project-file sections and the output-state forms.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <string>
#include <vector>

#include "core/DOutTargetState.h"
#include "core/PLCInterface.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "support/LogCapture.h"
#include "tests/core/PLCSimRobot.h"

namespace {

using namespace PLCInterface;

// Exercises the interface's logic by direct calls that receive the situation, the time and the
// configuration as arguments, so the results do not depend on a running cycle. An input's level
// passes through InputEdges, which reports a rise once; Decide then turns the input and the
// Situation into action bits and texts. ReferenceSequence walks through a table of joints and
// delays, with an index that the caller owns. The project-file tests feed XML fragments to the
// readers and check the values stored and the lines logged. In a Row, actions is the exact OR of
// the expected bits and an empty text stands for none.
struct Row {
    const char* name;
    Input input;
    Situation situation;
    unsigned actions;
    const char* logLine;
    const char* serverText;
};

// running, run state, motors enabled, referencing satisfied, sequence running
constexpr Situation stopped{false, 1, true, true, false};
// The run state numbers used here are 2 for running, 1 for stopped and 0 for paused. Both the flag
// and the number are set because a Situation carries them separately.
constexpr Situation running{true, 2, true, true, false};
constexpr Situation paused{false, 0, true, true, false};
constexpr Situation disabled{false, 1, false, true, false};
// The motors are on but referencing is not satisfied; this is the situation in which the
// alternative start begins a reference sequence.
constexpr Situation unreferenced{false, 1, true, false, false};
constexpr Situation unreferencedRunning{true, 2, true, false, false};
// Differs from unreferenced only in the last flag, so it isolates the rule that a running sequence
// is not started a second time.
constexpr Situation referencing{false, 1, true, false, true};

class EdgeTable : public ::testing::TestWithParam<Row> {};

TEST_P(EdgeTable, ARisingInputActsAsTheTableSays)
{
    const Row& r = GetParam();
    const Decision d = Decide(r.input, r.situation);
    // Equality on the whole mask also catches an additional action, such as a Stop for a program
    // that is not running.
    EXPECT_EQ(d.actions, r.actions);
    // EXPECT_STREQ treats a null pointer and an empty string as different, so a missing text is
    // turned into "" before the comparison.
    EXPECT_STREQ(d.logLine == nullptr ? "" : d.logLine, r.logLine);
    EXPECT_STREQ(d.serverText == nullptr ? "" : d.serverText, r.serverText);
}

// Stop is added to a reference or shutdown request only while a program runs. The alternative stop
// goes one stage further with each situation: running pauses, paused stops, stopped resets. The
// alternative start tests the motors first, so with motors off it resets and enables even while
// running and referencing. With motors on it starts the program if referencing is satisfied,
// begins the sequence if not, or only reports that one is already under way. The last argument
// turns each row's name into the test's name, so the names must be unique and contain only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, EdgeTable,
    ::testing::Values(
        Row{"EnableDisabled", Input::Enable, disabled, ErrorState | Reset | Enable, "PLCInterface: Enable", "PLC: Enable"},
        Row{"EnableEnabled", Input::Enable, stopped, ErrorState | Reset, "PLCInterface: Reset", "PLC: Reset"},
        Row{"PlayRunning", Input::Play, running, Stop, "PLCInterface: Stop", "PLC: Stop"},
        Row{"PlayStopped", Input::Play, stopped, Start, "PLCInterface: Play", "PLC: Play"},
        Row{"PlayPaused", Input::Play, paused, Start, "PLCInterface: Play", "PLC: Play"},
        Row{"PausePaused", Input::Pause, paused, Start, "PLCInterface: Continue", "PLC: Continue"},
        Row{"PauseRunning", Input::Pause, running, Pause, "PLCInterface: Pause", "PLC: Pause"},
        Row{"PauseStopped", Input::Pause, stopped, 0u, "", ""},
        Row{"ReferenceStopped", Input::RequestReference, stopped, StartReference,
            "PLCInterface: Starting Reference All Joints", "PLC: RefAll"},
        Row{"ReferenceRunning", Input::RequestReference, running, Stop | StartReference,
            "PLCInterface: Starting Reference All Joints", "PLC: RefAll"},
        Row{"ShutdownStopped", Input::Shutdown, stopped, Shutdown, "PLCInterface: Shutting down the system",
            "PLC: Shutdown"},
        Row{"ShutdownRunning", Input::Shutdown, running, Stop | Shutdown, "PLCInterface: Shutting down the system",
            "PLC: Shutdown"},
        Row{"AltStopRunning", Input::AltStop, running, Pause, "PLCInterface: AltStop - Pause", "PLC: Pause"},
        Row{"AltStopPaused", Input::AltStop, paused, Stop, "", "PLC: Stop"},
        Row{"AltStopStopped", Input::AltStop, stopped, Reset, "", "PLC: Reset"},
        // The alternative start's four cases.
        Row{"AltStartDisabled", Input::AltStart, disabled, Reset | Enable, "PLCInterface: AltStart - Reset/Enable",
            "PLC: Reset/Enable"},
        Row{"AltStartDisabledIgnoresReferencing", Input::AltStart, {true, 2, false, false, true}, Reset | Enable,
            "PLCInterface: AltStart - Reset/Enable", "PLC: Reset/Enable"},
        Row{"AltStartReady", Input::AltStart, stopped, Start, "PLCInterface: AltStart - StartProgram", "PLC: Start"},
        Row{"AltStartReadyRunning", Input::AltStart, running, 0u, "", ""},
        Row{"AltStartUnreferenced", Input::AltStart, unreferenced, StartReference, "PLCInterface: AltStart - RefAll",
            "PLC: RefAll"},
        Row{"AltStartUnreferencedRunning", Input::AltStart, unreferencedRunning, Stop | StartReference,
            "PLCInterface: AltStart - RefAll", "PLC: RefAll"},
        Row{"AltStartReferencing", Input::AltStart, referencing, 0u, "PLCInterface: RefAll already running",
            "RefAll already running"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(InputEdges, OnlyTheFirstPeriodOfAnInputActsAndTheMemoryFollowsTheInput)
{
    InputEdges edges;
    // Memories start off: an input already on acts in the first period.
    EXPECT_TRUE(edges.Rising(Input::Play, true));
    EXPECT_FALSE(edges.Rising(Input::Play, true));
    // A falling input does not act, but it clears the memory; without this period the next line
    // would return false.
    EXPECT_FALSE(edges.Rising(Input::Play, false));
    EXPECT_TRUE(edges.Rising(Input::Play, true));
    // Each input has its own memory.
    EXPECT_TRUE(edges.Rising(Input::AltStop, true));
}

// Builds a configuration from pairs of joint and delay in seconds. Entries beyond the given steps
// keep the negative joint from NoSignals and are therefore passed over. The pairs are written by
// index without a check, so at most nine may be given.
PLCInterfaceConfig Sequence(std::vector<std::pair<int, int>> steps)
{
    PLCInterfaceConfig c = PLCTest::NoSignals();
    // All delays are cleared first, so an entry waits only if its pair says so.
    for (int& delay : c.RefDelay) {
        delay = 0;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        c.JointToRef[i] = steps[i].first;
        c.RefDelay[i] = steps[i].second;
    }
    return c;
}

// Times are in microseconds, so s is one second and 101 * s + 8 is eight microseconds after second
// 101.
constexpr std::int64_t s = 1000000;

TEST(ReferenceSequence, EachJointWaitsItsDelayInWholeSecondsSinceThePreviousStep)
{
    PLCInterfaceConfig c = Sequence({{2, 5}, {0, 1}});
    ReferenceSequence seq;
    // The index belongs to the caller and Advance moves it, so one that is set to 0 restarts the
    // sequence while seq keeps its own last step time.
    std::atomic<int> index{0};
    bool finished = false;
    // First run: the last step lies at the clock's origin.
    const std::int64_t t0 = 100 * s + 300000;
    // With the last step at 0, one hundred seconds have already passed, more than the 5 s delay,
    // so joint 2 comes at once.
    EXPECT_EQ(seq.Advance(c, t0, index, &finished), 2);
    EXPECT_EQ(index.load(), 1);
    // Index 1 waits 1 s from 100.3 s: whole seconds, so 101.0 already counts as one second.
    EXPECT_EQ(seq.Advance(c, 100 * s + 900000, index, &finished), -1);
    // Second 101 minus second 100 gives 1, which meets the delay although only 0.7 s have really
    // passed.
    EXPECT_EQ(seq.Advance(c, 101 * s, index, &finished), 0);
    // The remaining entries are negative: one index per period, then the sequence ends at index 0.
    for (int i = 2; i < 9; ++i) {
        // -1 is returned both while waiting and when an entry is passed over; only the index tells
        // the two apart.
        EXPECT_EQ(seq.Advance(c, 101 * s + i, index, &finished), -1);
        // finished becomes true in the period that handles the last entry, index 8, and not
        // before.
        EXPECT_EQ(finished, i == 8) << i;
    }
    EXPECT_EQ(index.load(), 0);
    // A restart keeps the last step time: the first joint waits its 5 s from 101 s.
    index.store(0);
    // 105.999999 s counts as second 105, and 105 - 101 = 4 is below 5. One microsecond later it is
    // 106 - 101 = 5 and the joint is due.
    EXPECT_EQ(seq.Advance(c, 105 * s + 999999, index, &finished), -1);
    EXPECT_EQ(seq.Advance(c, 106 * s, index, &finished), 2);
    // The full time is stored; seconds are cut off only when two times are compared.
    EXPECT_EQ(seq.LastStepUs(), 106 * s);
}

TEST(ReferenceSequence, ANegativeJointOnlyAdvancesAndKeepsTheStepTime)
{
    PLCInterfaceConfig c = Sequence({{-1, 0}, {1, 3}});
    ReferenceSequence seq;
    std::atomic<int> index{0};
    bool finished = false;
    EXPECT_EQ(seq.Advance(c, 50 * s, index, &finished), -1);
    EXPECT_EQ(index.load(), 1);
    // A passed-over entry leaves the step time at 0, so it does not delay the joint after it.
    EXPECT_EQ(seq.LastStepUs(), 0);
    // 50 - 0 = 50 s is more than the 3 s delay. If the negative entry had recorded its time, the
    // difference would be 0 and joint 1 would have to wait.
    EXPECT_EQ(seq.Advance(c, 50 * s, index, &finished), 1);
}

TEST(DOutTargetStateForms, NumbersAndTexts)
{
    EXPECT_EQ(DOutTargetStateFromUInt(0), DOutTargetState::False);
    EXPECT_EQ(DOutTargetStateFromUInt(1), DOutTargetState::True);
    EXPECT_EQ(DOutTargetStateFromUInt(3), DOutTargetState::NoChange);
    EXPECT_EQ(DOutTargetStateFromUInt(5), DOutTargetState::True);  // low two bits
    // 7 & 3 = 3, the same as the plain 3 above, so higher bits do not influence the result.
    EXPECT_EQ(DOutTargetStateFromUInt(7), DOutTargetState::NoChange);
    EXPECT_EQ(DOutTargetStateToUInt(DOutTargetState::True), 1u);
    EXPECT_EQ(DOutTargetStateToUInt(DOutTargetState::False), 0u);
    // NoChange is written as 2 although 3 also reads as NoChange, so a number read in does not
    // always come back unchanged.
    EXPECT_EQ(DOutTargetStateToUInt(DOutTargetState::NoChange), 2u);
    EXPECT_EQ(DOutTargetStateFromString("TRUE"), DOutTargetState::True);
    EXPECT_EQ(DOutTargetStateFromString("fAlse"), DOutTargetState::False);
    // The text form knows only the words. A digit is not converted, and a text that is not
    // recognised falls back to NoChange.
    EXPECT_EQ(DOutTargetStateFromString("1"), DOutTargetState::NoChange);
    EXPECT_EQ(DOutTargetStateToString(DOutTargetState::NoChange), "NoChange");
    EXPECT_EQ(DOutTargetStateToString(DOutTargetState::True), "True");
}

// The project-file sections, read from a "ProjectFile" element as the project reader hands it over.
class ProjectSections : public ::testing::Test {
protected:
    // ControllerSettings is one instance for the whole process, so each test first clears what an
    // earlier one may have left there.
    ProjectSections() { ControllerSettings::instance().set_plcInterface(PLCTest::NoSignals()); }
    // The returned element belongs to doc. Another Parse clears the document, so a pointer from an
    // earlier call must not be used afterwards.
    tinyxml2::XMLElement* Parse(const std::string& children)
    {
        // The readers look for their sections as children of one element, hence the wrapper.
        // tinyxml2 copies the text, so the temporary string may end with this statement.
        doc.Parse(("<ProjectFile>" + children + "</ProjectFile>").c_str());
        return doc.FirstChildElement("ProjectFile");
    }
    // What the project reader fills.
    PLCInterfaceConfig& Config() { return config_; }
    PLCInterfaceConfig config_ = PLCTest::NoSignals();
    tinyxml2::XMLDocument doc;
    // Declared before rm, so it also captures what the RobotMaster logs while it is built and is
    // destroyed after it.
    TestSupport::LogCapture log;
    RobotMaster rm;
};

TEST_F(ProjectSections, PLCInterfaceTakesEveryAttributeOrItsDefault)
{
    // A value that differs from both the file's 5 and the default -1 shows that the attribute
    // really replaces the old content.
    Config().PlayNumber = 9;
    ReadPLCInterface(Parse("<PLCInterface Active=\"TRUE\" AutoConnect=\"1\"/>"
                           "<PLCInterfaceIn PlayNumber=\"5\" AltStopNumber=\"x\"/>"
                           "<PLCInterfaceOut NoFaultNumber=\"63\"/>"
                           "<PLCInterfaceRefSequence JointToRef0=\"2\" RefDelay0=\"0\"/>"),
                     &Config());
    const PLCInterfaceConfig& c = Config();
    EXPECT_TRUE(c.Active);
    // "1" counts as true just as "TRUE" does, and letter case does not matter.
    EXPECT_TRUE(c.AutoConnect);
    EXPECT_EQ(c.PlayNumber, 5);
    // An attribute that is present but not a number is treated like a missing one and gives the
    // default.
    EXPECT_EQ(c.AltStopNumber, -1);
    EXPECT_EQ(c.EnableNumber, -1);
    EXPECT_EQ(c.NoFaultNumber, 63);
    EXPECT_EQ(c.JointToRef[0], 2);
    EXPECT_EQ(c.RefDelay[0], 0);
    EXPECT_EQ(c.JointToRef[8], -1);
    // A missing delay becomes 5 s, not 0; this matters only for entries that have a joint.
    EXPECT_EQ(c.RefDelay[8], 5);
}

TEST_F(ProjectSections, AMissingCompanionKeepsItsFieldsAndSwitchesTheInterfaceOff)
{
    Config().PlayNumber = 9;
    ReadPLCInterface(Parse("<PLCInterface Active=\"true\"/><PLCInterfaceOut FaultNumber=\"3\"/>"
                           "<PLCInterfaceRefSequence/>"),
                     &Config());
    // The file says Active="true", but one missing companion section is enough to switch the
    // interface off.
    EXPECT_FALSE(Config().Active);
    // The fields of the missing section keep their previous values instead of falling back to -1,
    // while the sections that are present are still read.
    EXPECT_EQ(Config().PlayNumber, 9);
    EXPECT_EQ(Config().FaultNumber, 3);
    EXPECT_TRUE(log.Contains("Project: Line \"PLCInterfaceIn\" not found in project file! PLCInterface is not active!"));
}

TEST_F(ProjectSections, WithoutPLCInterfaceNothingChanges)
{
    Config().Active = true;
    Config().PlayNumber = 9;
    // The companion section is present but is not read without the main element, so PlayNumber
    // stays 9 and not 5; even Active keeps its value.
    ReadPLCInterface(Parse("<PLCInterfaceIn PlayNumber=\"5\"/>"), &Config());
    EXPECT_TRUE(Config().Active);
    EXPECT_EQ(Config().PlayNumber, 9);
    EXPECT_TRUE(log.Contains("Project: Line \"PLCInterface\" not found in project file! PLCInterface is not active!"));
}

TEST_F(ProjectSections, DOutFillsTheTablesAndNumbersOutsideThemAreRefused)
{
    // Covers a good entry, the last valid number with one unknown state, both neighbours of the
    // range, a number too large for an integer, a missing number and one without digits.
    ReadDOuts(Parse("<DOut Number=\"3\" ResetState=\"true\"/>"
                    "<DOut Number=\"63\" ErrorState=\"FALSE\" ResetState=\"bogus\"/>"
                    "<DOut Number=\"64\" ResetState=\"True\"/>"
                    "<DOut Number=\"-1\" ResetState=\"True\"/>"
                    "<DOut Number=\"99999999999999999999\" ResetState=\"True\"/>"
                    "<DOut ResetState=\"True\"/>"
                    "<DOut Number=\"x\" ErrorState=\"True\"/>"),
             &rm);
    EXPECT_EQ(rm.Outputs().OutputsOnReset()[3], DOutTargetState::True);
    // Each element sets only the tables it names; a missing ErrorState leaves NoChange.
    EXPECT_EQ(rm.Outputs().OutputsOnError()[3], DOutTargetState::NoChange);
    EXPECT_EQ(rm.Outputs().OutputsOnError()[63], DOutTargetState::False);
    // The text "bogus" is not an error: it becomes NoChange, and the ErrorState of the same
    // element is still taken.
    EXPECT_EQ(rm.Outputs().OutputsOnReset()[63], DOutTargetState::NoChange);
    // No digits read as 0.
    EXPECT_EQ(rm.Outputs().OutputsOnError()[0], DOutTargetState::True);
    // The elements with a missing or oversized number asked for a reset state of True. If either
    // had been read as 0, this entry would show it.
    EXPECT_EQ(rm.Outputs().OutputsOnReset()[0], DOutTargetState::NoChange);
    EXPECT_TRUE(log.Contains("Project: DOut Number 64 out of range (0 to 63), element ignored"));
    EXPECT_TRUE(log.Contains("Project: DOut Number -1 out of range (0 to 63), element ignored"));
}

TEST_F(ProjectSections, DIOModulesWithoutIdAreSkipped)
{
    ReadDIOModules(Parse("<DIOModule/>"), &rm);
    EXPECT_TRUE(log.Contains("Project: CAN ID not found in DIOModule tag!"));
    // Without clearing, the log would still hold the first call's lines and the next check would
    // not stand on the second call alone.
    log.Clear();
    ReadDIOModules(Parse("<Robot/>"), &rm);
    EXPECT_TRUE(log.Contains("Project: Line \"DIOModule\" not found in project file!"));
}

TEST_F(ProjectSections, TriggersAreAddedAsWrittenInactiveWhenFaultyAndListed)
{
    // One valid trigger, one with both signals, one switched off on purpose, then one fault each:
    // channel, type, missing type, missing name.
    ReadPLCTriggers(Parse("<PLCTrigger DIn=\"5\" Type=\"Program\" Name=\"C:\\Data\\Programs\\sub\\pick.xml\"/>"
                          "<PLCTrigger DIn=\"5\" GSig=\"7\" Type=\"program\" Name=\"a.xml\"/>"
                          "<PLCTrigger GSig=\"99\" Type=\"MISSION\" Name=\"m.xml\" Active=\"false\"/>"
                          "<PLCTrigger DIn=\"x\" Type=\"program\" Name=\"b.xml\"/>"
                          "<PLCTrigger DIn=\"1\" Type=\"job\" Name=\"c.xml\"/>"
                          "<PLCTrigger DIn=\"1\" Name=\"d.xml\"/>"
                          "<PLCTrigger DIn=\"1\" Type=\"program\"/>"),
                    &rm);
    const auto t = rm.Outputs().GetPLCTriggers();
    // Faulty triggers are kept, so an index in the list matches the element's position in the
    // file.
    ASSERT_EQ(t.size(), 7u);
    // The path is cut after the Programs folder and its backslash becomes a slash:
    // C:\Data\Programs\sub\pick.xml gives sub/pick.xml.
    EXPECT_EQ(t[0].ToString(), "Active=True, SignalType=DIn, Channel=5, TargetType=Program, FileName=sub/pick.xml");
    // With both signals given, neither number is used: the channel is -1, although 5 and 7 were
    // both valid.
    EXPECT_EQ(t[1].ToString(), "Active=False, SignalType=DIn, Channel=-1, TargetType=Program, FileName=a.xml");
    // This trigger is inactive because the file says so, and it keeps its channel 99, unlike one
    // disabled for a faulty channel.
    EXPECT_EQ(t[2].ToString(), "Active=False, SignalType=GSig, Channel=99, TargetType=Mission, FileName=m.xml");
    EXPECT_FALSE(t[3].Active);
    // Here a channel without digits gives -1, whereas a DOut number without digits is read as 0.
    EXPECT_EQ(t[3].Channel, -1);
    EXPECT_FALSE(t[4].Active);
    EXPECT_FALSE(t[5].Active);
    EXPECT_FALSE(t[6].Active);
    EXPECT_TRUE(log.Contains("Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger."));
    EXPECT_TRUE(log.Contains("Error in Project: PLCTrigger type is invalid! Disabling trigger."));
    EXPECT_TRUE(log.Contains("Error in Project: PLCTrigger type not defined! Disabling trigger."));
    EXPECT_TRUE(log.Contains("Error in Project: PLCTrigger program not defined! Disabling trigger."));
    EXPECT_TRUE(log.Contains("Project: 7 PLC triggers loaded:"));
    EXPECT_TRUE(log.Contains(
        "   Trigger 0: Active=True, SignalType=DIn, Channel=5, TargetType=Program, FileName=sub/pick.xml"));
}

TEST_F(ProjectSections, TheConfigurationLines)
{
    Config().EnableNumber = 1;
    // The value sits in the last of the nine entries, so the expected line shows that the whole
    // table is printed.
    Config().JointToRef[8] = 4;
    LogPLCInterfaceConfig(Config());
    EXPECT_TRUE(log.Contains("PLC-Interface: Active = 0"));
    // Inputs that are not assigned are listed as -1 rather than left out, so the line always has
    // the same form.
    EXPECT_TRUE(log.Contains("PLC-Interface: Inputs:  Enable=1, Reference=-1, Play=-1, Pause=-1"));
    EXPECT_TRUE(log.Contains("PLC-Interface: RefSequence: -1 -1 -1 -1 -1 -1 -1 -1 4"));
}

} // namespace
