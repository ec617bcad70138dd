#include "core/OperatorCommandQueue.h"

#include "core/CommandPath.h"
#include "foundation/LogSingleton.h"

namespace {

// Which request a full queue drops to take command: an index into waiting, or waiting.size() for
// command itself. First the oldest request that is not kept; then, among kept ones only, the
// oldest that an equal one follows (the new one included), since that one does the same later.
std::size_t Victim(const std::deque<OperatorCommand>& waiting, const OperatorCommand& command)
{
    const std::size_t n = waiting.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!OperatorCommandQueue::Kept(waiting[i].code)) {
            return i;
        }
    }
    if (!OperatorCommandQueue::Kept(command.code)) {
        return n;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (waiting[i].code == command.code) {
            return i;
        }
        for (std::size_t j = i + 1; j < n; ++j) {
            if (waiting[j].code == waiting[i].code) {
                return i;
            }
        }
    }
    return n;  // only while the capacity is not above the number of kinds kept
}

} // namespace

bool OperatorCommandQueue::Kept(int code)
{
    return code == OperatorCommand::StopProgram || code == OperatorCommand::PauseProgram ||
           code == OperatorCommand::Reset || code == OperatorCommand::DisableMotors;
}

OperatorCommandQueue::~OperatorCommandQueue()
{
    std::shared_ptr<CommandSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source.swap(turns_);
    }
    // Outside the lock: a turn running now needs it to take its request, and Close waits for it.
    if (source) {
        source->Close();
    }
}

void OperatorCommandQueue::Attach(CommandPath& path, OperatorCommandTarget& target)
{
    std::shared_ptr<CommandSource> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(turns_);
        turns_ = path.Open(source_, capacity);
        target_ = &target;
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            PostTurnLocked();
        }
    }
    if (previous) {
        previous->Close();
    }
}

void OperatorCommandQueue::PostTurnLocked()
{
    if (!turns_) {
        return;
    }
    OperatorCommandTarget* target = target_;
    CommandRequest turn;
    turn.normalPassOnly = true;
    turn.action = [this, target] {
        const OperatorCommand command = Take();
        if (command.code != OperatorCommand::None) {
            ExecuteOperatorCommand(command, *target);
        }
    };
    // Refused only when the source already holds a turn for every request the queue can keep.
    turns_->Post(std::move(turn));
}

void OperatorCommandQueue::Push(const OperatorCommand& command)
{
    if (command.code == OperatorCommand::None) {
        return;
    }
    OperatorCommand lost = command;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (requests_.size() < capacity) {
            requests_.push_back(command);
            PostTurnLocked();
            return;
        }
        const std::size_t victim = Victim(requests_, command);
        if (victim < requests_.size()) {
            lost = requests_[victim];
            requests_.erase(requests_.begin() + static_cast<long>(victim));
            // As many wait as before, and the dropped request's turn serves this one.
            requests_.push_back(command);
        }
        ++dropped_;
    }
    // Logged outside the lock: the main loop never waits on the log for a request.
    LogSingleton::instance().addFormat("%s: operator request %d dropped, %u requests were waiting", source_.c_str(),
                                       lost.code, static_cast<unsigned>(capacity));
}

OperatorCommand OperatorCommandQueue::Take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty()) {
        return OperatorCommand();
    }
    const OperatorCommand taken = requests_.front();
    requests_.pop_front();
    return taken;
}

void OperatorCommandQueue::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

std::size_t OperatorCommandQueue::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

unsigned long OperatorCommandQueue::Dropped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}
