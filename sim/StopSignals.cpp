/*
 * Turns SIGINT and SIGTERM into one atomic flag for loops to poll.
 */
#include "sim/StopSignals.h"

#include <csignal>

namespace Sim {

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int)
{
    stopRequested = true;
}

} // namespace

const std::atomic<bool>& StopOnSignals()
{
    // Zero flags leave out SA_RESTART, so blocking calls can return early with EINTR.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return stopRequested;
}

} // namespace Sim
