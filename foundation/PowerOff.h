// The one way the controller asks for the board to be powered off, replaceable so tests never reach the real command.
#pragma once

#include <functional>

namespace PowerOff {

// Receives the system shutdown request; writeProject: also write the project file back first.
using Function = std::function<void(bool writeProject)>;

// The command the default function runs through the system shell.
constexpr const char* powerOffCommand = "systemctl poweroff";

// Installs the function that every system shutdown request goes to (the controller core installs
// its ShutdownSystem, tests a recorder). An empty function restores the default. Returns the
// function that was installed before.
Function SetPowerOffFunction(Function function);

// Hands the request to the installed function; safe from any thread.
void ShutdownSystem(bool writeProject);

// The default: logs "Shutting down the system..." and runs the power-off command; logs the error
// "Could not execute shutdown" when it cannot be run.
void RunPowerOffCommand(bool writeProject);

} // namespace PowerOff
