// The telegrams waiting for one text client: bounded, with the drop policy for a client that does not keep up.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

// Not locked: its connection guards it. Telegrams are numbered as they are taken, so the client
// sees the counters 0 to 999 and again without a gap, whatever was dropped.
class TelegramQueue {
public:
    // A reply or event is kept; of each periodic kind (the status telegram and its rotation) only
    // the newest waits while the client does not keep up.
    enum class Kind { Kept, Status, RunState, GripperState, GlobalSignals, OperatingInfo };

    explicit TelegramQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Queues payload; returns how many telegrams were dropped for it (queued ones or this one).
    // clientBehind: the socket has not taken all it was offered.
    int Offer(std::string payload, Kind kind, bool clientBehind);
    // Appends waiting telegrams as frames ("KVTSTART %d %s KVTEND\n") to out, at least one, until
    // it holds maxBytes or more; false when nothing waits.
    bool Take(std::string& out, std::size_t maxBytes);
    std::size_t Size() const { return queue_.size(); }
    bool Empty() const { return queue_.empty(); }

private:
    struct Entry {
        std::string payload;
        Kind kind;
    };
    const std::size_t capacity_;
    std::deque<Entry> queue_;
    int counter_ = 0;
};
