// The one way into the controller: every request that changes its state, from whatever client thread, runs on the main loop's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CommandPath;

// What a client asks for: action runs on the main loop's thread; after runs there too, once the
// state snapshot has been published again, so a reply it sends never tells of a change a client
// cannot yet read.
struct CommandRequest {
    std::function<void()> action;
    std::function<void()> after;
    // Operator requests (start, reset, ...) wait while the controller is in a serious failure or
    // in CAN bridge mode; every other request also runs in those passes (a client mends the
    // project, switches the bridge off).
    bool normalPassOnly = false;
};

// One client's requests, oldest first, in a bounded queue. Posting never runs anything and never
// waits for the main loop, except PostWaiting, which a client's own reader thread may use to slow
// only itself.
class CommandSource {
public:
    // False when the queue is full or the source is closed; nothing was queued then.
    bool Post(CommandRequest request);
    bool Post(std::function<void()> action) { return Post(CommandRequest{std::move(action), {}, false}); }
    // Waits up to timeout for room; false on time-out or once closed.
    bool PostWaiting(CommandRequest request, std::chrono::milliseconds timeout);
    std::size_t Pending() const;
    std::size_t Capacity() const { return capacity_; }
    const std::string& Name() const { return name_; }
    // Requests posted and refused for want of room, since the source opened.
    unsigned long Refused() const;
    // Drops what waits and refuses what follows. Waits while the main loop runs one of this
    // source's requests (unless called from that request itself), so nothing the requests use
    // is freed under them.
    void Close();
    bool Closed() const;

    CommandSource(CommandPath& path, std::string name, std::size_t capacity);
    ~CommandSource();
    CommandSource(const CommandSource&) = delete;
    CommandSource& operator=(const CommandSource&) = delete;

private:
    friend class CommandPath;
    // The oldest request, if it may run in this pass; marks the source running.
    bool TakeForRun(bool normalPass, CommandRequest* out);
    void EndRun();

    CommandPath& path_;
    const std::string name_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<CommandRequest> requests_;
    bool closed_ = false;
    bool running_ = false;
    std::thread::id runner_;
    unsigned long refused_ = 0;
};

class CommandPath {
public:
    static constexpr std::size_t defaultCapacity = 32;
    // Requests one RunPending call runs at most, so a pass always ends.
    static constexpr int passBudget = 256;

    CommandPath() = default;
    ~CommandPath();
    CommandPath(const CommandPath&) = delete;
    CommandPath& operator=(const CommandPath&) = delete;

    // A new source; name begins its log lines ("KVT-Server", "Modbus", ...). The path keeps only a
    // weak reference: a source closes when its owner lets it go.
    std::shared_ptr<CommandSource> Open(const std::string& name, std::size_t capacity = defaultCapacity);

    // Main loop's thread: runs what waits, one request of each source in turn (so no source holds
    // another back by more than its share), until nothing waits or the budget is spent. In a
    // reduced pass (normalPass false) a source stops at its first normal-pass-only request, so its
    // order stands. publish runs after each request, before the request's after. Returns the
    // number of requests run. Calls from two threads (a test's runner beside a main loop it steps
    // by hand) take turns.
    int RunPending(bool normalPass, const std::function<void()>& publish = {}, int budget = passBudget);
    // Main loop's thread: waits until a request is posted that the last RunPending may not have
    // seen, or one left over by its budget waits, or the deadline has passed; true in the first
    // two cases. Requests that wait for a normal pass wake nothing, so a reduced pass never spins
    // on them. Never waits past the deadline.
    bool WaitForRequest(std::chrono::steady_clock::time_point deadline);
    // Requests waiting in every source.
    std::size_t Pending() const;
    // True on the thread that is running RunPending now.
    bool OnRunnerThread() const;

private:
    friend class CommandSource;
    void Notify();
    std::vector<std::shared_ptr<CommandSource>> LiveSources() const;

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    unsigned long long postCount_ = 0;  // under mutex_
    // Posts counted when the last RunPending began, and whether its budget left requests behind.
    unsigned long long postsSeen_ = 0;  // under mutex_
    bool budgetSpent_ = false;          // under mutex_
    std::vector<std::weak_ptr<CommandSource>> sources_;
    std::size_t next_ = 0;  // round-robin start, main loop only
    std::thread::id runner_;
    std::mutex runMutex_;  // one RunPending at a time
};
