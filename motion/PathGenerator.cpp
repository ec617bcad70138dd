#include "motion/PathGenerator.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "programs/Command.h"
#include "foundation/ThreadSetup.h"

namespace {

constexpr std::size_t reportTextMax = 1023;

int AtLeastOne(int n)
{
    return n < 1 ? 1 : n;
}

} // namespace

PathGenerator::PathGenerator(int lookAheadValue)
    : lookAhead(AtLeastOne(lookAheadValue)),
      commands(static_cast<std::size_t>(lookAhead) + 1),
      timeTable(2 * (static_cast<std::size_t>(lookAhead) + 1), 0.0f),
      commandIndices(static_cast<std::size_t>(lookAhead) + 1, 0),
      successorIndices(static_cast<std::size_t>(lookAhead) + 1, 0)
{
    sem_init(&jobs_, 0, 0);
    // Made now, so that no path of the control cycle waits for a thread to be made; should that
    // fail, the first path tries again.
    try {
        StartWorker();
    } catch (const std::system_error&) {
    }
}

PathGenerator::~PathGenerator()
{
    // A computation still inside the try-lock loop must not outlive the object it polls.
    WaitForPathThreads(std::chrono::milliseconds(10000));
    workerStop_.store(true);
    sem_post(&jobs_);
    if (worker_.joinable()) {
        worker_.join();
    }
    sem_destroy(&jobs_);
}

void PathGenerator::StartWorker()
{
    std::call_once(workerStarted_, [this] { worker_ = std::thread(&PathGenerator::WorkerLoop, this); });
}

void PathGenerator::WorkerLoop()
{
    // The first plan may be asked for on the cycle thread: planning runs at normal priority.
    ThreadSetup::Begin("path-plan");
    for (;;) {
        if (sem_wait(&jobs_) != 0) {
            continue;  // interrupted by a signal
        }
        if (workerStop_.load()) {
            return;
        }
        threadPathGeneration(this);
    }
}

bool PathGenerator::IdleForSetUp()
{
    if (activeThreads.load() == 0) {
        return true;
    }
    waiting.store(true);
    return false;
}

void PathGenerator::SetNextCmd(std::shared_ptr<Command> cmd, int index, int successor)
{
    if (!AppendCommand(std::move(cmd), index, successor)) {
        LogSingleton::instance().addFormat("PathGen: Could not set Position, look-ahead is limited to %d", lookAhead);
    }
}

bool PathGenerator::AppendCommand(std::shared_ptr<Command> cmd, int index, int successor)
{
    if (commandCount >= lookAhead || commandCount < 0 ||
        static_cast<std::size_t>(commandCount) >= commands.size()) {
        return false;
    }
    const auto slot = static_cast<std::size_t>(commandCount);
    commands[slot] = std::move(cmd);
    commandIndices[slot] = index;
    successorIndices[slot] = successor;
    ++commandCount;
    return true;
}

void PathGenerator::ComputePathStartThread()
{
    optimize.store(ControllerSettings::instance().get_pathGeneratorFlagOptimize());
    try {
        StartWorker();  // made by the constructor unless that failed
    } catch (const std::system_error& e) {
        LogSingleton::instance().addFormat("PathGen: could not start the path thread: %s", e.what());
        // The path will never be ready: let the interpreter stop the program.
        status.store(-1);
        return;
    }
    // A computation that runs or waits gives up for this newer one, as a second path thread did.
    if (activeThreads.fetch_add(1) > 0) {
        waiting.store(true);
    }
    sem_post(&jobs_);
}

void PathGenerator::SetLookAhead(int n)
{
    lookAhead = AtLeastOne(n);
    const auto slots = static_cast<std::size_t>(lookAhead) + 1;
    commands.resize(slots);
    commandIndices.resize(slots, 0);
    successorIndices.resize(slots, 0);
    if (timeTable.size() < 2 * slots) {
        timeTable.resize(2 * slots, 0.0f);
    }
    if (commandCount > lookAhead) {
        commandCount = lookAhead;
    }
}

float PathGenerator::signum(float x)
{
    if (x > 0.0f) {
        return 1.0f;
    }
    if (x == 0.0f) {
        return 0.0f;
    }
    return -1.0f;
}

std::int64_t PathGenerator::maximum(std::int64_t a, std::int64_t b)
{
    return a < b ? b : a;
}

bool PathGenerator::WaitForPathThreads(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (activeThreads.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::unique_lock<std::mutex> PathGenerator::LockForSetUp()
{
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        waiting.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(lockPollMs));
        lock.try_lock();
    }
    // The previous path is over from here on; the next path thread clears waiting.
    pathReady.store(false, std::memory_order_release);
    return lock;
}

bool PathGenerator::PublishPath()
{
    if (waiting.load()) {
        return false;
    }
    pathReady.store(true, std::memory_order_release);
    return true;
}

void PathGenerator::ReportFailure(const char* logText, const std::string& reportText)
{
    LogSingleton::instance().add(logText);
    IpoEventCallback callback = eventCallback.load();
    if (callback == nullptr) {
        return;
    }
    std::string text = reportText.size() > reportTextMax ? reportText.substr(0, reportTextMax) : reportText;
    try {
        callback(KVTEventExecError, 0, 0, text);
    } catch (const std::exception& e) {
        LogSingleton::instance().addFormat("PathGen: error report failed: %s", e.what());
    } catch (...) {
        LogSingleton::instance().add("PathGen: error report failed");
    }
}

void PathGenerator::RunPathThread()
{
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        waiting.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(lockPollMs));
        lock.try_lock();
    }
    waiting.store(false);
    // Nothing of an earlier path may be evaluated while this one is built.
    pathReady.store(false, std::memory_order_release);
    ClearPathBuffers();

    char log[1100];
    bool failed = true;
    try {
        ComputePath();
        failed = false;
    } catch (const std::invalid_argument& e) {
        pathReady.store(false);
        std::snprintf(log, sizeof log, "Invalid argument during path generation: %s", e.what());
        ReportFailure(log, std::string("PathGen ERROR: ") + e.what());
    } catch (const std::exception& e) {
        pathReady.store(false);
        std::snprintf(log, sizeof log, "Exception during path generation: %s", e.what());
        ReportFailure(log, std::string("PathGen ERROR: ") + e.what());
    } catch (const char* text) {
        pathReady.store(false);
        const char* what = text != nullptr ? text : "";
        std::snprintf(log, sizeof log, "cstring-exception during path generation: %s", what);
        ReportFailure(log, std::string("PathGen ERROR: ") + what);
    } catch (int code) {
        pathReady.store(false);
        std::snprintf(log, sizeof log, "int-exception during path generation: %d", code);
        ReportFailure(log, "PathGen ERROR: " + std::to_string(code));
    } catch (...) {
        pathReady.store(false);
        ReportFailure("Unknown exception during path generation", "PathGen ERROR: unknown exception");
    }
    // A computation that threw never publishes its path: without this the program would stay
    // running with the robot standing for ever.
    if (failed && !waiting.load()) {
        status.store(-1);
    }
    // A computation that gave up for a waiter leaves no path behind, whatever it did.
    if (waiting.load()) {
        pathReady.store(false);
    }
    // lock releases the mutex here, on every way out
}

void threadPathGeneration(void* generator)
{
    auto* g = static_cast<PathGenerator*>(generator);
    try {
        g->RunPathThread();
    } catch (const std::exception& e) {
        LogSingleton::instance().addFormat("PathGen: path thread ended by exception: %s", e.what());
    } catch (int code) {
        LogSingleton::instance().addFormat("PathGen: path thread ended by int-exception: %d", code);
    } catch (const char* text) {
        LogSingleton::instance().addFormat("PathGen: path thread ended by cstring-exception: %s",
                                           text != nullptr ? text : "");
    } catch (...) {
        LogSingleton::instance().add("PathGen: path thread ended by unknown exception");
    }
    // Last touch of the generator: its owner may destroy it once the count is 0.
    g->activeThreads.fetch_sub(1);
}
