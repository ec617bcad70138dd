// A second CANopen master on the virtual bus, on demand: it sends what only a master sends (NMT, SYNC, receive PDOs, SDO requests).
#pragma once

#include "sim/VirtualCanPeer.h"

#include <cstdint>
#include <string>

namespace Sim {

class CANopenForeignMasterSim {
public:
    explicit CANopenForeignMasterSim(const std::string& endpoint) : peer_(endpoint) {}

    // A plain SYNC carries no data; one with the counter byte carries one.
    bool SendSync() { return peer_.Send(0x080, {}); }
    bool SendSync(std::uint8_t counter) { return peer_.Send(0x080, {counter}); }
    bool SendNMT(std::uint8_t function, std::uint8_t node) { return peer_.Send(0x000, {function, node}); }
    bool SendSDORequest(int node, int index, int subindex)
    {
        return peer_.Send(0x600u + static_cast<std::uint32_t>(node),
                          {0x40, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                           static_cast<std::uint8_t>(subindex), 0, 0, 0, 0});
    }

private:
    VirtualCanPeer peer_;
};

} // namespace Sim
