// A simulated second-generation joint module: follows position, velocity and torque frames and the module commands.
#pragma once

#include "sim/SimZelV2Module.h"

#include <chrono>
#include <cstdint>

namespace Sim {

// Starts with "motor not enabled" set, so enabling is visible. Referencing sets the referenced
// bit (reply byte 7, bit 7) after referencingTime; a restart makes the module silent for
// restartSilence, after which it comes back disabled and not referenced. Temperatures go out on
// canId + 3 every temperaturePeriod, on its own.
class SimZelV2JointModule : public SimZelV2Module {
public:
    struct Settings {
        std::chrono::milliseconds referencingTime{200};
        std::chrono::milliseconds restartSilence{300};
        std::chrono::milliseconds temperaturePeriod{500};
        std::uint16_t temperatureRaw = 160; // 0.3125 * 160 - 25.6 = 24.4 degrees C
        std::uint16_t currentRaw = 0;
    };

    explicit SimZelV2JointModule(int canId) : SimZelV2JointModule(canId, Settings{}) {}
    SimZelV2JointModule(int canId, Settings settings) : SimZelV2Module(canId), settings_(settings) {}

    void OnFrame(const Hardware::CanFrame& frame, Clock::MonotonicTime now) override;
    void OnTick(Clock::MonotonicTime now) override;

    // Test hooks. Injected error bits stay until the next reset command.
    void InjectErrorBits(std::uint8_t bits);
    void SetInputs(std::uint8_t inputs); // bits 0..6; bit 7 is the referenced flag
    void SetCurrentRaw(std::uint16_t raw);
    // For the next restart; on the clock the module runs on.
    void SetRestartSilence(std::chrono::milliseconds silence);
    void SetTemperatureRaw(std::uint16_t raw);
    // A position frame to this module's identifier, as another master would send it.
    void SendForeignPositionFrame(std::int32_t raw);

    // What the module was told.
    std::int32_t RawPosition() const;
    std::int16_t RawVelocity() const;
    std::uint8_t Outputs() const;
    std::uint8_t VelocityByte() const;
    char LastCyclicKind() const; // 'P', 'V', 'T' or 0
    bool Enabled() const;
    bool Referenced() const;
    int ZeroCount() const;
    int AlignCount() const;
    int RestartCount() const;
    // Restart requests that reached the module, those it ignored while silent too.
    int RestartRequestCount() const;

private:
    std::uint8_t errorByteLocked() const;
    void replyLocked(int counter);

    Settings settings_;
    std::int32_t raw_ = 0;
    std::int16_t velocity_ = 0;
    std::uint8_t velocityByte_ = 0;
    std::uint8_t outputs_ = 0;
    char kind_ = 0;
    bool enabled_ = false;
    std::uint8_t latchedErrors_ = 0;
    std::uint8_t inputs_ = 0;
    bool referenced_ = false;
    bool referencing_ = false;
    Clock::MonotonicTime referencedAt_{};
    bool restarting_ = false;
    Clock::MonotonicTime lastVelocityFrame_{};
    bool haveVelocityFrame_ = false;
    Clock::MonotonicTime nextTemperature_{};
    int zeroCount_ = 0;
    int alignCount_ = 0;
    int restartCount_ = 0;
    int restartRequests_ = 0;
};

} // namespace Sim
