// velnor-bussim: the virtual CAN bus with the simulated modules of a robot file, until SIGINT or SIGTERM.
// SIGUSR1 makes the first joint module of a ZELCAN bus go silent, the next one makes it answer again.
// SIGUSR2 faults the first drive of a CANopen bus (following error, with its emergency frame); it
// stays in fault until the master resets it on the control word.
#include "sim/SimBusRunner.h"
#include "sim/SimCANopenRobot.h"
#include "sim/SimZelV1Robot.h"
#include "sim/SimZelV2Robot.h"
#include "sim/StopSignals.h"
#include "sim/VirtualCanHub.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

std::atomic<int> silenceToggles{0};

extern "C" void onSilenceSignal(int)
{
    silenceToggles.fetch_add(1);
}

std::atomic<int> driveFaults{0};

extern "C" void onDriveFaultSignal(int)
{
    driveFaults.fetch_add(1);
}

// The fault a drive raises when its position lags too far behind the set-point: error code 0x8611,
// error register generic and device-profile bits.
void FaultFirstDrive(Sim::SimCANopenRobot& canopen)
{
    if (canopen.drives.empty()) {
        std::printf("velnor-bussim: no CANopen drive to fault on this bus\n");
    } else {
        canopen.drives.front()->InjectFault(0x8611, 0x21);
        std::printf("velnor-bussim: first drive in fault, emergency 0x8611 sent\n");
    }
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: velnor-bussim <unix:@name | unix:/path> <robot file> [--dio <CAN ID or CANopen node ID>]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string endpoint = argv[1];
    const std::string robotFile = argv[2];
    std::vector<int> dioIds;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) != "--dio" || i + 1 >= argc)
            return usage();
        char* end = nullptr;
        const long id = std::strtol(argv[++i], &end, 0);
        if (end == argv[i] || *end != '\0' || id < 0 || id > 252) {
            std::fprintf(stderr, "velnor-bussim: DIO module ID %s is not 0 to 252\n", argv[i]);
            return 2;
        }
        dioIds.push_back(static_cast<int>(id));
    }

    const std::atomic<bool>& stopRequested = Sim::StopOnSignals();
    struct sigaction silence {};
    silence.sa_handler = onSilenceSignal;
    sigemptyset(&silence.sa_mask);
    sigaction(SIGUSR1, &silence, nullptr);
    struct sigaction fault {};
    fault.sa_handler = onDriveFaultSignal;
    sigemptyset(&fault.sa_mask);
    sigaction(SIGUSR2, &fault, nullptr);

    // Real modules answer within their period whatever the board does: the simulated ones run at a
    // real-time priority just below the controller's cycle (49) where permitted, so a loaded
    // machine does not make them miss replies. Every thread made from here on inherits it.
    sched_param priority{};
    priority.sched_priority = 45;
    if (::sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        std::fprintf(stderr, "velnor-bussim: running at the default priority (%s)\n", std::strerror(errno));
    }

    try {
        Sim::VirtualCanHub hub(endpoint);
        hub.SetLogging(false);
        hub.Start();
        Sim::SimBusRunner runner(endpoint);
        // Each CANopen node is a peer of its own; declared after the hub, so they leave the bus first.
        Sim::SimCANopenRobot canopen;
        // The runner owns the modules: this stays valid while it runs.
        std::function<void(bool)> silenceFirstJoint;
        std::string error;
        if (Sim::SimCANopenRobot::IsCANopen(robotFile)) {
            if (!canopen.Load(endpoint, robotFile, dioIds, &error)) {
                std::fprintf(stderr, "velnor-bussim: %s\n", error.c_str());
                return 1;
            }
            std::printf("velnor-bussim: virtual CAN bus at %s with %zu CiA 402 drives and %zu CiA 401 I/O modules\n",
                        endpoint.c_str(), canopen.drives.size(), canopen.ioModules.size());
        } else if (Sim::SimZelV1Robot::IsFirstGeneration(robotFile)) {
            // First-generation modules only: no supply, LED or DIO modules on such a bus.
            Sim::SimZelV1Robot robot;
            if (!dioIds.empty() || !robot.Load(runner, robotFile, &error)) {
                std::fprintf(stderr, "velnor-bussim: %s\n",
                             dioIds.empty() ? error.c_str() : "a first-generation robot has no DIO modules");
                return 1;
            }
            if (!robot.joints.empty())
                silenceFirstJoint = [joint = robot.joints.front()](bool silent) { joint->GoSilent(silent); };
            runner.Start();
            std::printf("velnor-bussim: virtual CAN bus at %s with %zu first-generation joint modules\n",
                        endpoint.c_str(), robot.joints.size());
        } else {
            Sim::SimZelV2Robot robot;
            // A homing run takes a second or more, as on a real module. The controller clears the reference
            // flags by starting a run and resetting it about 30 ms later; a run as short as the
            // in-process default could end first on a loaded machine and stay referenced.
            robot.jointSettings.referencingTime = std::chrono::seconds(1);
            if (!robot.Load(runner, robotFile, dioIds, &error)) {
                std::fprintf(stderr, "velnor-bussim: %s\n", error.c_str());
                return 1;
            }
            if (!robot.joints.empty())
                silenceFirstJoint = [joint = robot.joints.front()](bool silent) { joint->GoSilent(silent); };
            runner.Start();
            std::printf("velnor-bussim: virtual CAN bus at %s with %zu joint modules, %zu DIO modules, supply and LED\n",
                        endpoint.c_str(), robot.joints.size(), robot.dioModules.size());
        }
        std::fflush(stdout);
        int toggles = 0;
        int faults = 0;
        while (!stopRequested) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (const int asked = driveFaults.load(); faults < asked; ++faults)
                FaultFirstDrive(canopen);
            const int now = silenceToggles.load();
            if (now == toggles)
                continue;
            toggles = now;
            const bool silent = toggles % 2 == 1;
            if (silenceFirstJoint) {
                silenceFirstJoint(silent);
                std::printf("velnor-bussim: first joint module %s\n", silent ? "silent" : "answering again");
            } else {
                std::printf("velnor-bussim: no joint module to silence on this bus\n");
            }
            std::fflush(stdout);
        }
        runner.Stop();
        std::printf("velnor-bussim: stopped after %zu frames\n", hub.ForwardedCount());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velnor-bussim: %s\n", e.what());
        return 1;
    }
    return 0;
}
