// Abstract path generator: plans a path of motion statements on its own thread and hands it to the interpreter.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/RobotState.h"
#include "motion/IpoEvents.h"

class Command;
class RobotKinematic;

// Hand-over between the control thread and the path thread:
// - the control thread sets a path up in SetFirstCmd (which takes the mutex with LockForSetUp and
//   clears pathReady), adds statements with SetNextCmd and calls ComputePathStartThread;
// - the path thread takes the mutex by try-lock (raising waiting while it sleeps), clears pathReady
//   and the path buffers, runs ComputePath and releases the mutex on every way out;
// - ComputePath returns early when it sees CancelRequested() and publishes a finished path only
//   through PublishPath(), which a cancelled computation cannot do;
// - the control thread evaluates with GetJointPosition only while pathReady is set.
// ComputePathStartThread is only called after SetFirstCmd, so no evaluation overlaps a computation.
// Every computation runs on the generator's one long-lived path thread (its worker), which
// ComputePathStartThread wakes without waiting. The control cycle sets a path up only when
// IdleForSetUp says no computation runs or waits, so it never sleeps on the generator mutex.
class PathGenerator {
public:
    static constexpr int jointCountDefault = 9;
    static constexpr int lockPollMs = 50;

    // A look-ahead below 1 is taken as 1.
    explicit PathGenerator(int lookAhead);
    // Generators live as long as the process; a derived destructor calls WaitForPathThreads first.
    virtual ~PathGenerator();
    PathGenerator(const PathGenerator&) = delete;
    PathGenerator& operator=(const PathGenerator&) = delete;

    // ---- virtual operations, in the order every generator follows ----
    virtual int ComputePath() = 0;
    // Joint set-points at timeUs since the path start; *index the program position reached.
    virtual int GetJointPosition(std::int64_t timeUs, float* joints, int* index) = 0;
    virtual void InitVelAcc(float* jointVel, float* jointAcc, float* jointAccInc, double cartVel, double cartAcc,
                            double cartAccInc, double oriVel, double oriAcc, double oriAccInc) = 0;
    virtual void Init(bool optimize, int slicingMs, bool quiet) = 0;
    virtual void SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int index,
                             int successor) = 0;
    // Appends a statement to the path set up by SetFirstCmd, within the look-ahead. Takes no lock.
    virtual void SetNextCmd(std::shared_ptr<Command> cmd, int index, int successor);
    // Empties the derived generator's path data; the path thread calls it before every ComputePath.
    virtual void ClearPathBuffers() {}

    // Refreshes optimize from the settings and hands a computation to the path thread; never
    // waits. A computation still running or waiting is asked to give up (waiting).
    void ComputePathStartThread();
    // True when no computation runs or waits for the path thread, so that SetFirstCmd takes the
    // mutex at once. Otherwise asks the running one to give up and returns false: the caller sets
    // its path up in a later cycle instead of waiting.
    bool IdleForSetUp();
    // Sets the look-ahead (below 1 taken as 1) and sizes the lists to it. Not while a path runs.
    void SetLookAhead(int n);

    static float signum(float x);
    static std::int64_t maximum(std::int64_t a, std::int64_t b);

    // True when no computation of this generator runs or waits any more (or none was started),
    // waiting at most timeout. For owners that destroy a generator, and for tests.
    bool WaitForPathThreads(std::chrono::milliseconds timeout);
    // Number of computations handed over and not yet finished.
    int RunningPathThreads() const { return activeThreads.load(); }

    // ---- fields ----
    int lookAhead;
    std::atomic<IpoEventCallback> eventCallback{nullptr};
    RobotKinematic* kinematic = nullptr;  // not owned
    int jointCount = jointCountDefault;
    int commandCount = 0;
    std::vector<std::shared_ptr<Command>> commands;
    std::vector<float> timeTable;
    std::vector<int> commandIndices;
    std::vector<int> successorIndices;
    bool quiet = true;
    bool debug = false;
    std::atomic<bool> pathReady{false};
    std::atomic<bool> optimize{false};
    std::mutex mutex;
    std::atomic<bool> waiting{false};
    std::atomic<int> status{0};

protected:
    // Takes the mutex for a set-up the way every waiter does (try-lock, raising waiting before
    // every 50 ms sleep) and clears pathReady. Released when the lock goes out of scope.
    std::unique_lock<std::mutex> LockForSetUp();
    // A waiter wants the mutex: a running computation should give up.
    bool CancelRequested() const { return waiting.load(); }
    // Marks the computed path as ready unless the computation was cancelled; true when published.
    bool PublishPath();
    // Puts the statement into the next slot of the path; false, storing nothing, when the
    // look-ahead is full (the caller logs it in its own words).
    bool AppendCommand(std::shared_ptr<Command> cmd, int index, int successor);

private:
    friend void threadPathGeneration(void* generator);
    void RunPathThread();
    void ReportFailure(const char* logFormatText, const std::string& what);

    void WorkerLoop();
    void StartWorker();

    std::atomic<int> activeThreads{0};
    // The path thread sleeps on this semaphore, one count per computation handed over: posting
    // never blocks, so the control cycle hands paths over without waiting for a lock.
    sem_t jobs_{};
    std::atomic<bool> workerStop_{false};
    std::once_flag workerStarted_;
    std::thread worker_;
};

// Body of the path thread.
void threadPathGeneration(void* generator);
