// velnor-canbus: runs the virtual CAN bus hub at an endpoint until SIGINT or SIGTERM.
#include "hardware/BusSocket.h"
#include "sim/StopSignals.h"
#include "sim/VirtualCanHub.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

// Exit status is 2 after printing the usage, 1 when the hub throws, and 0 once Run has returned.
int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
        std::fprintf(stderr, "usage: velnor-canbus [unix:@name | unix:/path]   (default: $%s)\n",
                     Hardware::busEndpointVariable);
        return 2;
    }
    // An argument takes precedence; the environment is consulted only without one.
    const std::string endpoint = argc == 2 ? argv[1] : Hardware::BusEndpointFromEnvironment();

    const std::atomic<bool>& stopRequested = Sim::StopOnSignals();

    try {
        Sim::VirtualCanHub hub(endpoint);
        hub.SetLogging(false);
        std::printf("velnor-canbus: virtual CAN bus at %s\n", endpoint.c_str());
        // Output to a pipe is buffered, so without the flush a waiting program would not see this
        // line while the hub runs. It appears only after the hub was constructed without throwing.
        std::fflush(stdout);
        hub.Run(stopRequested);
        std::printf("velnor-canbus: stopped after %zu frames\n", hub.ForwardedCount());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velnor-canbus: %s\n", e.what());
        return 1;
    }
    return 0;
}
