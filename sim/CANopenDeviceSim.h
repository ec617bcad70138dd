// A simulated CANopen device on the virtual bus: NMT states, heartbeat, boot-up, and the PDOs its mapping objects describe, sent on SYNC and taken from the bus.
#pragma once

#include "sim/CANopenNodeSim.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Sim {

class CANopenDeviceSim : public CANopenNodeSim {
public:
    static constexpr std::uint8_t nmtPreOperational = 0x7F;
    static constexpr std::uint8_t nmtOperational = 0x05;
    static constexpr std::uint8_t nmtStopped = 0x04;

    CANopenDeviceSim(const std::string& endpoint, int nodeId);
    ~CANopenDeviceSim() override;

    std::uint8_t NmtState() const { return nmtState_; }
    int SyncCount() const { return syncs_; }
    // Restarts the device as a power cycle does: the dictionary back to its defaults (PDO mapping
    // and heartbeat gone), pre-operational, boot-up frame.
    void PowerCycle();

protected:
    // The device's own dictionary defaults (called at construction and at every power cycle).
    virtual void LoadDefaults();
    // Called once per SYNC before the transmit PDOs are built, and after a receive PDO was stored.
    virtual void OnSync() {}
    virtual void OnReceivePdo() {}
    virtual void OnNmtReset() {}
    void OnFrame(const Hardware::CanFrame& frame) override;
    void OnDownload(int index, int subindex, std::uint32_t value) override;
    void LoadCommunicationDefaults();
    void StopHeartbeat();

private:
    void setNmt(std::uint8_t state);
    void sendTransmitPdos();
    void takeReceivePdo(const Hardware::CanFrame& frame);
    void heartbeatLoop();

    std::atomic<std::uint8_t> nmtState_{nmtPreOperational};
    std::atomic<int> syncs_{0};
    std::mutex heartbeatMutex_;
    std::condition_variable heartbeatWake_;
    bool stopHeartbeat_ = false;
    std::thread heartbeat_;
};

} // namespace Sim
