// The control cycle on a simulated robot: three second-generation joint modules on an in-process
// virtual bus, driven through RobotMaster from program files and direct moves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/SystemCounters.h"
#include "foundation/ThreadSetup.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "sim/SimBusRunner.h"
#include "sim/SimZelV2Robot.h"
#include "sim/VirtualCanHub.h"
#include "support/BareBusSocket.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"
#include "tests/core/GantryKit.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::EventRecorder;

using GantryKit::Joint;
using GantryKit::jointIds;
using GantryKit::WaitFor;

constexpr float gearScale = 100.0f;

// The robot: scratch data root, hub, simulated modules, and the controller connected to them.
class SimulatedRobot {
public:
    explicit SimulatedRobot(bool debugMode = true, const std::string& protocol = "ZELCANV2")
        : hub(Sim::VirtualCanHub::UniqueEndpoint("cycle"))
    {
        LogSingleton& log = LogSingleton::instance();
        log.SetWorkingDirectory(root.Path().string());
        ProcessHealth::instance().set_seriousFailReason("na");
        ProcessHealth::instance().set_opMode(opModeNormal);
        ControllerSettings::instance().set_robotGripper("");
        const std::string file = root.Write("Data/Robots/gantry.xml", GantryKit::RobotFile(protocol, debugMode));
        hub.Start();
        runner = std::make_unique<Sim::SimBusRunner>(hub.Endpoint());
        std::string error;
        EXPECT_TRUE(modules.Load(*runner, file, {}, &error)) << error;
        runner->Start();
        EventRecorder::Clear();
        rm = std::make_unique<RobotMaster>();
        rm->MotionInterpreter().eventCallback = &EventRecorder::Record;
        // Start-up gives the motion interpreter the project's replay mode; these programs run once.
        rm->MotionInterpreter().replayMode.store(IPO::ReplayOnce);
        rm->Init("Cell", "Robots/Gantry", "gantry.xml");
        EXPECT_EQ(ProcessHealth::instance().get_seriousFailReason(), "na");
        rm->Protocol()->can.SetEndpoint(hub.Endpoint());
        if (protocol != "None") {
            EXPECT_TRUE(rm->Protocol()->Connect());
        }
    }
    ~SimulatedRobot()
    {
        rm.reset();
        runner->Stop();
    }

    void Program(const std::string& name, const std::string& statements)
    {
        root.Write("Data/Programs/" + name, GantryKit::ProgramText(statements));
    }
    float Setpoint(int j) const { return rm->GetRobotState().jointSetpoints[j]; }
    // What module j was last told, in joint units.
    float ModulePosition(int j) const { return static_cast<float>(modules.joints[j]->RawPosition()) / gearScale; }
    bool ModulesAt(float a1, float a2, float a3) const
    {
        return std::fabs(ModulePosition(0) - a1) < 0.05f && std::fabs(ModulePosition(1) - a2) < 0.05f &&
               std::fabs(ModulePosition(2) - a3) < 0.05f;
    }
    bool Idle() const
    {
        return rm->MotionInterpreter().GetRunState() == IPO::RunStateStopped &&
               rm->DirectInterpreter().GetRunState() == IPO::RunStateStopped;
    }
    void WaitPeriods(long long n)
    {
        const long long target = rm->Cycle().PeriodCount() + n;
        ASSERT_TRUE(WaitFor([&] { return rm->Cycle().PeriodCount() >= target; }));
    }
    void Enable()
    {
        RobotMasterTestAccess::HardwareBusy(*rm).store(true);
        rm->Protocol()->ResetError();
        rm->Protocol()->EnableMotors(true);
        RobotMasterTestAccess::HardwareBusy(*rm).store(false);
        ASSERT_TRUE(WaitFor([&] { return rm->GetRobotState().hardwareState == "NoError"; }))
            << rm->GetRobotState().hardwareState;
    }

    TestSupport::ScratchDataRoot root;
    Sim::VirtualCanHub hub;
    std::unique_ptr<Sim::SimBusRunner> runner;
    Sim::SimZelV2Robot modules;
    std::unique_ptr<RobotMaster> rm;
};

TEST(ControlCycle, AProgramFileRunsOnTheSimulatedRobot)
{
    SimulatedRobot robot;
    robot.Program("move.xml", Joint(1, 100, 50, 20) + Joint(2, 150, 80, 40));
    // A copy of the kinematic for checking the pose, taken before the cycle uses the original.
    std::unique_ptr<RobotKinematic> model(robot.rm->Kinematic()->clone());
    robot.rm->FinishInit();
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("move.xml", true), 0);
    robot.rm->StartProgram();
    // The interpreter reports stopped just before it sends the end event: both are waited for.
    ASSERT_TRUE(WaitFor([&] {
        return robot.ModulesAt(150, 80, 40) && robot.Idle() &&
               !TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecEnd).empty();
    })) << robot.ModulePosition(0) << " " << robot.ModulePosition(1) << " " << robot.ModulePosition(2);
    EXPECT_NEAR(robot.Setpoint(0), 150.0f, 0.01f);
    // The first statement was passed on the way.
    const auto ends = TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecEnd);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_TRUE(TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecError).empty());
    // The published pose is the kinematic's pose of the set-points.
    const DataTypes::RobotState s = robot.rm->GetRobotState();
    EXPECT_EQ(s.kinematicState, 0);
    model->SetJoints(s.jointSetpoints, false);
    DataTypes::RobotState expected;
    model->GetPosition(&expected);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(s.pose(c, 3), expected.pose(c, 3), 0.01f) << c;
    }
}

TEST(ControlCycle, ADirectMoveDrivesTheJoints)
{
    SimulatedRobot robot;
    robot.rm->FinishInit();
    const float target[9] = {30, 60, 90, 0, 0, 0, 0, 0, 0};
    robot.rm->DirectInterpreter().MoveJoint(target, 50.0f);
    robot.rm->DirectInterpreter().Start();
    ASSERT_TRUE(WaitFor([&] { return robot.ModulesAt(30, 60, 90) && robot.Idle(); }));
}

TEST(ControlCycle, AKinematicErrorStopsTheProgramWithItsTextOnce)
{
    SimulatedRobot robot;
    robot.Program("far.xml", Joint(1, 100, 10, 10));
    // Records the interpreter's sleeps instead of sleeping.
    TestSupport::TestClock ipoClock;
    robot.rm->MotionInterpreter().clock = &ipoClock;
    robot.rm->FinishInit();
    // The controller's own limit is tighter than the planner's copy, so the cycle's check refuses.
    float limits[9][2];
    robot.rm->Kinematic()->GetMinMaxValues(limits);
    limits[0][1] = 40.0f;
    ASSERT_TRUE(robot.rm->Kinematic()->SetMinMaxValues(limits));
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("far.xml", true), 0);
    robot.rm->StartProgram();
    ASSERT_TRUE(WaitFor([&] { return robot.Idle() && robot.rm->MotionInterpreter().currentCommand.load() < 0; }));
    robot.WaitPeriods(20);
    const auto errors = TestSupport::EventsOfType(EventRecorder::Events(), KVTEventExecError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "Kinematic error: Joint limit max reached");
    EXPECT_EQ(robot.rm->MotionInterpreter().lastStopReason.load(), IPO::StopKinematicError);
    const DataTypes::RobotState s = robot.rm->GetRobotState();
    EXPECT_LE(s.jointSetpoints[0], 40.5f);
    EXPECT_LE(robot.ModulePosition(0), 40.5f);
    // The stop ran on the cycle thread without the interpreter's 50 ms settle wait.
    for (auto slept : ipoClock.Sleeps()) {
        EXPECT_NE(slept, std::chrono::nanoseconds(IPO::stopSettleMs * 1000000LL));
    }
    robot.rm.reset();
}

TEST(ControlCycle, WhileBusyNothingGoesOnTheBusButTheStateIsPublished)
{
    SimulatedRobot robot;
    robot.rm->FinishInit();
    robot.WaitPeriods(5);
    RobotMasterTestAccess::HardwareBusy(*robot.rm).store(true);
    robot.WaitPeriods(2);  // a period that had begun before the flag has ended
    // What that period sent may still wait, on a loaded machine, in the interface's transmit queue
    // and then in the hub's socket.
    ASSERT_TRUE(WaitFor([&] { return robot.rm->Protocol()->can.TransmitPending() == 0; }));
    ASSERT_TRUE(robot.hub.WaitDrained(5000ms));
    robot.hub.ClearLog();
    const long long before = robot.rm->Cycle().PeriodCount();
    robot.WaitPeriods(10);
    for (const auto& logged : robot.hub.FrameLog()) {
        const int id = static_cast<int>(logged.frame.id & Hardware::canStandardMask);
        EXPECT_TRUE(id != jointIds[0] && id != jointIds[1] && id != jointIds[2]) << "frame to module " << id;
    }
    EXPECT_GE(robot.rm->Cycle().PeriodCount(), before + 10);
    RobotMasterTestAccess::HardwareBusy(*robot.rm).store(false);
    EXPECT_TRUE(robot.hub.WaitForFrame(
        [](const Hardware::CanFrame& f) { return static_cast<int>(f.id & Hardware::canStandardMask) == jointIds[0]; },
        5000ms));
}

struct DebugCase {
    bool debugMode;
    bool moves;
};

class DebugMode : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugMode, DecidesWhetherAnUnfitRobotMoves)
{
    // The simulated modules start with their motors disabled: a hardware fault.
    SimulatedRobot robot(GetParam().debugMode);
    robot.Program("move.xml", Joint(1, 20, 20, 20));
    robot.rm->FinishInit();
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("move.xml", true), 0);
    robot.rm->MotionInterpreter().Start();
    ASSERT_TRUE(WaitFor([&] { return robot.Idle(); }));
    if (GetParam().moves) {
        ASSERT_TRUE(WaitFor([&] { return robot.ModulesAt(20, 20, 20); }));
        EXPECT_NE(robot.rm->MotionInterpreter().lastStopReason.load(), IPO::StopHardwareError);
    } else {
        EXPECT_EQ(robot.rm->MotionInterpreter().lastStopReason.load(), IPO::StopHardwareError);
        // A module error shows from its third reading, so the first periods still take a few
        // small steps out of 20.
        EXPECT_NEAR(robot.Setpoint(0), 0.0f, 0.5f);
        EXPECT_NE(robot.rm->GetRobotState().hardwareState, "NoError");
    }
}

INSTANTIATE_TEST_SUITE_P(OnOff, DebugMode, ::testing::Values(DebugCase{true, true}, DebugCase{false, false}),
                         [](const ::testing::TestParamInfo<DebugCase>& info) {
                             return std::string(info.param.debugMode ? "On" : "Off");
                         });

TEST(ControlCycle, CountsAReversalOnlyBeyondATenthFromTheTurningPoint)
{
    // Reversals are counted only while the hardware is fit, so the modules are enabled.
    SimulatedRobot robot;
    robot.rm->FinishInit();
    robot.Enable();
    const int j1 = SystemCounters::instance().GetSystemVar(SysVarJointDirChanges1);
    const int j2 = SystemCounters::instance().GetSystemVar(SysVarJointDirChanges1 + 1);
    auto move = [&](float a1, float a2) {
        const float target[9] = {a1, a2, 0, 0, 0, 0, 0, 0, 0};
        robot.rm->DirectInterpreter().MoveJoint(target, 100.0f);
        robot.rm->DirectInterpreter().Start();
        ASSERT_TRUE(WaitFor([&] { return robot.ModulesAt(a1, a2, 0) && robot.Idle(); }))
            << a1 << ": " << robot.ModulePosition(0) << " " << robot.ModulePosition(1) << " " << robot.Idle() << " "
            << robot.rm->DirectInterpreter().lastStopReason.load() << " " << robot.rm->GetRobotState().hardwareState;
        robot.WaitPeriods(2 * ControlCycle::statisticsPeriods);  // one whole statistics window at rest
    };
    move(20, 0.05f);
    move(10, 0.0f);   // joint 1 turns; joint 2 goes back by less than 0.1
    move(10.05f, 0.0f);
    // The direction flag starts as "down": the first move up counts, so does the turn back.
    EXPECT_EQ(SystemCounters::instance().GetSystemVar(SysVarJointDirChanges1) - j1, 2);
    EXPECT_EQ(SystemCounters::instance().GetSystemVar(SysVarJointDirChanges1 + 1) - j2, 0);
}

TEST(ControlCycle, ModulesEnabledBeforeTheFirstPeriodLetADirectMoveRunWithoutDebugMode)
{
    // Modules that have answered once count as alive for the reply age (2 s), so the first
    // periods never take them for dead however late a loaded machine delivers their replies, and
    // without DebugMode nothing stops the move.
    TestSupport::LogCapture capture;
    SimulatedRobot robot(false);
    // The controller is still busy until FinishInit: the cycle sends nothing meanwhile.
    robot.rm->Protocol()->ResetError();
    robot.rm->Protocol()->EnableMotors(true);
    ASSERT_TRUE(WaitFor([&] {
        for (const Sim::SimZelV2JointModule* module : robot.modules.joints) {
            if (!module->Enabled()) {
                return false;
            }
        }
        return true;
    }));
    // One exchange at rest, waited for until every module's reply is in the table.
    robot.rm->Protocol()->SetJoints(DataTypes::RobotState());
    ASSERT_TRUE(WaitFor([&] {
        for (const Sim::SimZelV2JointModule* module : robot.modules.joints) {
            if (robot.rm->Protocol()->can.GetLastRecord(module->CanId() + 1).length == 0) {
                return false;
            }
        }
        return true;
    }));
    robot.rm->FinishInit();
    const float target[9] = {30, 60, 90, 0, 0, 0, 0, 0, 0};
    robot.rm->DirectInterpreter().MoveJoint(target, 50.0f);
    robot.rm->DirectInterpreter().Start();
    // The move ends in the period whose set-points are still on their way to the modules.
    EXPECT_TRUE(WaitFor([&] { return robot.Idle() && robot.ModulesAt(30, 60, 90); }))
        << robot.ModulePosition(0) << " " << robot.ModulePosition(1) << " " << robot.ModulePosition(2) << " "
        << robot.Idle();
    EXPECT_NE(robot.rm->DirectInterpreter().lastStopReason.load(), IPO::StopHardwareError);
    EXPECT_EQ(robot.rm->GetRobotState().hardwareState, "NoError");
    EXPECT_FALSE(capture.ContainsPart("module dead"));
    EXPECT_FALSE(capture.ContainsPart("Resetting DOuts on error"));
}

TEST(ControlCycle, ARobotWithoutBusModulesRunsOnTheDoNothingProtocol)
{
    SimulatedRobot robot(true, "None");
    robot.Program("move.xml", Joint(1, 10, 20, 30));
    robot.rm->FinishInit();
    ASSERT_EQ(robot.rm->MotionInterpreter().LoadProgramSynchronous("move.xml", true), 0);
    robot.rm->StartProgram();
    ASSERT_TRUE(WaitFor([&] { return robot.Idle() && std::fabs(robot.Setpoint(2) - 30.0f) < 0.01f; }));
}

} // namespace

// ---- scheduling and timing of the cycle thread ----

struct SchedulingCase {
    const char* name;
    int priority;
};

class CycleScheduling : public ::testing::TestWithParam<SchedulingCase> {};

TEST_P(CycleScheduling, TheCycleThreadRunsAtItsRealTimePriorityOrSaysWhyNot)
{
    TestSupport::LogCapture log;
    SimulatedRobot robot;
    RobotMasterTestAccess::CyclePriority(*robot.rm) = GetParam().priority;
    int policy = -1;
    sched_param param{};
    robot.rm->Cycle().SetPeriodProbe([&](bool start, std::int64_t) {
        if (start && policy == -1) {
            pthread_getschedparam(pthread_self(), &policy, &param);
        }
    });
    robot.rm->FinishInit();
    robot.WaitPeriods(3);
    if (GetParam().priority == 0) {
        EXPECT_FALSE(robot.rm->Cycle().RealTime());
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_TRUE(log.Contains("RobotMainLoop is executing at priority 0"));
    } else if (robot.rm->Cycle().RealTime()) {
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(param.sched_priority, GetParam().priority);
        EXPECT_TRUE(log.Contains("RobotMainLoop is executing at priority " + std::to_string(GetParam().priority)));
    } else {
        // A machine that refuses the priority: the cycle runs on at default scheduling.
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_TRUE(log.Contains("RobotMainLoop is executing at priority 0"));
    }
    robot.rm.reset();
}

INSTANTIATE_TEST_SUITE_P(Priorities, CycleScheduling,
                         ::testing::Values(SchedulingCase{"Default", RobotMaster::cyclePriorityDefault},
                                           SchedulingCase{"Off", 0}, SchedulingCase{"Low", 1}),
                         [](const ::testing::TestParamInfo<SchedulingCase>& info) { return std::string(info.param.name); });

TEST(ControlCycle, PeriodsAnOverrunLetPassAreCountedAndReported)
{
    TestSupport::LogCapture log;
    SimulatedRobot robot;
    std::atomic<int> starts{0};
    // One period works 35 ms at a 10 ms cycle: the next period starts at the fourth deadline or later.
    robot.rm->Cycle().SetPeriodProbe([&](bool start, std::int64_t) {
        if (start && starts.fetch_add(1) == 5) {
            std::this_thread::sleep_for(35ms);
        }
    });
    robot.rm->FinishInit();
    ASSERT_TRUE(WaitFor([&] { return starts.load() > 10; }));
    const long long skipped = robot.rm->Cycle().SkippedPeriods();
    EXPECT_GE(skipped, 3);
    robot.rm->GetFrequency();
    // Overruns of a loaded machine may add their own; the line tells the count as it was read.
    EXPECT_TRUE(log.ContainsPart("RobotThread skipped "));
    EXPECT_TRUE(log.ContainsPart(" periods (overruns), "));
    robot.rm.reset();
}

// ---- the threads the cycle starts ----

namespace {

struct ThreadInfo {
    int tid;
    std::string name;
    int policy;
    int priority;
};

// Every thread of this process: its name and its scheduling.
std::vector<ThreadInfo> ThreadsOfThisProcess()
{
    std::vector<ThreadInfo> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const int tid = std::atoi(entry.path().filename().c_str());
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        sched_param param{};
        const int policy = sched_getscheduler(tid);
        sched_getparam(tid, &param);
        if (policy >= 0)
            threads.push_back({tid, name, policy & ~SCHED_RESET_ON_FORK, param.sched_priority});
    }
    return threads;
}

std::vector<ThreadInfo> Named(const std::string& name)
{
    std::vector<ThreadInfo> found;
    for (const ThreadInfo& t : ThreadsOfThisProcess())
        if (t.name == name)
            found.push_back(t);
    return found;
}

// The calling thread's scheduling for the scope: batch scheduling stands for an inherited one that
// any user may set (a real-time priority may be refused), and the threads started from here
// inherit it unless they set their own.
class InheritedScheduling {
public:
    explicit InheritedScheduling(int policy)
    {
        sched_param param{};
        applied_ = pthread_setschedparam(pthread_self(), policy, &param) == 0;
    }
    ~InheritedScheduling()
    {
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    bool Applied() const { return applied_; }

private:
    bool applied_ = false;
};

} // namespace

TEST(CycleThreads, ThreadsTheCycleStartsRunAtNormalSchedulingAndEveryOneIsNamed)
{
    TestSupport::ScratchDataRoot root;
    LogSingleton& log = LogSingleton::instance();
    log.SetWorkingDirectory(root.Path().string());
    ProcessHealth::instance().set_seriousFailReason("na");
    ProcessHealth::instance().set_opMode(opModeNormal);
    ControllerSettings::instance().set_robotGripper("");
    root.Write("Data/Robots/gantry.xml", GantryKit::RobotFile("ZELCANV2", true));
    // A bus that reads nothing: the cycle's frames soon wait in the transmit queue, so the cycle
    // thread itself starts the CAN write thread.
    const std::string endpoint = Sim::VirtualCanHub::UniqueEndpoint("threads");
    const int bus = TestSupport::BareBusSocket(endpoint);
    ASSERT_GE(bus, 0);
    {
        InheritedScheduling inherited(SCHED_BATCH);
        ASSERT_TRUE(inherited.Applied());
        RobotMaster rm;
        rm.Init("Cell", "Robots/Gantry", "gantry.xml");
        rm.Protocol()->can.SetEndpoint(endpoint);
        ASSERT_TRUE(rm.Protocol()->Connect());
        rm.FinishInit();
        ASSERT_TRUE(WaitFor([&] { return !Named("can-write").empty() && rm.Cycle().PeriodCount() > 3; }));

        const bool realTime = rm.Cycle().RealTime();
        const auto cycle = Named("cycle");
        ASSERT_EQ(cycle.size(), 1u);
        if (realTime) {
            EXPECT_EQ(cycle[0].policy, SCHED_FIFO);
            EXPECT_EQ(cycle[0].priority, RobotMaster::cyclePriorityDefault);
        }
        const auto reader = Named("can-read");
        ASSERT_EQ(reader.size(), 1u);
        // The read thread runs just below the cycle, or at normal scheduling where that is refused;
        // never at what the thread that connected had.
        EXPECT_EQ(reader[0].policy, realTime ? SCHED_FIFO : SCHED_OTHER);
        for (const char* name : {"can-write", "log-writer"}) {
            const auto threads = Named(name);
            ASSERT_FALSE(threads.empty()) << name;
            for (const ThreadInfo& t : threads) {
                EXPECT_EQ(t.policy, SCHED_OTHER) << name;
                EXPECT_EQ(t.priority, 0) << name;
            }
        }
        // No thread but the two keeps a real-time priority.
        for (const ThreadInfo& t : ThreadsOfThisProcess()) {
            if (t.name != "cycle" && t.name != "can-read") {
                EXPECT_NE(t.policy, SCHED_FIFO) << t.name;
            }
        }
        rm.StopMainLoop();
        rm.Protocol()->Disconnect();
    }
    ::close(bus);
}

TEST(CycleThreads, AThreadSetsItsOwnNameAndNormalSchedulingWhateverItInherits)
{
    // A real-time priority where the machine allows it, else batch scheduling: either way the new
    // thread would inherit it.
    InheritedScheduling fifo(SCHED_FIFO);
    std::optional<InheritedScheduling> batch;
    if (!fifo.Applied())
        batch.emplace(SCHED_BATCH);
    int policy = -1;
    char name[16] = {};
    std::thread([&] {
        ThreadSetup::Begin("a-long-thread-name");
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        pthread_getname_np(pthread_self(), name, sizeof name);
    }).join();
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_STREQ(name, "a-long-thread-n");
}

// ---- the wait for the next period ----

namespace {

// The system's clock, recording what the cycle sleeps for.
class RecordingClock : public Clock {
public:
    MonotonicTime MonotonicNow() const override { return Clock::System().MonotonicNow(); }
    RealTime RealTimeNow() const override { return Clock::System().RealTimeNow(); }
    void SleepFor(std::chrono::nanoseconds duration) override
    {
        relative.fetch_add(1);
        Clock::System().SleepFor(duration);
    }
    void SleepUntil(MonotonicTime deadline) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            deadlines.push_back(deadline);
        }
        Clock::System().SleepUntil(deadline);
    }
    std::atomic<int> relative{0};
    mutable std::mutex mutex;
    std::vector<MonotonicTime> deadlines;
};

struct WaitCase {
    const char* name;
    int priority;
};

class CycleWait : public ::testing::TestWithParam<WaitCase> {};

} // namespace

TEST_P(CycleWait, SleepsToAnAbsoluteDeadlineAndPollsOnlyAtARealTimePriority)
{
    SimulatedRobot robot(true, "None");
    RecordingClock clock;
    robot.rm->SetClock(&clock);
    RobotMasterTestAccess::CyclePriority(*robot.rm) = GetParam().priority;
    robot.rm->FinishInit();
    clock.relative.store(0);  // the start-up's own pause, before the cycle
    robot.WaitPeriods(5);
    const bool realTime = robot.rm->Cycle().RealTime();
    robot.rm->StopMainLoop();
    std::vector<Clock::MonotonicTime> deadlines;
    {
        std::lock_guard<std::mutex> lock(clock.mutex);
        deadlines = clock.deadlines;
    }
    ASSERT_GE(deadlines.size(), 4u);
    // At a real-time priority the last stretch before the deadline is polled; otherwise the
    // sleep ends at the deadline itself, a multiple of the 10 ms period.
    const std::int64_t poll = realTime ? RobotMaster::cyclePollUsDefault : 0;
    for (const Clock::MonotonicTime& d : deadlines) {
        const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d.time_since_epoch()).count();
        EXPECT_EQ((us + poll) % 10000, 0) << us;
    }
    EXPECT_EQ(clock.relative.load(), 0) << "a relative sleep in the cycle's wait";
    robot.rm.reset();
}

INSTANTIATE_TEST_SUITE_P(Priorities, CycleWait,
                         ::testing::Values(WaitCase{"DefaultScheduling", 0},
                                           WaitCase{"RealTime", RobotMaster::cyclePriorityDefault}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });
