// A simulated second-generation digital I/O module: takes its outputs from the cyclic frame, answers with its inputs.
#pragma once

#include "sim/SimZelV2Module.h"

#include <cstdint>

namespace Sim {

class SimZelV2DIOModule : public SimZelV2Module {
public:
    explicit SimZelV2DIOModule(int canId) : SimZelV2Module(canId) {}

    void OnFrame(const Hardware::CanFrame& frame, Clock::MonotonicTime now) override;

    void SetInputs(std::uint8_t inputs);
    void InjectErrorBits(std::uint8_t bits); // until the next reset command
    std::uint8_t Outputs() const;

private:
    std::uint8_t outputs_ = 0;
    std::uint8_t inputs_ = 0;
    std::uint8_t errors_ = 0;
};

} // namespace Sim
