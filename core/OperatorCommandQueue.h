// One device's operator requests waiting for the main loop, oldest first, in a bounded queue.
#pragma once

#include "core/OperatorCommand.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class CommandPath;
class CommandSource;

// Filled by the device's thread, taken one at a time; each request changes hands whole. A full
// queue makes room by dropping, with a log line, the oldest request that is not kept; a kept one
// (stop, pause, reset, disable) goes only when an equal one follows it.
// Attached to the command path, the queue has a source of its own there, and every request pushed
// posts a turn that takes the oldest waiting request and carries it out on the main loop's thread.
// The queue keeps the requests, so its rule decides what a full device drops; the source, as deep
// as the queue, holds at least one turn for every request waiting.
class OperatorCommandQueue {
public:
    // Above the four kinds kept, so a full queue always has a request it may drop.
    static constexpr std::size_t capacity = 8;

    // source begins the log line of a dropped request ("Keyboard", "KVT-Server", ...).
    explicit OperatorCommandQueue(std::string source) : source_(std::move(source)) {}
    ~OperatorCommandQueue();
    OperatorCommandQueue(const OperatorCommandQueue&) = delete;
    OperatorCommandQueue& operator=(const OperatorCommandQueue&) = delete;

    // From here on the requests run on the path's runner through target, in normal passes only
    // (they wait while the controller is in a serious failure or in CAN bridge mode), each in its
    // source's turn beside the other clients'. Requests already waiting get their turns now.
    // target must outlive the queue's attachment (the path, or the queue, whichever goes first).
    void Attach(CommandPath& path, OperatorCommandTarget& target);

    // Appends the request; code 0 (none) is not queued.
    void Push(const OperatorCommand& command);
    // The oldest request, removed; code 0 when none waits.
    OperatorCommand Take();
    void Clear();
    std::size_t Size() const;
    // Requests dropped so far for want of room.
    unsigned long Dropped() const;

    // Stop, pause, reset and disable: what a full queue keeps.
    static bool Kept(int code);

private:
    // Under mutex_, so turns are posted in the order of the requests they stand for.
    void PostTurnLocked();

    mutable std::mutex mutex_;
    std::deque<OperatorCommand> requests_;
    unsigned long dropped_ = 0;
    const std::string source_;
    OperatorCommandTarget* target_ = nullptr;  // under mutex_
    // Closed by the destructor, which waits for a turn that runs, before what the turns use goes.
    std::shared_ptr<CommandSource> turns_;      // under mutex_
};
