// velnor-canbus: runs the virtual CAN bus hub at an endpoint until SIGINT or SIGTERM.
#include "hardware/BusSocket.h"
#include "sim/VirtualCanHub.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int)
{
    stopRequested = true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
        std::fprintf(stderr, "usage: velnor-canbus [unix:@name | unix:/path]   (default: $%s)\n",
                     Hardware::busEndpointVariable);
        return 2;
    }
    const std::string endpoint = argc == 2 ? argv[1] : Hardware::BusEndpointFromEnvironment();

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    try {
        Sim::VirtualCanHub hub(endpoint);
        hub.SetLogging(false);
        std::printf("velnor-canbus: virtual CAN bus at %s\n", endpoint.c_str());
        std::fflush(stdout);
        hub.Run(stopRequested);
        std::printf("velnor-canbus: stopped after %zu frames\n", hub.ForwardedCount());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velnor-canbus: %s\n", e.what());
        return 1;
    }
    return 0;
}
