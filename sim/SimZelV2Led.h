// The simulated status LED of a second-generation robot: records the colours the controller sets on identifier 1.
#pragma once

#include "sim/SimNode.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

namespace Sim {

class SimZelV2Led : public SimNode {
public:
    using Colour = std::array<std::uint8_t, 3>;

    void OnFrame(const Hardware::CanFrame& frame, Clock::MonotonicTime now) override;

    std::vector<Colour> Colours() const;
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    std::vector<Colour> colours_;
    mutable std::condition_variable changed_;
};

} // namespace Sim
