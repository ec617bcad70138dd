/*
 * Gives the calling thread its name and ordinary scheduling.
 */
#include "foundation/ThreadSetup.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

namespace ThreadSetup {

void Name(const char* name)
{
    // pthread_setname_np rejects names over 15 characters, so longer ones are cut; the zeroed last
    // byte ends the text.
    char text[16] = {};
    std::strncpy(text, name, sizeof text - 1);
    pthread_setname_np(pthread_self(), text);
}

void NormalScheduling()
{
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_OTHER)
        return;
    // SCHED_OTHER accepts only priority 0.
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

void Begin(const char* name)
{
    Name(name);
    NormalScheduling();
}

} // namespace ThreadSetup
