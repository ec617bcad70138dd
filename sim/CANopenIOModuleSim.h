// A simulated CiA 401 digital I/O module: 8-bit input and output groups, read and written by SDO and carried by PDO.
#pragma once

#include "sim/CANopenDeviceSim.h"

#include <cstdint>

namespace Sim {

class CANopenIOModuleSim : public CANopenDeviceSim {
public:
    CANopenIOModuleSim(const std::string& endpoint, int nodeId, int inputGroups = 2, int outputGroups = 2);
    ~CANopenIOModuleSim() override;

    // Input n is bit n; groups beyond the module's count are dropped.
    void SetInputs(std::uint64_t inputs);
    std::uint64_t Outputs() const;

protected:
    void LoadDefaults() override;

private:
    const int inputGroups_;
    const int outputGroups_;
};

} // namespace Sim
