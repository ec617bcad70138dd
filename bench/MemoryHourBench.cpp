// Memory of the interpreter running a repeating program with a sub-program and outputs for an
// hour of simulated 10 ms cycles (offline, on a clock that only the run advances): the resident
// size after the first simulated minute and after the hour, and the growth between them.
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

#include "BenchLog.h"
#include "foundation/Clock.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "motion/IPO.h"
#include "motion/PathGenerator_01Joint.h"
#include "programs/ProgramMemory.h"

namespace {

// Time moves only when the run says so; the interpreter's sleeps pass at once.
class SimulatedClock : public Clock {
public:
    MonotonicTime MonotonicNow() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    RealTime RealTimeNow() const override { return RealTime{} + (MonotonicNow() - MonotonicTime{}); }
    void SleepFor(std::chrono::nanoseconds duration) override { Advance(duration); }
    void SleepUntil(MonotonicTime deadline) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = std::max(now_, deadline);
    }
    void Advance(std::chrono::nanoseconds duration)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    }

private:
    mutable std::mutex mutex_;
    MonotonicTime now_{std::chrono::hours(1)};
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

} // namespace
