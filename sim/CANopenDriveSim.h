// A simulated CiA 402 drive: the device state machine on the control word, operation modes, a position that follows its targets, homing, supply, temperature, currents and injectable faults.
#pragma once

#include "sim/CANopenDeviceSim.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Sim {

class CANopenDriveSim : public CANopenDeviceSim {
public:
    // CiA 402 status word patterns of the states.
    static constexpr std::uint16_t swNotReady = 0x0000;
    static constexpr std::uint16_t swSwitchOnDisabled = 0x0040;
    static constexpr std::uint16_t swReadyToSwitchOn = 0x0021;
    static constexpr std::uint16_t swSwitchedOn = 0x0023;
    static constexpr std::uint16_t swOperationEnabled = 0x0027;
    static constexpr std::uint16_t swQuickStopActive = 0x0007;
    static constexpr std::uint16_t swFault = 0x0008;

    CANopenDriveSim(const std::string& endpoint, int nodeId, const std::string& name = "SimDrive402",
                    const std::string& firmware = "1.0");
    ~CANopenDriveSim() override;

    std::uint16_t StatusWord() const;
    std::int32_t Position() const;   // drive units
    int Mode() const;                // mode of operation display
    void SetPosition(std::int32_t position);
    // The next homing run ends in "homing error, motor stopped".
    void SetHomingFails(bool fails);
    // Fault with an emergency frame carrying code and error register, and a history entry; a fault
    // reset on the control word ends it with an emergency frame of zeros.
    void InjectFault(std::uint16_t errorCode, std::uint8_t errorRegister);
    void SetTemperature(double celsius);
    // SYNCs a homing run takes before it ends.
    void SetHomingSyncs(int syncs);

protected:
    void LoadDefaults() override;
    void OnDownload(int index, int subindex, std::uint32_t value) override;
    void OnUpload(int index, int subindex) override;
    void OnSync() override;
    void OnReceivePdo() override;
    void OnNmtReset() override;

private:
    // True when the word's fault reset took the drive out of fault.
    bool controlWord(std::uint16_t word);
    // Homing has run its course: the home offset becomes the position, or the attempt failed.
    void finishHomingLocked();
    void followTargetLocked();
    void publishLocked();
    std::uint16_t statusLocked() const;

    const std::string name_;
    const std::string firmware_;
    mutable std::mutex mutex_;
    std::uint16_t state_ = swSwitchOnDisabled;
    std::uint16_t lastControl_ = 0;
    int mode_ = 0;
    double position_ = 0.0;
    bool homingFails_ = false;
    int homingSyncs_ = 2;
    int homingLeft_ = -1;         // SYNCs until the run ends; -1: no run
    std::uint16_t homingBits_ = 0x0400; // "not started"
};

} // namespace Sim
