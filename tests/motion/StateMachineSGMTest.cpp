// The moulding-cell sequence against a recording controller and a real motion interpreter that
// loads and runs the six cell programs from files: states and sub-steps on a test clock, the
// machine's releases, the Auto abort, robot failure, a missing program and the stops that end it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "motion/IPO.h"
#include "motion/StateMachineHost.h"
#include "motion/StateMachineSGM.h"
#include "programs/ProgramMemory.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"

namespace {

using QuilloStateMachine::StateMachineSGM;

// Both the time passed to the interpreter and the step of the test clock, so the two stay in line:
// the 0.1 s wait of a cell program takes at least 10 cycles.
constexpr int cycleMs = 10;
constexpr int motionModeBefore = 1;

// The controller side: records what the sequence asks for. Starting a program does what the
// controller does: it stops the direct-move interpreter, then starts the motion interpreter.
class RecordingHost : public QuilloStateMachine::StateMachineHost {
public:
    // Calls are kept in order and never merged, so a test can compare the exact sequence or ask
    // for one channel through Out and Switched.
    void SetManualDOut(int channel, bool on) override { outputCalls.emplace_back(channel, on); }
    void SetMotionMode(int type) override { motionMode = type; }
    // The count tells a real restore from a mode that merely happens to have the earlier value.
    void RestoreMotionMode() override
    {
        ++restores;
        motionMode = motionModeBefore;
    }
    // The stop of the direct-move interpreter also reaches the sequence, because both interpreters
    // point at the same state machine. The sequence must survive it, or each program start would
    // end the cycle it belongs to. Both pointers must be set before this is called.
    void StartProgram() override
    {
        ++starts;
        direct->Stop(IPO::StopUser, "");
        motion->Start();
    }
    bool IsStateMachineActive() const override { return active; }
    void SetStateMachineActive(bool on) override { active = on; }

    // The last value the sequence gave a channel; false when it never switched it.
    bool Out(int channel) const
    {
        // Searches from the newest call back, so the first hit is the current value. After off,
        // on, off on channel 20 the result is false.
        for (auto it = outputCalls.rbegin(); it != outputCalls.rend(); ++it) {
            if (it->first == channel) {
                return it->second;
            }
        }
        return false;
    }
    // Counts the calls with exactly this value, repeated ones included. Unlike Out, it can tell a
    // channel that was driven off from one that was never touched.
    int Switched(int channel, bool on) const
    {
        int n = 0;
        for (const auto& call : outputCalls) {
            n += call.first == channel && call.second == on ? 1 : 0;
        }
        return n;
    }

    // Neither interpreter is owned here; the fixture points both at members of the same rig.
    IPO* motion = nullptr;
    IPO* direct = nullptr;
    std::vector<std::pair<int, bool>> outputCalls;
    int motionMode = motionModeBefore;
    int restores = 0;
    int starts = 0;
    bool active = false;
};

// Interpreters, their memory and the sequence. Program loads run on detached threads that may
// still be finishing after a test; like the controller's objects, these are never destroyed.
struct Rig {
    TestSupport::TestClock clock;
    Programs::ProgramMemory memory;
    IPO motion{IPO::IpoTypeMotion};
    IPO direct{IPO::IpoTypeDirect};
    RecordingHost host;
    StateMachineSGM fsm;
};

// Hands out a rig whose address stays fixed. The rig's members point at each other and load
// threads may still use them, so the list holds pointers: when it grows, only the pointers move
// and earlier references remain valid.
Rig& NewRig()
{
    static std::mutex keptMutex;
    // Allocated with new and never deleted, so no static destructor takes the rigs away from a
    // thread still running at program exit.
    static auto* kept = new std::vector<std::unique_ptr<Rig>>();
    std::lock_guard<std::mutex> lock(keptMutex);
    kept->push_back(std::make_unique<Rig>());
    return *kept->back();
}

// Each cell program switches on its own marker output (index = number - 1) and takes 100 ms.
struct CellProgram {
    // The number is both the program's place in the sequence and the index of its output in
    // RobotState::digitalOutputs.
    const char* file;
    int marker;
};
// Keep this in program order: the state table test finds the file of program n at index n - 1.
const CellProgram cellPrograms[] = {
    {"EM67_01_moveToHomePos.xml", 1},   {"EM67_02_moveIntoMould.xml", 2}, {"EM67_03_grabPart.xml", 3},
    {"EM67_04_placePart.xml", 4},       {"EM67_05_moveOutOfMould.xml", 5},
    {"EM67_06_placePartOnConv.xml", 6},
};

class StateMachineSGMTest : public ::testing::Test {
protected:
    StateMachineSGMTest()
    {
        // Has to precede any load, since the programs are looked up below this directory and the
        // files are written there next.
        LogSingleton::instance().SetWorkingDirectory(root.Root());
        for (const CellProgram& p : cellPrograms) {
            // Channel names count from one while the output array counts from zero: marker 1 is
            // written as DOut2 and shows up in digitalOutputs[1]. The wait after it keeps the
            // program running long enough for a test to observe or stop it.
            root.Write("Data/Programs/" + std::string(p.file),
                       "<Program><Output Nr=\"1\" Channel=\"DOut" + std::to_string(p.marker + 1) +
                           "\" State=\"true\"/><Wait Nr=\"2\" Type=\"Time\" Seconds=\"0.1\"/></Program>");
        }
        // Both interpreters get the same clock, memory and state machine, so a stop of either one
        // is reported to the sequence under test.
        for (IPO* ipo : {&motion, &direct}) {
            ipo->clock = &rig.clock;
            // Takes the start of the pass from the test clock, so that times compared with it
            // share one time base.
            ipo->passStart = rig.clock.MonotonicNow();
            ipo->SetMemory(&rig.memory);
            ipo->stateMachine = &fsm;
        }
        direct.replayMode.store(IPO::ReplayOnce);
        host.motion = &motion;
        host.direct = &direct;
        fsm.host = &host;
        // The sequence loads into and watches the motion interpreter only; the direct-move one
        // comes in through the host's StartProgram.
        fsm.ipo = &motion;
        fsm.clock = &rig.clock;
    }

    // Waits, bounded, for a load on the interpreter's thread to finish.
    void WaitForLoad()
    {
        // The limit is in real time because loading happens on a real thread, while the test clock
        // moves only when a test advances it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (motion.flagLoading.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A fatal assertion leaves only this helper. The test is marked as failed, but the calling
        // Cycle still carries on.
        ASSERT_FALSE(motion.flagLoading.load()) << "the load did not finish";
    }

    // One control cycle: the sequence while it is active, then the motion interpreter.
    void Cycle()
    {
        // Finishing the load first keeps the number of cycles independent of thread scheduling.
        WaitForLoad();
        if (host.active) {
            // Runs before the interpreter, so the sequence sees the outputs and run state left by
            // the previous cycle. When a program ends in one cycle, the sequence reacts in the
            // next.
            fsm.ProcessFSM(state);
        }
        motion.GetNextPosition(cycleMs, 100.0f, &state);
        // Time moves last, so the sequence and the interpreter see the same instant within a
        // cycle.
        rig.clock.AdvanceMs(cycleMs);
    }

    // Cycles until the sequence leaves state from; false when it does not within the cycles.
    bool RunUntilLeaving(int from, int maxCycles = 500)
    {
        // The state is checked before each cycle, so no further cycle runs once it has changed.
        // The default of 500 cycles is 5 s of test time; a released state needs about 200 ms: two
        // waits of 50 ms and a program of 100 ms.
        for (int i = 0; i < maxCycles && fsm.state.load() == from; ++i) {
            Cycle();
        }
        return fsm.state.load() != from;
    }

    // Enters a state directly, without running the ones before it. Init must come first because it
    // activates the sequence and sets the start state, which is then overwritten. Its output calls
    // and log lines are dropped so that checks see only what the state itself does; the host's
    // starts and restores counters are not reset.
    void InitIn(int s)
    {
        fsm.Init();
        fsm.state.store(s);
        host.outputCalls.clear();
        log.Clear();
    }

    // Inputs in neither list keep their value, and one named in both ends up off.
    void SetInputs(const std::vector<int>& on, const std::vector<int>& off)
    {
        for (int i : on) {
            state.digitalInputs[i] = true;
        }
        for (int i : off) {
            state.digitalInputs[i] = false;
        }
    }

    // Reads the robot state that the interpreter fills in, not the host's record, so it is true
    // only after the program's output statement has really run.
    bool Marker(int program) const { return state.digitalOutputs[program]; }

    TestSupport::ScratchDataRoot root;
    TestSupport::LogCapture log;
    // Googletest builds a new fixture for each test, so each one gets a rig of its own. The
    // references below must stay after this member, since members are initialised in declaration
    // order.
    Rig& rig = NewRig();
    IPO& motion = rig.motion;
    IPO& direct = rig.direct;
    RecordingHost& host = rig.host;
    StateMachineSGM& fsm = rig.fsm;
    DataTypes::RobotState state;
};

TEST_F(StateMachineSGMTest, ConstructionAndInit)
{
    // A machine without host, interpreter or clock is enough here: GetActive needs only the robot
    // state, where input 32 decides.
    StateMachineSGM fresh;
    EXPECT_EQ(fresh.state.load(), StateMachineSGM::StateIdle);
    DataTypes::RobotState s;
    EXPECT_FALSE(fresh.GetActive(s));
    s.digitalInputs[32] = true;
    EXPECT_TRUE(fresh.GetActive(s));

    // Set to repeat beforehand so that the change made by Init can be seen. A state moves on when
    // its program has ended, which a repeating program would not do.
    motion.replayMode.store(IPO::ReplayRepeat);
    fsm.Init();
    // Compares order as well as values: the seven outputs must be switched off in exactly this
    // sequence, with no other call between them.
    EXPECT_EQ(host.outputCalls, (std::vector<std::pair<int, bool>>{
                                    {33, false}, {34, false}, {30, false}, {31, false}, {0, false}, {32, false}, {25, false}}));
    EXPECT_EQ(host.motionMode, StateMachineSGM::motionModeFSM);
    EXPECT_EQ(motion.replayMode.load(), IPO::ReplayOnce);
    EXPECT_TRUE(host.active);
    EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateStart);
    EXPECT_TRUE(log.Contains("FSM EM67 initialized."));
    EXPECT_TRUE(log.Contains("FSM running in state  0"));
}

TEST_F(StateMachineSGMTest, StartStateArmsLoadsStartsAndEndsOnTheClock)
{
    state.digitalInputs[32] = true;
    fsm.Init();
    log.Clear();

    // Timeline from here: arm at 0 ms, nothing at 49, load at 50, nothing at 99, start at 100. The
    // second wait counts from the load, not from the arming.
    fsm.ProcessFSM(state);  // arm
    EXPECT_EQ(fsm.subStep.load(), StateMachineSGM::SubStepLoad);
    rig.clock.AdvanceMs(49);
    fsm.ProcessFSM(state);
    EXPECT_EQ(fsm.subStep.load(), StateMachineSGM::SubStepLoad) << "nothing before the 50 ms";
    rig.clock.AdvanceMs(1);
    fsm.ProcessFSM(state);  // load
    EXPECT_EQ(fsm.subStep.load(), StateMachineSGM::SubStepStart);
    // The load runs on its own thread, so the program name may be read only after it has finished.
    WaitForLoad();
    EXPECT_EQ(motion.GetLoadedProgramName(), "EM67_01_moveToHomePos.xml");
    rig.clock.AdvanceMs(49);
    fsm.ProcessFSM(state);
    EXPECT_EQ(host.starts, 0);
    rig.clock.AdvanceMs(1);
    fsm.ProcessFSM(state);  // start
    EXPECT_EQ(host.starts, 1);
    EXPECT_EQ(motion.GetRunState(), IPO::RunStateRunning);
    EXPECT_TRUE(host.active) << "stopping the idle direct-move interpreter at the start must not end the sequence";
    EXPECT_EQ(fsm.subStep.load(), StateMachineSGM::SubStepDone);

    // Done only once the home program has ended.
    int cycles = 0;
    // Written out instead of using Cycle, so that the state and output 30 are checked before every
    // interpreter pass. The limit of 100 cycles, 1 s of test time, ends the loop if the program
    // never stops.
    while (motion.GetRunState() == IPO::RunStateRunning && cycles < 100) {
        fsm.ProcessFSM(state);
        EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateStart);
        EXPECT_FALSE(host.Out(30));
        motion.GetNextPosition(cycleMs, 100.0f, &state);
        rig.clock.AdvanceMs(cycleMs);
        ++cycles;
    }
    EXPECT_GE(cycles, 10) << "the home program waits 100 ms";
    EXPECT_TRUE(Marker(1));
    // The interpreter stopped in the last pass of the loop, after the sequence had already looked,
    // so it takes one more call to notice the end and move on.
    fsm.ProcessFSM(state);  // done
    EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateIdle);
    EXPECT_EQ(fsm.subStep.load(), StateMachineSGM::SubStepArm);
    EXPECT_TRUE(host.Out(30));
    EXPECT_TRUE(host.Out(31));
    EXPECT_TRUE(log.Contains("FSM running in state  1"));
}

TEST_F(StateMachineSGMTest, TheStartStateWaitsForABusyInterpreterBeforeArming)
{
    state.digitalInputs[32] = true;
    fsm.Init();
    motion.AddCommandWait(1, 1000);
    // Started behind the sequence's back, so the interpreter is busy with a program that no state
    // asked for.
    motion.Start();
    fsm.ProcessFSM(state);
    EXPECT_EQ(fsm.subStep.load(), StateMachineSGM::SubStepArm);
    // A paused program no longer holds the arming back; only a running one does.
    motion.Pause(IPO::StopUser);
    fsm.ProcessFSM(state);
    EXPECT_EQ(fsm.subStep.load(), StateMachineSGM::SubStepLoad);
}

// ---------------------------------------------------------------------------------------------
// Every working state runs its program once the machine releases it, then hands on.

struct StateCase {
    // One row of the table: the state to begin in, the machine's inputs and the expected results.
    // The name becomes part of the test name, so it must be unique and free of spaces.
    const char* name;
    int state;
    std::vector<int> inputsOn;
    std::vector<int> inputsOff;
    int program;                  // marker of the program it runs
    // Checked as calls that were really made, not as final values.
    std::vector<int> switchedOff;  // outputs switched off while it works
    // Looked up among outputs 30, 31, 33 and 34 only; those of the four not listed must end up
    // off.
    std::vector<int> exitOn;      // outputs switched on when its program has ended
    int next;
};
// Googletest finds this through the argument's namespace, so it must stay beside the struct.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class StateTableTest : public StateMachineSGMTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTableTest, RunsItsProgramThenTakesTheExitActionAndTheNextState)
{
    const StateCase& c = GetParam();
    SetInputs(c.inputsOn, c.inputsOff);
    state.digitalInputs[32] = true;
    InitIn(c.state);
    ASSERT_TRUE(RunUntilLeaving(c.state)) << ::testing::PrintToString(log.Texts());

    EXPECT_EQ(fsm.state.load(), c.next);
    EXPECT_EQ(host.starts, 1);
    EXPECT_TRUE(host.active);
    EXPECT_EQ(motion.GetLoadedProgramName(), cellPrograms[c.program - 1].file);
    // Exactly one marker may be on, which shows both that the right program ran and that no other
    // did.
    for (int p = 1; p <= 6; ++p) {
        EXPECT_EQ(Marker(p), p == c.program) << "marker of program " << p;
    }
    EXPECT_EQ(motion.GetRunState(), IPO::RunStateStopped) << "the program ran to its end";
    for (int out : c.switchedOff) {
        // Out also returns false for a channel nobody touched, so only a counted call proves that
        // the state switched the output off.
        EXPECT_GE(host.Switched(out, false), 1) << "output " << out;
    }
    // Final values after the state is left. InMould switches 30 and 31 off while it works and 34
    // on at its end, so the expected result is off, off, off, on.
    for (int out : {30, 31, 33, 34}) {
        const bool expected = std::find(c.exitOn.begin(), c.exitOn.end(), out) != c.exitOn.end();
        EXPECT_EQ(host.Out(out), expected) << "output " << out;
    }
    EXPECT_TRUE(log.Contains("FSM running in state  " + std::to_string(c.next)));
}

// OutOfMould hands on to 1 and not to 0, so the cycle repeats as 1, 2, 3, 4, 5 and the home move
// of state 0 runs once per Init.
INSTANTIATE_TEST_SUITE_P(
    States, StateTableTest,
    ::testing::Values(StateCase{"Start", 0, {}, {}, 1, {}, {30, 31}, 1},
                      StateCase{"Idle", 1, {}, {}, 6, {}, {}, 2},
                      StateCase{"InMould", 2, {31, 34}, {30}, 2, {30, 31}, {34}, 3},
                      StateCase{"EjectorFront", 3, {33}, {34}, 3, {34}, {33}, 4},
                      StateCase{"EjectorBack", 4, {34}, {33}, 4, {33}, {}, 5},
                      StateCase{"OutOfMould", 5, {}, {}, 5, {}, {30, 31}, 1}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// Inputs not listed stay off, so each row shows in full what the machine signals.
struct BlockedCase {
    const char* name;
    int state;
    std::vector<int> inputsOn;
};
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class BlockedStateTest : public StateMachineSGMTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedStateTest, WaitsWithoutTheMachinesRelease)
{
    SetInputs(GetParam().inputsOn, {});
    state.digitalInputs[32] = true;
    InitIn(GetParam().state);
    // 100 cycles are 1 s of test time, far beyond the roughly 200 ms a released state needs, so
    // staying put means waiting and not merely being slow.
    EXPECT_FALSE(RunUntilLeaving(GetParam().state, 100));
    EXPECT_EQ(fsm.subStep.load(), StateMachineSGM::SubStepArm);
    EXPECT_EQ(host.starts, 0);
    // Waiting must have no effect on the machine: no output may be switched before the release,
    // not even to off.
    EXPECT_TRUE(host.outputCalls.empty());
    EXPECT_TRUE(host.active);
}

// InMould needs 31 and 34 on with 30 off, and each of its rows breaks one of these. EjectorFront
// wants 33 without 34 and EjectorBack the reverse, so both stay waiting while the two inputs are
// on together.
INSTANTIATE_TEST_SUITE_P(Releases, BlockedStateTest,
                         ::testing::Values(BlockedCase{"InMouldEntryBlocked", 2, {30, 31, 34}},
                                           BlockedCase{"InMouldNoEntryRelease", 2, {34}},
                                           BlockedCase{"InMouldNoPlaceRelease", 2, {31}},
                                           BlockedCase{"EjectorFrontPlaceReleaseStillOn", 3, {33, 34}},
                                           BlockedCase{"EjectorBackGrabReleaseStillOn", 4, {33, 34}}),
                         [](const ::testing::TestParamInfo<BlockedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Abort, failure, missing program.

TEST_F(StateMachineSGMTest, LosingAutoInTheMouldStateAbandonsTheCycle)
{
    // The releases for entering the mould are present, so the missing Auto input 32 is the only
    // reason left to end the cycle.
    SetInputs({31, 34}, {32});
    fsm.Init();
    fsm.state.store(StateMachineSGM::StateInMould);
    host.outputCalls.clear();
    fsm.ProcessFSM(state);

    EXPECT_TRUE(log.Contains("SGM: BA Auto nicht gesetzt --> Abbruch des Zyklus!"));
    EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateStart);
    EXPECT_FALSE(host.active);
    EXPECT_EQ(host.restores, 1);
    EXPECT_EQ(host.motionMode, motionModeBefore);
    // The abort switches off 32 and 25 only. Outputs 30 and 31 are not touched, so the robot is
    // not reported clear while it may be in the mould.
    EXPECT_EQ(host.outputCalls, (std::vector<std::pair<int, bool>>{{32, false}, {25, false}}));
    EXPECT_EQ(host.starts, 0);
}

TEST_F(StateMachineSGMTest, ARobotFailureSendsAnyStateToTheFaultStateOnce)
{
    state.digitalInputs[32] = true;
    // Output 25 carries the failure. The host only records calls and never writes to the robot
    // state, so Init switching 25 off does not clear it between the rounds.
    state.digitalOutputs[25] = true;
    for (int s = StateMachineSGM::StateStart; s <= StateMachineSGM::StateFault; ++s) {
        SCOPED_TRACE("state " + std::to_string(s));
        InitIn(s);
        for (int i = 0; i < 30; ++i) {
            Cycle();
        }
        EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateFault);
        // The message belongs to the transition: 30 cycles give one entry, and the round that
        // begins in the fault state, 6, gives none.
        EXPECT_EQ(log.Count("SGM-FSM: Received robot failure state, proceed to fail mode!"), s == 6 ? 0 : 1);
        // 300 ms: the clear outputs are held off every 100 ms.
        EXPECT_EQ(host.Switched(30, false), 3);
        EXPECT_EQ(host.Switched(31, false), 3);
        // InitIn does not reset this counter, so zero covers all rounds so far.
        EXPECT_EQ(host.starts, 0);
    }
    // Nothing but Stop or Init leaves it, not even the failure going away.
    state.digitalOutputs[25] = false;
    for (int i = 0; i < 30; ++i) {
        Cycle();
    }
    EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateFault);
    fsm.Stop();
    EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateStart);
    EXPECT_FALSE(host.active);
}

TEST_F(StateMachineSGMTest, AMissingProgramLetsTheStatePassWithoutMotion)
{
    // The fixture has already written the file; deleting it now is early enough, because a state
    // loads its program only when it reaches the load step.
    std::remove((root.Root() + "Data/Programs/EM67_03_grabPart.xml").c_str());
    SetInputs({33, 32}, {34});
    InitIn(StateMachineSGM::StateEjectorFront);
    ASSERT_TRUE(RunUntilLeaving(StateMachineSGM::StateEjectorFront));
    EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateEjectorBack);
    EXPECT_TRUE(host.Out(33));
    // The start is still requested. With nothing loaded the interpreter does not keep running, so
    // the state sees a finished program and takes its usual exit action, output 33 included.
    EXPECT_EQ(host.starts, 1);
    EXPECT_FALSE(Marker(3));
    EXPECT_FALSE(motion.IsProgramLoaded());
    EXPECT_TRUE(log.ContainsPart("Program not found: EM67_03_grabPart.xml"));
    EXPECT_TRUE(host.active);
}

// ---------------------------------------------------------------------------------------------
// Which interpreter stops end the sequence.

struct StopCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything; they get
    // both interpreters as arguments.
    void (*act)(IPO& motion, IPO& direct);
    bool ends;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SequenceStopTest : public StateMachineSGMTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SequenceStopTest, OnlyStoppingARunningOrPausedProgramEndsIt)
{
    state.digitalInputs[32] = true;
    InitIn(StateMachineSGM::StateIdle);
    // Into the run of the conveyor program.
    for (int i = 0; i < 500 && motion.GetRunState() != IPO::RunStateRunning; ++i) {
        Cycle();
    }
    ASSERT_EQ(motion.GetRunState(), IPO::RunStateRunning);
    GetParam().act(motion, direct);

    EXPECT_EQ(host.active, !GetParam().ends);
    EXPECT_EQ(host.restores, GetParam().ends ? 1 : 0);
    if (GetParam().ends) {
        EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateStart);
        EXPECT_FALSE(host.Out(32));
        // InitIn has discarded the calls made by Init, so this single one comes from the stop.
        EXPECT_EQ(host.Switched(25, false), 1);
    } else {
        EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateIdle);
        // Still being active is not enough: the program must also run to its end and hand over to
        // the next state.
        ASSERT_TRUE(RunUntilLeaving(StateMachineSGM::StateIdle));
        EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateInMould);
    }
}

// The paused row shows that the pause itself does not use up the stop, and that a different stop
// reason ends the sequence just as well. The two idle rows stop the direct-move interpreter while
// the motion program goes on running.
INSTANTIATE_TEST_SUITE_P(
    Stops, SequenceStopTest,
    ::testing::Values(StopCase{"RunningProgram", [](IPO& m, IPO&) { m.Stop(IPO::StopUser, ""); }, true},
                      StopCase{"PausedProgram",
                               [](IPO& m, IPO&) {
                                   m.Pause(IPO::StopUser);
                                   m.Stop(IPO::StopPLC, "");
                               },
                               true},
                      StopCase{"ErrorThatStops", [](IPO& m, IPO&) { m.ErrorState(IPO::StopException, true); }, true},
                      StopCase{"IdleDirectMoves", [](IPO&, IPO& d) { d.Stop(IPO::StopUser, ""); }, false},
                      StopCase{"IdleDirectMovesByReferencing",
                               [](IPO&, IPO& d) { d.Stop(IPO::StopReferencing, ""); }, false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(StateMachineSGMTest, InitAfterAStopHalfWayThroughARunBeginsWithTheHomeMove)
{
    state.digitalInputs[32] = true;
    InitIn(StateMachineSGM::StateEjectorFront);
    // Without a reset of this sub-step the start state would find itself at its last step with an
    // idle interpreter, and would signal output 30 without any home move.
    fsm.subStep.store(StateMachineSGM::SubStepDone);  // stopped while the grab program ran
    fsm.Stop();
    fsm.Init();
    host.outputCalls.clear();
    fsm.ProcessFSM(state);
    EXPECT_EQ(fsm.state.load(), StateMachineSGM::StateStart);
    // One call leads from Arm to Load, which proves that the sub-step was back at Arm.
    EXPECT_EQ(fsm.subStep.load(), StateMachineSGM::SubStepLoad);
    EXPECT_FALSE(host.Out(30)) << "no clear-of-mould signal before the robot has moved home";
    ASSERT_TRUE(RunUntilLeaving(StateMachineSGM::StateStart));
    EXPECT_TRUE(Marker(1));
    EXPECT_TRUE(host.Out(30));
}

TEST_F(StateMachineSGMTest, ManualModePulsesOutputTwentyThenSignalsClearAndManual)
{
    std::vector<std::string> shown;
    // The callback holds a reference to a local vector while the message object outlives the test,
    // so it must be removed again before the vector goes away.
    DisplayMessages::instance().SetServerMessageCallback([&shown](const std::string& text) { shown.push_back(text); });
    fsm.SetManualMode();
    DisplayMessages::instance().SetServerMessageCallback(nullptr);
    EXPECT_EQ(shown, std::vector<std::string>{"EM67 Manual Mode activated"});
    // Output 20 goes off first so that the following on is a clean edge whatever its earlier
    // value; 30, 31 and 32 follow only when the pulse is over.
    EXPECT_EQ(host.outputCalls, (std::vector<std::pair<int, bool>>{
                                    {20, false}, {20, true}, {20, false}, {30, true}, {31, true}, {32, true}}));
    // Three entries of 100 ms each; the parentheses choose the constructor taking a count and a
    // value.
    EXPECT_EQ(rig.clock.Sleeps(), (std::vector<std::chrono::nanoseconds>(3, std::chrono::milliseconds(100))));
}

} // namespace
