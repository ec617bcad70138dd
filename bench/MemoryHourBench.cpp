// Memory over an hour of a repeating program with a sub-program and outputs, simulated offline on
// a clock that only the run advances: the interpreter alone for an hour of 10 ms cycles, and the
// whole controller (control cycle, interpreter, path generator, protocol, log) for an hour of its
// own 10 ms periods. The resident size after the first simulated minute and after the hour, and
// the growth between them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BenchKit.h"
#include "BenchLog.h"
#include "core/RobotMaster.h"
#include "foundation/Clock.h"
#include "foundation/SystemCounters.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "motion/IPO.h"
#include "motion/PathGenerator_01Joint.h"
#include "programs/ProgramMemory.h"

namespace {

// Time moves only when the run says so; the interpreter's sleeps pass at once. For a caller that
// polls the clock until a deadline (the control cycle), every look moves it by lookStep; a sleep
// until a deadline lasts realSleep of real time, so the threads beside the caller keep up.
class SimulatedClock : public Clock {
public:
    explicit SimulatedClock(std::chrono::microseconds lookStep = std::chrono::microseconds(0),
                            std::chrono::microseconds realSleep = std::chrono::microseconds(0))
        : lookStep_(lookStep), realSleep_(realSleep)
    {
    }
    MonotonicTime MonotonicNow() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += lookStep_;
        return now_;
    }
    RealTime RealTimeNow() const override { return RealTime{} + (MonotonicNow() - MonotonicTime{}); }
    void SleepFor(std::chrono::nanoseconds duration) override { Advance(duration); }
    void SleepUntil(MonotonicTime deadline) override
    {
        if (realSleep_.count() > 0) {
            std::this_thread::sleep_for(realSleep_);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = std::max(now_, deadline);
    }
    void Advance(std::chrono::nanoseconds duration)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    }

private:
    const std::chrono::microseconds lookStep_;
    const std::chrono::microseconds realSleep_;
    mutable std::mutex mutex_;
    mutable MonotonicTime now_{std::chrono::hours(1)};
};

long ResidentKb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::string Joint(int nr, const char* joints)
{
    return "<Joint Nr=\"" + std::to_string(nr) + "\" " + joints +
           " e1=\"0\" e2=\"0\" e3=\"0\" velPercent=\"80\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" Descr=\"\"/>\n";
}

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Data/Programs/Loop.xml: two joint motions, outputs and the sub-program Sub.xml (two joint
// motions and an output), in the data root.
void WritePrograms(const std::filesystem::path& root)
{
    const std::string head = "<?xml version=\"1.0\"?>\n<Program>\n";
    WriteFile(root / "Data/Programs/Sub.xml",
              head + Joint(1, "a1=\"10\" a2=\"20\" a3=\"30\" a4=\"0\" a5=\"45\" a6=\"0\"") +
                  "<Output Nr=\"2\" Channel=\"DOut2\" State=\"true\"/>\n" +
                  Joint(3, "a1=\"-10\" a2=\"15\" a3=\"25\" a4=\"5\" a5=\"40\" a6=\"5\"") + "</Program>\n");
    WriteFile(root / "Data/Programs/Loop.xml",
              head + Joint(1, "a1=\"-30\" a2=\"10\" a3=\"20\" a4=\"0\" a5=\"45\" a6=\"-10\"") +
                  "<Output Nr=\"2\" Channel=\"DOut1\" State=\"true\"/>\n<Sub Nr=\"3\" File=\"Sub.xml\"/>\n" +
                  "<Output Nr=\"4\" Channel=\"DOut1\" State=\"false\"/>\n" +
                  Joint(5, "a1=\"30\" a2=\"5\" a3=\"15\" a4=\"-5\" a5=\"50\" a6=\"10\"") + "</Program>\n");
}

// The argument is the simulated run time in minutes.
void BM_RepeatingProgramMemory(benchmark::State& st)
{
    LogSingleton& log = Bench::QuietLog();
    std::string folder = (std::filesystem::temp_directory_path() / "velnor-bench-memory-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        st.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path root(folder);
    WritePrograms(root);
    log.SetWorkingDirectory(folder + "/");

    SimulatedClock clock;
    RobotKinematicSixAxis arm;
    std::unique_ptr<RobotKinematic> plan(arm.clone());
    PathGenerator_01Joint generator(5);
    generator.Init(true, 50, true);
    float vel[9] = {60, 60, 60, 90, 90, 90, 60, 60, 60};
    float acc[9] = {150, 150, 150, 150, 150, 150, 150, 150, 150};
    generator.InitVelAcc(vel, acc, acc, 0, 0, 0, 0, 0, 0);
    generator.kinematic = plan.get();
    Programs::ProgramMemory memory;
    IPO ipo(IPO::IpoTypeMotion);
    ipo.clock = &clock;
    ipo.passStart = clock.MonotonicNow();
    ipo.SetMemory(&memory);
    ipo.pathGenerator = &generator;
    ipo.replayMode.store(IPO::ReplayRepeat);
    if (ipo.LoadProgramSynchronous("Loop.xml", true) != 0) {
        st.SkipWithError("program not loaded");
        return;
    }

    const long long cyclesPerMinute = 6000;
    const long long cycles = st.range(0) * cyclesPerMinute;
    long firstMinute = 0;
    long last = 0;
    long long subReturns = 0;
    for (auto _ : st) {
        DataTypes::RobotState state;
        const float start[9] = {-30, 10, 20, 0, 45, -10, 0, 0, 0};
        std::copy(start, start + 9, state.jointSetpoints);
        ipo.Start();
        for (long long c = 0; c < cycles; ++c) {
            // Each path is complete before the cycle that needs it, whatever the machine's speed.
            generator.WaitForPathThreads(std::chrono::seconds(20));
            const int before = ipo.activeProgram.load();
            ipo.GetNextPosition(10, 100.0f, &state);
            clock.Advance(std::chrono::milliseconds(10));
            // Once a pass of the main program: back from the sub-program.
            subReturns += before > 0 && ipo.activeProgram.load() == 0 ? 1 : 0;
            if (c == cyclesPerMinute) {
                firstMinute = ResidentKb();
            }
            if (ipo.GetRunState() != IPO::RunStateRunning) {
                st.SkipWithError("the program stopped");
                break;
            }
        }
        last = ResidentKb();
        ipo.Stop(IPO::StopShutdown, "");
        generator.WaitForPathThreads(std::chrono::seconds(20));
    }
    st.counters["rss_first_minute_kB"] = static_cast<double>(firstMinute);
    st.counters["rss_end_kB"] = static_cast<double>(last);
    st.counters["growth_kB"] = static_cast<double>(last - firstMinute);
    st.counters["sub_returns"] = static_cast<double>(subReturns);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_RepeatingProgramMemory)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// The whole controller on the bus protocol without modules, its cycle thread at default scheduling
// on the simulated clock: each period's wait jumps to its deadline (after 100 us of real time, so
// the path threads keep pace with the program). The argument is the simulated run time in minutes.
void BM_ControllerMemory(benchmark::State& st)
{
    LogSingleton& log = Bench::QuietLog(false);
    std::string robot = Bench::RobotFile(10, 0);
    robot.replace(robot.find("ZELCANV2"), 8, "None");
    const Bench::BenchProject project(log, "velnor-bench-controller-memory", robot);
    WritePrograms(project.RobotPath().parent_path().parent_path().parent_path());

    const long long periodsPerMinute = 6000;
    const long long periods = st.range(0) * periodsPerMinute;
    long firstMinute = 0;
    long last = 0;
    long long passes = 0;
    double passSeconds = 0;
    long long skipped = 0;
    for (auto _ : st) {
        SimulatedClock clock(std::chrono::microseconds(100), std::chrono::microseconds(100));
        RobotMaster rm;
        rm.SetClock(&clock);
        rm.MotionInterpreter().clock = &clock;
        rm.MotionInterpreter().replayMode.store(IPO::ReplayRepeat);
        rm.Init("bench", "bench", "bench.xml");
        rm.FinishInit();
        if (rm.MotionInterpreter().LoadProgramSynchronous("Loop.xml", true) != 0) {
            st.SkipWithError("program not loaded");
            return;
        }
        const int startsBefore = SystemCounters::instance().GetSystemVar(SysVarProgramStarts);
        const long long periodsBefore = rm.Cycle().PeriodCount();
        const long long skippedBefore = rm.Cycle().SkippedPeriods();
        rm.StartProgram();
        while (rm.Cycle().PeriodCount() - periodsBefore < periodsPerMinute) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        firstMinute = ResidentKb();
        while (rm.Cycle().PeriodCount() - periodsBefore < periods) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (rm.MotionInterpreter().GetRunState() != IPO::RunStateRunning) {
                st.SkipWithError("the program stopped");
                break;
            }
        }
        last = ResidentKb();
        passes = SystemCounters::instance().GetSystemVar(SysVarProgramStarts) - startsBefore;
        passSeconds = static_cast<double>(rm.MotionInterpreter().lastProgramDuration.load()) / 1e9;
        skipped = rm.Cycle().SkippedPeriods() - skippedBefore;
        rm.MotionInterpreter().Stop(IPO::StopUser, "");
        rm.StopMainLoop();
    }
    std::printf("controller on the simulated clock, %lld periods of 10 ms: %ld kB after the first minute, %ld kB "
                "after the run, %lld program passes of %.2f s, %lld periods skipped\n",
                periods, firstMinute, last, passes, passSeconds, skipped);
    st.counters["rss_first_minute_kB"] = static_cast<double>(firstMinute);
    st.counters["rss_end_kB"] = static_cast<double>(last);
    st.counters["growth_kB"] = static_cast<double>(last - firstMinute);
    st.counters["passes"] = static_cast<double>(passes);
    st.counters["pass_s"] = passSeconds;
    st.counters["skipped"] = static_cast<double>(skipped);
}
BENCHMARK(BM_ControllerMemory)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
