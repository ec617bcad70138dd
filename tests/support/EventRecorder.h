// Records what an interpreter or path generator reports through its plain event callback.
#pragma once

#include <string>
#include <vector>

#include "motion/IpoEvents.h"

namespace TestSupport {

struct IpoEvent {
    KVTEventType type;
    int command;
    int program;
    std::string text;
};

// Process-wide, since the callback is a plain function pointer; safe from every thread. A test
// clears it before it acts.
class EventRecorder {
public:
    // Matches IpoEventCallback.
    static void Record(KVTEventType type, int command, int program, const std::string& text);
    static std::vector<IpoEvent> Events();
    static void Clear();
};

// The events of one type, in the order they came.
std::vector<IpoEvent> EventsOfType(const std::vector<IpoEvent>& events, KVTEventType type);

} // namespace TestSupport
