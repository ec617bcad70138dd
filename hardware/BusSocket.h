// Opens the socket of a CAN bus endpoint: the board's SocketCAN interface or a virtual bus.
#pragma once

#include <string>

namespace Hardware {

// The endpoint the controller uses unless the environment names another.
constexpr const char* defaultBusEndpoint = "can0";
constexpr const char* busEndpointVariable = "VELNOR_CAN";

// The endpoint from the environment variable VELNOR_CAN; "can0" when it is unset or empty.
std::string BusEndpointFromEnvironment();

// Opens one socket on which every read and write is one 16-byte frame, ready to use.
//   "can0" (any name without "unix:"): raw SocketCAN socket bound to that interface.
//   "unix:@name": datagram socket connected to the virtual bus at abstract name "name".
//   "unix:/path": the same at a file-system path.
// A unix socket is bound to an automatic abstract address first, so the bus can answer it.
// Throws std::runtime_error "Could not create socket: <reason>" or
// "Could not bind CAN socket: <reason>"; nothing stays open when it throws.
int OpenBusSocket(const std::string& endpoint);

// Parses "unix:@name" / "unix:/path" into a socket address (sun_path bytes and their length,
// the abstract name's leading 0 included). False for any other form or a name that does not fit.
bool ParseUnixEndpoint(const std::string& endpoint, std::string* pathBytes);

} // namespace Hardware
