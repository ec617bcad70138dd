/*
 * Collects events in one process-wide list guarded by one mutex. Both are function-local statics,
 * so they are created on first use and are ready even for a callback that comes early.
 */
#include "support/EventRecorder.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace TestSupport {

namespace {

std::mutex& RecordMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<IpoEvent>& Recorded()
{
    static std::vector<IpoEvent> events;
    return events;
}

} // namespace

void EventRecorder::Record(KVTEventType type, int command, int program, const std::string& text)
{
    std::lock_guard<std::mutex> lock(RecordMutex());
    Recorded().push_back({type, command, program, text});
}

// Returns a copy made under the lock, so the caller can walk through it while other threads go on
// recording.
std::vector<IpoEvent> EventRecorder::Events()
{
    std::lock_guard<std::mutex> lock(RecordMutex());
    return Recorded();
}

void EventRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(RecordMutex());
    Recorded().clear();
}

std::vector<IpoEvent> EventsOfType(const std::vector<IpoEvent>& events, KVTEventType type)
{
    std::vector<IpoEvent> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [type](const IpoEvent& e) { return e.type == type; });
    return found;
}

} // namespace TestSupport
