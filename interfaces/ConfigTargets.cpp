/*
 * Runs posted jobs in order on one thread. Post(), WaitIdle() and the destructor share the queue
 * and flags with Run() under one mutex, and one condition variable signals both new work and
 * finished work, hence notify_all throughout.
 */
#include "interfaces/ConfigTargets.h"

#include "foundation/LogSingleton.h"
#include "foundation/ThreadSetup.h"

#include <exception>

namespace ConfigTargets {

// The thread may enter Run() at once, so thread_ is declared last: the mutex, queue and flags it
// uses already exist by then.
RestartWorker::RestartWorker() : thread_([this] { Run(); }) {}

RestartWorker::~RestartWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void RestartWorker::Post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

bool RestartWorker::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return jobs_.empty() && !busy_; });
}

void RestartWorker::Run()
{
    ThreadSetup::Begin("config-restart");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        // Only an empty queue ends the loop; with stop_ set and jobs left, those still run first.
        if (jobs_.empty()) {
            return;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        // The job runs unlocked so that Post() never waits for it. busy_ covers this gap, in which
        // the queue can be empty though a job is still running.
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            LogSingleton::instance().addFormat("KVT-Server: configuration change failed: %s", e.what());
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

} // namespace ConfigTargets
