// One source's operator requests waiting for the main loop, oldest first, in a bounded queue.
#pragma once

#include "core/OperatorCommand.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

// Filled by the source's thread, taken by the main loop one at a time; each request changes
// hands whole. A full queue makes room by dropping, with a log line, the oldest request that is
// not kept; a kept one (stop, pause, reset, disable) goes only when an equal one follows it.
class OperatorCommandQueue {
public:
    // Above the four kinds kept, so a full queue always has a request it may drop.
    static constexpr std::size_t capacity = 8;

    // source begins the log line of a dropped request ("Keyboard", "KVT-Server", ...).
    explicit OperatorCommandQueue(std::string source) : source_(std::move(source)) {}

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
    mutable std::mutex mutex_;
    std::deque<OperatorCommand> requests_;
    unsigned long dropped_ = 0;
    const std::string source_;
};
