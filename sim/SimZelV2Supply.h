// The simulated supply module of a second-generation robot: supply values on identifier 6, shutdown requests on 255.
#pragma once

#include "sim/SimNode.h"

#include <chrono>
#include <cstdint>

namespace Sim {

class SimZelV2Supply : public SimNode {
public:
    struct Settings {
        int voltageMv = 48000;
        int currentMa = 500;
        bool circuit1Closed = true; // emergency-stop circuits
        bool circuit2Closed = true;
        std::chrono::milliseconds period{200}; // at most 1 s, as the controller expects
    };

    SimZelV2Supply() : SimZelV2Supply(Settings{}) {}
    explicit SimZelV2Supply(Settings settings) : settings_(settings) {}

    void OnFrame(const Hardware::CanFrame&, Clock::MonotonicTime) override {}
    void OnTick(Clock::MonotonicTime now) override;

    // Test hooks; each change goes out at once.
    void SetSupply(int voltageMv, int currentMa);
    void SetEmergencyStop(bool circuit1Closed, bool circuit2Closed);
    // Stage 1 (0x0C) or 2 (0x29) of the operator's shutdown request.
    void SendShutdownRequest(int stage);
    // Any request frame [b0, b1, b2], for out-of-sequence cases.
    void SendShutdownFrame(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);
    int FramesSent() const;

private:
    void sendSupplyLocked();

    Settings settings_;
    Clock::MonotonicTime next_{};
    int sent_ = 0;
};

} // namespace Sim
