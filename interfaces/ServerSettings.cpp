/*
 * Builds the servers' settings from defaults and environment variables, and derives a connection
 * limit from the process's descriptor limit. Each variable is judged separately, so one bad value
 * leaves the others in effect.
 */
#include "interfaces/ServerSettings.h"

#include "foundation/LogSingleton.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// True only when a valid number was stored. Unset or empty text fails silently, other bad text is
// logged, and *port keeps its value in both cases.
bool ReadPort(const char* name, int* port)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The end check refuses trailing text such as "502x"; errno catches numbers beyond the range
    // of long.
    if (errno != 0 || *end != '\0' || value < 0 || value > 65535) {
        LogSingleton::instance().addFormat("Servers: %s is not a port (0 to 65535); port %d kept", name, *port);
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

} // namespace

ServerSettings ServerSettings::FromEnvironment()
{
    ServerSettings s;
    if (const char* address = std::getenv("VELNOR_LISTEN_ADDRESS")) {
        in_addr parsed{};
        if (::inet_pton(AF_INET, address, &parsed) == 1) {
            s.listenAddress = address;
        } else {
            LogSingleton::instance().addFormat("Servers: VELNOR_LISTEN_ADDRESS is not an IPv4 address; %s kept",
                                               s.listenAddress.c_str());
        }
    }
    ReadPort("VELNOR_TEXT_PORT", &s.textPort);
    s.modbusPortGiven = ReadPort("VELNOR_MODBUS_PORT", &s.modbusPort);
    return s;
}

int ServerSettings::ModbusConnectionBound()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1;
    }
    // An unlimited or huge limit: the listener's poll set stays of a sensible size.
    const rlim_t descriptors = std::min<rlim_t>(limit.rlim_cur, 65536);
    // Compared before subtracting because rlim_t is unsigned and would wrap below zero: a limit of
    // 1024 gives 896, one of 100 gives 1.
    return static_cast<int>(std::max<rlim_t>(1, descriptors > descriptorsKept ? descriptors - descriptorsKept : 1));
}
