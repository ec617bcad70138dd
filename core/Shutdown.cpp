/*
 * Ends the application or powers the machine off, stopping and resetting the robot first. The
 * signal handlers only raise flagStop, which ShutdownApplication also raises when it is done. A
 * system shutdown is either left as a request for TakeSystemShutdownRequest to collect or posted
 * to the command source that Init opened. ShutdownSystem then does the work: stop, save, run the
 * power-off command. Init has to come first, since without a controller ShutdownSystem only runs
 * the command.
 */
#include "core/Shutdown.h"

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/PowerOff.h"
#include "foundation/SystemCounters.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

std::atomic<bool> flagStop{false};
std::atomic<int> stopSignal{0};

// A handler may interrupt any code, even code holding a lock, so it only stores to atomics.
// Logging or stopping the robot here could deadlock.
extern "C" void SIGINT_Handler(int)
{
    stopSignal.store(SIGINT);
    flagStop.store(true);
}

extern "C" void SIGTERM_Handler(int)
{
    stopSignal.store(SIGTERM);
    flagStop.store(true);
}

void InstallStopSignalHandlers()
{
    // Zero-initialised, so SA_RESTART is not set and a blocking call interrupted by the signal can
    // return early with EINTR.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIGINT_Handler;
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = SIGTERM_Handler;
    sigaction(SIGTERM, &action, nullptr);
}

std::string GetSoftwareVersion(const std::string& suffix)
{
    char text[64];
    // Product 1, major 2 and minor 7 give "V1-2-007"; a suffix "test" makes it "V1-2-007-test".
    std::snprintf(text, sizeof text, "V%d-%d-%03d", softwareProduct, softwareMajor, softwareMinor);
    std::string version = text;
    if (!suffix.empty()) {
        version += "-" + suffix;
    }
    return version;
}

namespace {

void StopAndReset(RobotMaster& rm)
{
    rm.Operations().StopProgram(IPO::StopShutdown);
    rm.Operations().Reset();
}

std::mutex& commandMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& powerOffCommand()
{
    static std::string command = PowerOff::powerOffCommand;
    return command;
}

} // namespace

void ShutdownApplication(RobotMaster& rm)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Shutdown: ... closing down");
    StopAndReset(rm);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log.add("Shutdown done");
    flagStop.store(true);
}

std::atomic<ProjectManager*> Shutdown::projectManager{nullptr};

namespace {

// 0 none, 1 with the project write, 2 without.
std::atomic<int> shutdownRequest{0};

} // namespace

void Shutdown::RequestSystemShutdown(bool writeProject)
{
    // There is one slot, so a second request before the first is taken replaces it.
    shutdownRequest.store(writeProject ? 1 : 2);
}

bool Shutdown::TakeSystemShutdownRequest(bool* writeProject)
{
    // The exchange reads and clears in one step, so a request is taken only once. With none
    // waiting, writeProject is left unset.
    const int request = shutdownRequest.exchange(0);
    if (request == 0) {
        return false;
    }
    *writeProject = request == 1;
    return true;
}

void Shutdown::InstallHandOff(RobotMaster& rm)
{
    rm.Outputs().SetShutdownSystem([](bool writeProject) { RequestSystemShutdown(writeProject); });
}
std::atomic<RobotMaster*> Shutdown::robotMaster{nullptr};

namespace {

std::mutex& sourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The "Shutdown" source of the controller Init was given; null before.
std::shared_ptr<CommandSource>& source()
{
    static std::shared_ptr<CommandSource> s;
    return s;
}

} // namespace

void Shutdown::Init(ProjectManager* pm, RobotMaster* rm)
{
    std::shared_ptr<CommandSource> old;
    {
        std::lock_guard<std::mutex> lock(sourceMutex());
        old = std::move(source());
        source() = rm != nullptr ? rm->Commands().Open("Shutdown") : nullptr;
    }
    // Closed outside the lock, so PostSystemShutdown never waits for it.
    if (old) {
        old->Close();
    }
    projectManager.store(pm);
    robotMaster.store(rm);
}

void Shutdown::PostSystemShutdown(bool writeProject)
{
    std::shared_ptr<CommandSource> s;
    {
        std::lock_guard<std::mutex> lock(sourceMutex());
        // The copy keeps the source alive even if Init replaces it meanwhile.
        s = source();
    }
    // With no controller there is no command path, so the shutdown runs on the caller's thread.
    if (!s) {
        ShutdownSystem(writeProject);
        return;
    }
    if (!s->Post([writeProject] { ShutdownSystem(writeProject); })) {
        LogSingleton::instance().addFormat("Shutdown: the system shutdown was refused, %zu requests wait",
                                           s->Pending());
    }
}

void Shutdown::SetPowerOffCommand(const std::string& command)
{
    std::lock_guard<std::mutex> lock(commandMutex());
    powerOffCommand() = command;
}

void Shutdown::ShutdownSystem(bool writeProject)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Shutting down the system...");
    RobotMaster* rm = robotMaster.load();
    ProjectManager* pm = projectManager.load();
    if (rm != nullptr) {
        StopAndReset(*rm);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Before the project loaded the counters were never read: saving them would wipe the stored ones.
    if (rm != nullptr) {
        SystemCounters::instance().WriteVariablesToStorage();
    }
    if (writeProject && pm != nullptr && rm != nullptr) {
        pm->UpdateConfiguration(rm, true);
        rm->UpdateConfiguration(true);
    }
    std::string command;
    {
        std::lock_guard<std::mutex> lock(commandMutex());
        // Copied, so the lock is not held while the command runs.
        command = powerOffCommand();
    }
    if (std::system(command.c_str()) < 0) {
        log.addError("Could not execute shutdown");
    }
}
