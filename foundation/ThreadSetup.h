// What a thread does first: a name that says what it does, and the scheduling it is meant to have.
#pragma once

namespace ThreadSetup {

// Names the calling thread for top -H, ps and /proc (the kernel keeps 15 characters).
void Name(const char* name);
// Default scheduling (SCHED_OTHER) for the calling thread: a thread started by the control cycle
// or the CAN read thread would otherwise inherit their real-time priority.
void NormalScheduling();
// Both: the start of every thread but the control cycle and the CAN read thread.
void Begin(const char* name);

} // namespace ThreadSetup
