/*
 * Drives one interpreter through a program on a test clock, so that a test can check the
 * set-points cycle by cycle. Load puts a program in place, Run starts it and alternates
 * WaitForPath with Step, and Step moves the clock on and appends a sample. Errors reach the runner
 * through a context pointer, while events go through the process-wide activeRunner, which the
 * newest runner takes over.
 */
#include "support/OfflineRunner.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "foundation/LogSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "support/ScratchDataRoot.h"

namespace TestSupport {

namespace {

// Guards activeRunner and the append to its events, as the event callback has no context to tell
// runners apart.
std::mutex runnerMutex;
OfflineRunner* activeRunner = nullptr;

} // namespace

OfflineRunner::OfflineRunner(const ScratchDataRoot& root, PathGenerator* generator, IPO::IpoType type)
    : ipo_(std::make_unique<IPO>(type)), generator_(generator)
{
    LogSingleton::instance().SetWorkingDirectory(root.Root());
    ipo_->clock = &clock_;
    // Taken from the test clock, so that the pass start and the interpreter's clock share one time
    // base.
    ipo_->passStart = clock_.MonotonicNow();
    ipo_->SetMemory(&memory_);
    ipo_->pathGenerator = generator;
    ipo_->eventCallback = &OfflineRunner::OnEvent;
    ipo_->errorCallback = &OfflineRunner::OnError;
    ipo_->errorContext = this;
    ipo_->replayMode.store(IPO::ReplayOnce);
    std::lock_guard<std::mutex> lock(runnerMutex);
    activeRunner = this;
}

OfflineRunner::~OfflineRunner()
{
    // Members are destroyed after this body, so path threads get up to 20 s to end while the
    // interpreter and its memory still exist.
    if (generator_ != nullptr) {
        generator_->WaitForPathThreads(std::chrono::milliseconds(20000));
    }
    std::lock_guard<std::mutex> lock(runnerMutex);
    // A runner created later may have taken over; its registration must survive this one's end.
    if (activeRunner == this) {
        activeRunner = nullptr;
    }
}

void OfflineRunner::OnEvent(KVTEventType type, int command, int program, const std::string& text)
{
    std::lock_guard<std::mutex> lock(runnerMutex);
    if (activeRunner != nullptr) {
        activeRunner->events.push_back({type, command, program, text});
    }
}

void OfflineRunner::OnError(void* context, IPO*, bool)
{
    static_cast<OfflineRunner*>(context)->errorCalls++;
}

bool OfflineRunner::Load(const std::string& name, bool quiet)
{
    ipo_->LoadProgramSynchronous(name, quiet);
    std::lock_guard<std::mutex> lock(ipo_->programsMutex);
    // The load's outcome is judged by what stands afterwards: no program, or a first program
    // without commands, gives false.
    return !ipo_->programs.empty() && !ipo_->programs[0].commands.empty();
}

bool OfflineRunner::WaitForPath(std::chrono::milliseconds timeout)
{
    // The interpreter's generator of the moment: a test may have swapped in another one.
    PathGenerator* generator = ipo_->pathGenerator;
    if (generator == nullptr) {
        return true;
    }
    return generator->WaitForPathThreads(timeout);
}

void OfflineRunner::Step()
{
    // The pose is derived from the previous cycle's set-points, so it must be updated before they
    // are overwritten.
    if (poseKinematic != nullptr) {
        poseKinematic->SetJoints(state.jointSetpoints, false);
        poseKinematic->GetPosition(&state);
    }
    ipo_->GetNextPosition(cycleMs, overridePercent, &state);
    clock_.AdvanceMs(cycleMs);
    // Sample numbers start at 0 and run on over several calls of Run, because cycles is not reset
    // there.
    Sample sample{cycles, ipo_->currentCommand.load(), ipo_->activeProgram.load(), {}};
    std::copy(state.jointSetpoints, state.jointSetpoints + 9, sample.joints);
    samples.push_back(sample);
    ++cycles;
}

OfflineRunner::End OfflineRunner::Run(int maxCycles)
{
    ipo_->Start();
    for (int i = 0; i < maxCycles; ++i) {
        // The state is checked before a cycle, not after: with maxCycles 5, a program that stops
        // in its fifth cycle still returns CycleLimit.
        if (ipo_->GetRunState() != IPO::RunStateRunning) {
            return ipo_->GetRunState() == IPO::RunStatePaused ? End::Paused : End::Finished;
        }
        WaitForPath();
        Step();
    }
    return End::CycleLimit;
}

} // namespace TestSupport
