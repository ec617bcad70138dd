/*
 * Keeps the inputs and outputs of a digital I/O module as one-byte dictionary groups, at 0x6000
 * and 0x6200, and leaves SDO and PDO traffic to the base classes. Callers set and read them as one
 * 64-bit word, so the constructor clamps both group counts to 0..8.
 */
#include "sim/CANopenIOModuleSim.h"

#include <algorithm>

namespace Sim {

CANopenIOModuleSim::CANopenIOModuleSim(const std::string& endpoint, int nodeId, int inputGroups, int outputGroups)
    : CANopenDeviceSim(endpoint, nodeId), inputGroups_(std::clamp(inputGroups, 0, 8)), outputGroups_(std::clamp(outputGroups, 0, 8))
{
    LoadDefaults();
    Start();
}

CANopenIOModuleSim::~CANopenIOModuleSim()
{
    StopHeartbeat();
    Stop();
}

void CANopenIOModuleSim::LoadDefaults()
{
    // A power cycle runs this too, so inputs set earlier read zero until SetInputs is called
    // again.
    LoadCommunicationDefaults();
    SetObject(0x1008, 0, 0, 1, Access::ReadOnly);
    SetObject(0x1001, 0, 0, 1, Access::ReadOnly);
    SetObject(0x6000, 0, static_cast<std::uint32_t>(inputGroups_), 1, Access::ReadOnly);
    SetObject(0x6200, 0, static_cast<std::uint32_t>(outputGroups_), 1, Access::ReadOnly);
    for (int k = 1; k <= inputGroups_; ++k)
        SetObject(0x6000, k, 0, 1, Access::ReadOnly);
    for (int k = 1; k <= outputGroups_; ++k)
        SetObject(0x6200, k, 0, 1);
}

void CANopenIOModuleSim::SetInputs(std::uint64_t inputs)
{
    // Group 1 is the lowest byte: 0x0201 stores 0x01 in group 1 and 0x02 in group 2.
    for (int k = 1; k <= inputGroups_; ++k)
        SetObject(0x6000, k, static_cast<std::uint32_t>((inputs >> (8 * (k - 1))) & 0xFFu), 1, Access::ReadOnly);
}

std::uint64_t CANopenIOModuleSim::Outputs() const
{
    std::uint64_t outputs = 0;
    for (int k = 1; k <= outputGroups_; ++k)
        outputs |= static_cast<std::uint64_t>(Value(0x6200, k).value_or(0) & 0xFFu) << (8 * (k - 1));
    return outputs;
}

} // namespace Sim
