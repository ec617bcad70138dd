// A bounded queue through which the control cycle and the CAN read thread hand work to a thread that may block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

// Push never waits for the consumer: the lock guards only a push or a swap of the whole queue
// (never I/O), and what does not fit is refused and counted, so a consumer that stalls costs the
// producer nothing but the dropped items.
template <typename T>
class HandOffQueue {
public:
    enum class WhenFull {
        DropNewest,  // the item offered is refused (events keep their order)
        DropOldest,  // the oldest queued item goes (messages: the newest count)
    };

    explicit HandOffQueue(std::size_t capacity, WhenFull whenFull = WhenFull::DropNewest)
        : capacity_(capacity == 0 ? 1 : capacity), whenFull_(whenFull)
    {
    }

    // False when an item was dropped to keep the bound.
    bool Push(T item)
    {
        bool kept = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (items_.size() >= capacity_) {
                ++dropped_;
                if (whenFull_ == WhenFull::DropNewest) {
                    return false;
                }
                items_.pop_front();
                kept = false;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return kept;
    }

    // Moves every queued item into out (appended, oldest first); returns how many.
    std::size_t TakeAll(std::vector<T>& out)
    {
        std::deque<T> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken.swap(items_);
        }
        for (T& item : taken) {
            out.push_back(std::move(item));
        }
        return taken.size();
    }

    // As TakeAll, after waiting at most timeout for an item or a Wake.
    std::size_t WaitAndTakeAll(std::vector<T>& out, std::chrono::milliseconds timeout)
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait_for(lock, timeout, [this] { return !items_.empty() || woken_; });
            woken_ = false;
        }
        return TakeAll(out);
    }

    // Ends a wait at once (the consumer is asked to stop).
    void Wake()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        ready_.notify_all();
    }

    std::size_t Size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    // Items dropped since construction.
    unsigned long long Dropped() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    const std::size_t capacity_;
    const WhenFull whenFull_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    unsigned long long dropped_ = 0;
    bool woken_ = false;
};
