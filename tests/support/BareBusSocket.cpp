/*
 * Turns an endpoint text into a bound datagram socket, with failure to parse, create or bind all
 * reported as -1.
 */
#include "support/BareBusSocket.h"

#include "hardware/BusSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace TestSupport {

int BareBusSocket(const std::string& endpoint)
{
    std::string name;
    if (!Hardware::ParseUnixEndpoint(endpoint, &name))
        return -1;
    const int bus = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // The length covers just the name's bytes, because in an abstract address trailing zeros would
    // count as part of the name.
    if (bus >= 0 && ::bind(bus, reinterpret_cast<sockaddr*>(&address),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0) {
        ::close(bus);
        return -1;
    }
    return bus;
}

} // namespace TestSupport
