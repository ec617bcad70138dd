/*
 * Turns an endpoint string into an open descriptor, choosing the transport by the "unix:" prefix
 * alone. With the prefix, the text is parsed into socket address bytes and a datagram socket is
 * bound to its own address, then connected to the hub; without it, the text is taken as a network
 * interface name, resolved to an index and bound to a raw CAN socket. Failures after the socket
 * exists close it before throwing, so the caller owns a descriptor only on a normal return.
 */
#include "hardware/BusSocket.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#if __has_include(<linux/can.h>)
#include <linux/can.h>
#include <linux/can/raw.h>
#define VELNOR_HAVE_SOCKETCAN_HEADERS 1
#endif

namespace Hardware {

namespace {

#ifndef VELNOR_HAVE_SOCKETCAN_HEADERS
// The kernel's numbers and address layout, for tool chains without the SocketCAN headers.
constexpr int PF_CAN = 29;
constexpr int AF_CAN = PF_CAN;
constexpr int CAN_RAW = 1;
struct sockaddr_can {
    sa_family_t can_family;
    int can_ifindex;
    union {
        struct {
            std::uint32_t rx_id, tx_id;
        } tp;
        struct {
            std::uint64_t name;
            std::uint32_t pgn;
            std::uint8_t addr;
        } j1939;
    } can_addr;
};
#endif

const char unixPrefix[] = "unix:";
constexpr int sendTimeoutMs = 100;

// Takes the error number as an argument because a close() between the failing call and the throw
// may overwrite errno.
std::runtime_error failure(const char* what, int error)
{
    return std::runtime_error(std::string(what) + std::strerror(error));
}

int openSocketCan(const std::string& interfaceName)
{
    const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0)
        throw failure("Could not create socket: ", errno);

    ifreq request{};
    // The name needs room for its terminating zero: with Linux's 16-byte field, 15 characters fit
    // and 16 are refused here, before the copy could overrun it.
    if (interfaceName.size() >= sizeof(request.ifr_name)) {
        ::close(fd);
        throw failure("Could not bind CAN socket: ", ENODEV);
    }
    std::memcpy(request.ifr_name, interfaceName.c_str(), interfaceName.size() + 1);
    if (::ioctl(fd, SIOCGIFINDEX, &request) < 0) {
        const int error = errno;
        ::close(fd);
        throw failure("Could not bind CAN socket: ", error);
    }

    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = request.ifr_ifindex;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        const int error = errno;
        ::close(fd);
        throw failure("Could not bind CAN socket: ", error);
    }
    return fd;
}

// The caller must pass bytes that fit sun_path, which ParseUnixEndpoint ensures. The returned
// length matters for abstract names, where every counted byte is part of the name: "unix:@bus"
// gives 4 bytes (zero, b, u, s), so padding must not be counted.
socklen_t fillUnixAddress(const std::string& pathBytes, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, pathBytes.data(), pathBytes.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathBytes.size());
}

int openVirtualBus(const std::string& endpoint)
{
    std::string pathBytes;
    if (!ParseUnixEndpoint(endpoint, &pathBytes))
        throw failure("Could not bind CAN socket: ", EINVAL);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw failure("Could not create socket: ", errno);

    // An automatic abstract address of our own, so the hub has somewhere to send frames.
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    // Passing only the family's length makes Linux pick a free abstract address; the full
    // structure size would not.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof(sa_family_t)) < 0) {
        const int error = errno;
        ::close(fd);
        throw failure("Could not bind CAN socket: ", error);
    }
    // A hub that stops taking frames holds a writer up for a bounded time only, as a full
    // transmit queue would; a frame that does not fit then is lost.
    timeval sendTimeout{};
    // 100 ms becomes 100000 µs, within the limit of one million that tv_usec must stay below.
    sendTimeout.tv_usec = sendTimeoutMs * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    sockaddr_un hub{};
    const socklen_t length = fillUnixAddress(pathBytes, &hub);
    // Connecting fixes the peer, so later sends need no address; it fails if no hub is bound there
    // yet.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&hub), length) < 0) {
        const int error = errno;
        ::close(fd);
        throw failure("Could not bind CAN socket: ", error);
    }
    return fd;
}

} // namespace

std::string BusEndpointFromEnvironment()
{
    const char* value = std::getenv(busEndpointVariable);
    if (value == nullptr || *value == '\0')
        return defaultBusEndpoint;
    return value;
}

bool ParseUnixEndpoint(const std::string& endpoint, std::string* pathBytes)
{
    if (endpoint.compare(0, sizeof(unixPrefix) - 1, unixPrefix) != 0)
        return false;
    std::string rest = endpoint.substr(sizeof(unixPrefix) - 1);
    // Needs the marker and at least one character after it, so "unix:@" and "unix:/" are both
    // refused.
    if (rest.size() < 2)
        return false;
    if (rest[0] == '@') {
        rest[0] = '\0';
    } else if (rest[0] != '/') {
        return false;
    }
    // A path needs its terminating zero inside sun_path; an abstract name does not.
    const std::size_t room = sizeof(sockaddr_un{}.sun_path) - (rest[0] == '/' ? 1 : 0);
    // With Linux's 108-byte sun_path, a path may have 107 bytes and an abstract name 108, its
    // leading zero included. The output stays untouched on refusal.
    if (rest.size() > room)
        return false;
    *pathBytes = rest;
    return true;
}

int OpenBusSocket(const std::string& endpoint)
{
    // A malformed "unix:" endpoint therefore ends in an exception and is never tried as an
    // interface name.
    if (endpoint.compare(0, sizeof(unixPrefix) - 1, unixPrefix) == 0)
        return openVirtualBus(endpoint);
    return openSocketCan(endpoint);
}

} // namespace Hardware
