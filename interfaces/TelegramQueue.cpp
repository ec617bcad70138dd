#include "interfaces/TelegramQueue.h"

#include <algorithm>
#include <utility>

int TelegramQueue::Offer(std::string payload, Kind kind, bool clientBehind)
{
    int drops = 0;
    if (kind != Kind::Kept && (clientBehind || queue_.size() >= capacity_)) {
        // The newest of its kind wins over one still waiting.
        const auto older = std::find_if(queue_.begin(), queue_.end(), [kind](const Entry& e) { return e.kind == kind; });
        if (older != queue_.end()) {
            queue_.erase(older);
            ++drops;
        }
    }
    if (queue_.size() >= capacity_) {
        // Replies and events are kept before periodic telegrams; with none of those left to give
        // up, the offered telegram is refused, so the queued ones keep their order.
        const auto periodic =
            std::find_if(queue_.begin(), queue_.end(), [](const Entry& e) { return e.kind != Kind::Kept; });
        ++drops;
        if (periodic == queue_.end()) {
            return drops;
        }
        queue_.erase(periodic);
    }
    queue_.push_back(Entry{std::move(payload), kind});
    return drops;
}

bool TelegramQueue::Take(std::string& out, std::size_t maxBytes)
{
    if (queue_.empty()) {
        return false;
    }
    do {
        out += "KVTSTART " + std::to_string(counter_) + " " + queue_.front().payload + " KVTEND\n";
        counter_ = (counter_ + 1) % 1000;
        queue_.pop_front();
    } while (!queue_.empty() && out.size() < maxBytes);
    return true;
}
