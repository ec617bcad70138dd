/*
 * Carries requests from client threads to the one thread that runs them. A post queues the request
 * in its source and notifies the path, which wakes WaitForRequest; RunPending then takes requests
 * from the sources in turn and runs each with no queue lock held. A source's mutex may be held
 * while the path's is taken, but not the other way round, so the path copies its list of sources
 * before it calls them. Closing a source cuts it off from the path, and the path closes its
 * remaining sources when it is destroyed.
 */
#include "core/CommandPath.h"

#include <algorithm>

// A capacity of 0 is raised to 1, as an empty queue would otherwise already count as full and
// refuse every post.
CommandSource::CommandSource(CommandPath& path, std::string name, std::size_t capacity)
    : path_(path), name_(std::move(name)), capacity_(capacity == 0 ? 1 : capacity)
{
}

CommandSource::~CommandSource()
{
    Close();
}

// The request is lost to the caller even when refused, since it was passed by value. Refusals by a
// closed source are counted as well as those by a full one.
bool CommandSource::Post(CommandRequest request)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || requests_.size() >= capacity_) {
            ++refused_;
            return false;
        }
        requests_.push_back(std::move(request));
        // Under the lock, so that once Close has returned no post reaches the path: a device
        // thread that outlives the controller may still post onto its closed source.
        path_.Notify();
    }
    return true;
}

// Room is made only when the running thread takes a request, so a request that calls this on its
// own full source waits out the whole timeout unless another thread closes the source.
bool CommandSource::PostWaiting(CommandRequest request, std::chrono::milliseconds timeout)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait gives the predicate's value: false means time-out, while true may mean closed,
        // hence the second test below.
        const bool room = changed_.wait_for(lock, timeout, [&] { return closed_ || requests_.size() < capacity_; });
        if (!room || closed_) {
            ++refused_;
            return false;
        }
        requests_.push_back(std::move(request));
        path_.Notify();
    }
    return true;
}

std::size_t CommandSource::Pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

unsigned long CommandSource::Refused() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

bool CommandSource::Closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// Calling it again does no harm: the queue is then empty and the source stays closed.
void CommandSource::Close()
{
    std::deque<CommandRequest> dropped;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        dropped.swap(requests_);
        // Wakes the threads in PostWaiting, which then see closed_ and give up.
        changed_.notify_all();
        // A request that closes its own source would wait for itself to end. When nothing runs,
        // runner_ equals no thread's ID and the wait ends at once.
        if (runner_ != std::this_thread::get_id()) {
            changed_.wait(lock, [&] { return !running_; });
        }
    }
    // Destroyed outside the lock: what the requests captured may close other things.
}

bool CommandSource::TakeForRun(bool normalPass, CommandRequest* out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || requests_.empty() || (!normalPass && requests_.front().normalPassOnly)) {
        return false;
    }
    *out = std::move(requests_.front());
    requests_.pop_front();
    // Set under the same lock as the removal, so Close finds a request either still queued, and
    // drops it, or running, and waits for it.
    running_ = true;
    runner_ = std::this_thread::get_id();
    changed_.notify_all();
    return true;
}

void CommandSource::EndRun()
{
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    runner_ = std::thread::id();
    changed_.notify_all();
}

CommandPath::~CommandPath()
{
    for (const auto& source : LiveSources()) {
        source->Close();
    }
}

std::shared_ptr<CommandSource> CommandPath::Open(const std::string& name, std::size_t capacity)
{
    auto source = std::make_shared<CommandSource>(*this, name, capacity);
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries of sources that are gone are cleared out only here, so the list is tidied each time
    // a new source opens.
    sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                  [](const std::weak_ptr<CommandSource>& s) { return s.expired(); }),
                   sources_.end());
    sources_.push_back(source);
    return source;
}

// The strong references keep each source alive while the caller works on it. If an owner lets go
// meanwhile, the source is closed when the caller's list is destroyed.
std::vector<std::shared_ptr<CommandSource>> CommandPath::LiveSources() const
{
    std::vector<std::shared_ptr<CommandSource>> live;
    std::lock_guard<std::mutex> lock(mutex_);
    live.reserve(sources_.size());
    for (const auto& weak : sources_) {
        if (auto source = weak.lock()) {
            live.push_back(std::move(source));
        }
    }
    return live;
}

// Called with the posting source's mutex held, so code that holds mutex_ must not lock a source.
void CommandPath::Notify()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++postCount_;
    posted_.notify_all();
}

// A request must not call this itself: runMutex_ is held for the whole run and is not recursive.
int CommandPath::RunPending(bool normalPass, const std::function<void()>& publish, int budget)
{
    std::lock_guard<std::mutex> turn(runMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runner_ = std::this_thread::get_id();
        // What is posted from here on wakes WaitForRequest, even if this run takes it too.
        postsSeen_ = postCount_;
    }
    int run = 0;
    bool progress = true;
    while (progress && run < budget) {
        progress = false;
        // Listed anew each round, so a source opened by a request gets its turn in the same run,
        // budget permitting.
        const std::vector<std::shared_ptr<CommandSource>> live = LiveSources();
        if (live.empty()) {
            break;
        }
        // Each round starts one source further on, so the first source is not always served first.
        const std::size_t start = next_++ % live.size();
        // With three sources and start 2 the order is 2, 0, 1. The loop around it ends after a
        // round in which no source gave a request.
        for (std::size_t k = 0; k < live.size() && run < budget; ++k) {
            CommandSource& source = *live[(start + k) % live.size()];
            CommandRequest request;
            if (!source.TakeForRun(normalPass, &request)) {
                continue;
            }
            progress = true;
            ++run;
            // Ends the run even when a request throws (the main loop then ends), so Close never
            // waits for good. The request's captures go first: the owner may be freed after.
            struct EndRun {
                CommandSource& source;
                CommandRequest& request;
                ~EndRun()
                {
                    request = CommandRequest();
                    source.EndRun();
                }
            } end{source, request};
            // The source counts as running until the end of this pass of the loop, so a Close on
            // another thread also waits for publish and after.
            if (request.action) {
                request.action();
            }
            if (publish) {
                publish();
            }
            if (request.after) {
                request.after();
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runner_ = std::thread::id();
        // Also true when the budget was just enough and nothing is left; that costs one needless
        // wake-up, and the next run sets it anew.
        budgetSpent_ = run >= budget;
    }
    return run;
}

bool CommandPath::WaitForRequest(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // If 7 posts were counted when the run began and an eighth came during it, this returns at
    // once. Only RunPending resets either condition, so a second wait without a run between them
    // returns at once too.
    return posted_.wait_until(lock, deadline, [&] { return budgetSpent_ || postCount_ != postsSeen_; });
}

// Each source is locked by itself, so the sum need not match any single moment while others post.
std::size_t CommandPath::Pending() const
{
    std::vector<std::shared_ptr<CommandSource>> live = LiveSources();
    std::size_t n = 0;
    for (const auto& source : live) {
        n += source->Pending();
    }
    return n;
}

bool CommandPath::OnRunnerThread() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Holds inside action, publish and after alike; between runs runner_ is the empty ID, which no
    // running thread has.
    return runner_ == std::this_thread::get_id();
}
