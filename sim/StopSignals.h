// The stop request of the bus tools that run until SIGINT or SIGTERM.
#pragma once

#include <atomic>

namespace Sim {

// Installs the handlers for SIGINT and SIGTERM; the flag they raise.
const std::atomic<bool>& StopOnSignals();

} // namespace Sim
