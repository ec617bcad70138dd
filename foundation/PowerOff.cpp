/*
 * Keeps one replaceable shutdown function behind a mutex, both created on first use, and falls
 * back to the system command while none is installed.
 */
#include "foundation/PowerOff.h"

#include "foundation/LogSingleton.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace PowerOff {

namespace {

std::mutex& functionMutex()
{
    static std::mutex mutex;
    return mutex;
}

Function& installed()
{
    static Function function;
    return function;
}

} // namespace

Function SetPowerOffFunction(Function function)
{
    std::lock_guard<std::mutex> lock(functionMutex());
    Function previous = std::move(installed());
    installed() = std::move(function);
    return previous;
}

void ShutdownSystem(bool writeProject)
{
    Function function;
    {
        // The copy stays callable even if another thread installs a different function before the
        // call.
        std::lock_guard<std::mutex> lock(functionMutex());
        function = installed();
    }
    // Called outside the lock: the controller's shutdown may take a while and log from anywhere.
    if (function)
        function(writeProject);
    else
        RunPowerOffCommand(writeProject);
}

void RunPowerOffCommand(bool)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Shutting down the system...");
    // A negative result means that no child process could be run, not that the command reported
    // failure.
    if (std::system(powerOffCommand) < 0)
        log.addError("Could not execute shutdown");
}

} // namespace PowerOff
