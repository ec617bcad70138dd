// The controller's Modbus server as a PLC outside sees it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/interfaces/ModbusKit.h"
#include "tests/system/SystemKit.h"

namespace SystemKit {

// The port the Modbus server listens on, from the controller's log (0 before it listens): the test
// environment lets the system choose it, whatever port the project or a client names. After a
// restart, the latest.
inline int ModbusPort(const ProcessKit::Child& velnor)
{
    int latest = 0;
    for (const std::string& line : velnor.Lines()) {
        int port = 0;
        if (std::sscanf(line.c_str(), "Modbus: listening on 127.0.0.1 port %d", &port) == 1)
            latest = port;
    }
    return latest;
}

// A 32-bit register pair, low word first, as a signed number.
inline int32_t Pair(const std::vector<uint16_t>& r, std::size_t at)
{
    return static_cast<int32_t>(r[at] | (static_cast<uint32_t>(r[at + 1]) << 16));
}

// The set-points of the first `joints` joints from input registers 142 on (× 100, a pair each).
inline std::vector<float> JointRegisters(ModbusKit::Client& c, int joints)
{
    const std::vector<uint16_t> r = c.Registers(4, 142, 2 * joints);
    std::vector<float> values;
    for (std::size_t k = 0; k + 1 < r.size(); k += 2)
        values.push_back(static_cast<float>(Pair(r, k)) / 100.0f);
    return values;
}

} // namespace SystemKit
