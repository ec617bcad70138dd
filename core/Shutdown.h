// How the process ends and the board powers off: the stop flag, the signal handlers, the two shutdowns, the version text.
#pragma once

#include <atomic>
#include <functional>
#include <string>

class ProjectManager;
class RobotMaster;

// The main loop ends at its next pass once this is set.
extern std::atomic<bool> flagStop;
// The signal that set flagStop (SIGINT, SIGTERM), 0 for none.
extern std::atomic<int> stopSignal;

// Record the signal and set flagStop; nothing else (signal context).
extern "C" void SIGINT_Handler(int);
extern "C" void SIGTERM_Handler(int);
// Installs both handlers.
void InstallStopSignalHandlers();

// "V617-13-014", with "-" and the suffix when one is given.
std::string GetSoftwareVersion(const std::string& suffix = "RC1");
constexpr int softwareProduct = 617;
constexpr int softwareMajor = 13;
constexpr int softwareMinor = 14;

// Stops the program, resets the robot and sets flagStop.
void ShutdownApplication(RobotMaster& rm);

class Shutdown {
public:
    // Given once the project has loaded; until then a system shutdown touches neither.
    static void Init(ProjectManager* projectManager, RobotMaster* robotMaster);
    // Stops and resets the robot, saves the counters, writes pending project changes and runs the
    // power-off step; before Init only the power-off step. The process keeps running.
    static void ShutdownSystem(bool writeProject);
    // Any thread, never waits: ShutdownSystem as a request of the "Shutdown" source, run by the
    // main loop; before Init gave the controller it runs at once (only the power-off step).
    static void PostSystemShutdown(bool writeProject);
    // Runs the power-off command through the shell; main replaces it with a harmless command in
    // builds configured so (the demo). Defaults to "systemctl poweroff".
    static void SetPowerOffCommand(const std::string& command);

    // The control cycle's way to ask for a system shutdown (the PLC's shutdown input): it only
    // hands the request over; the main loop's next pass takes it and runs the power-off function.
    static void RequestSystemShutdown(bool writeProject);
    // The pending request, cleared; false when there is none.
    static bool TakeSystemShutdownRequest(bool* writeProject);
    // Installs RequestSystemShutdown as the controller's system shutdown.
    static void InstallHandOff(RobotMaster& rm);

    static std::atomic<ProjectManager*> projectManager;
    static std::atomic<RobotMaster*> robotMaster;
};
