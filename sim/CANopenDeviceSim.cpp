/*
 * Plays the network side of a CANopen device: it obeys NMT commands, sends heartbeats from a
 * thread of its own, and exchanges PDOs as the object dictionary describes them. Frames arrive
 * through OnFrame, which on a SYNC runs OnSync and then builds the transmit PDOs from the
 * dictionary. Receive PDOs go the opposite way, into the dictionary and then to OnReceivePdo. The
 * NMT state and the SYNC counter are atomic, so threads other than the one handling frames can
 * read them.
 */
#include "sim/CANopenDeviceSim.h"

#include <chrono>

namespace Sim {

// The thread starts here, before a derived constructor has run, and is declared last so the mutex,
// condition and stop flag exist by then. Until a heartbeat time is stored it finds period 0 and
// only waits.
CANopenDeviceSim::CANopenDeviceSim(const std::string& endpoint, int nodeId)
    : CANopenNodeSim(endpoint, nodeId), heartbeat_([this] { heartbeatLoop(); })
{
}

CANopenDeviceSim::~CANopenDeviceSim()
{
    StopHeartbeat();
    Stop();
}

void CANopenDeviceSim::StopHeartbeat()
{
    {
        std::lock_guard<std::mutex> lock(heartbeatMutex_);
        // Set under the mutex, so the loop cannot check the flag, miss the notification and then
        // go to sleep.
        stopHeartbeat_ = true;
    }
    heartbeatWake_.notify_all();
    if (heartbeat_.joinable())
        heartbeat_.join();
}

void CANopenDeviceSim::LoadCommunicationDefaults()
{
    SetObject(0x1017, 0, 0, 2);
    for (int n = 0; n < 4; ++n) {
        // Bit 31 marks a PDO as switched off, so none runs until its ID is written without that
        // bit. For node 5 the first pair is 0x80000205 and 0x80000185.
        SetObject(0x1400 + n, 1, 0x80000200u + 0x100u * n + NodeId(), 4);
        SetObject(0x1400 + n, 2, 255, 1);
        SetObject(0x1600 + n, 0, 0, 1);
        SetObject(0x1800 + n, 1, 0x80000180u + 0x100u * n + NodeId(), 4);
        SetObject(0x1800 + n, 2, 255, 1);
        SetObject(0x1800 + n, 3, 0, 2);
        SetObject(0x1A00 + n, 0, 0, 1);
        for (int k = 1; k <= 8; ++k) {
            SetObject(0x1600 + n, k, 0, 4);
            SetObject(0x1A00 + n, k, 0, 4);
        }
    }
}

void CANopenDeviceSim::LoadDefaults() { LoadCommunicationDefaults(); }

void CANopenDeviceSim::PowerCycle()
{
    // Defaults come first because OnNmtReset may write live values over them, as the drive does
    // with its position.
    LoadDefaults();
    OnNmtReset();
    nmtState_ = nmtPreOperational;
    Send(0x700 + NodeId(), {0x00});
}

void CANopenDeviceSim::setNmt(std::uint8_t state)
{
    if (nmtState_.exchange(state) != state)
        heartbeatWake_.notify_all();
}

void CANopenDeviceSim::OnFrame(const Hardware::CanFrame& frame)
{
    if (frame.id == 0x000 && frame.length >= 2) {
        const int node = frame.data[1];
        if (node != 0 && node != NodeId())
            return;
        switch (frame.data[0]) {
        case 0x01: setNmt(nmtOperational); break;
        case 0x02: setNmt(nmtStopped); break;
        case 0x80: setNmt(nmtPreOperational); break;
        case 0x81:
        case 0x82: PowerCycle(); break;
        default: break;
        }
        return;
    }
    if (frame.id == 0x080) {
        ++syncs_;
        // OnSync comes first so the PDOs of this SYNC carry what it has just computed.
        OnSync();
        if (nmtState_ == nmtOperational)
            sendTransmitPdos();
        return;
    }
    if (frame.id == 0x200u + static_cast<std::uint32_t>(NodeId()) && nmtState_ == nmtOperational)
        takeReceivePdo(frame);
}

void CANopenDeviceSim::OnDownload(int index, int subindex, std::uint32_t value)
{
    if (index == 0x1017 && subindex == 0 && value != 0)
        heartbeatWake_.notify_all();
}

void CANopenDeviceSim::sendTransmitPdos()
{
    const int sync = syncs_;
    for (int n = 0; n < 4; ++n) {
        const std::uint32_t cobId = Value(0x1800 + n, 1).value_or(0x80000000u);
        const std::uint32_t type = Value(0x1800 + n, 2).value_or(255);
        const int entries = static_cast<int>(Value(0x1A00 + n, 0).value_or(0));
        // A type of 1 to 240 means every n-th SYNC: with type 3 the PDO goes out at counts 3, 6
        // and 9.
        if ((cobId & 0x80000000u) != 0 || entries == 0 || type == 0 || type > 240 || sync % static_cast<int>(type) != 0)
            continue;
        Hardware::CanFrame frame{};
        frame.id = cobId & 0x7FFu;
        int bit = 0;
        for (int k = 1; k <= entries && k <= 8; ++k) {
            // A mapping entry holds index, subindex and bit length: 0x60640020 is index 0x6064,
            // subindex 0, 32 bits, sent as four bytes, lowest first.
            const std::uint32_t map = Value(0x1A00 + n, k).value_or(0);
            const int bits = static_cast<int>(map & 0xFFu);
            OnUpload(static_cast<int>(map >> 16), static_cast<int>((map >> 8) & 0xFFu));
            const std::uint32_t value = Value(static_cast<int>(map >> 16), static_cast<int>((map >> 8) & 0xFFu)).value_or(0);
            for (int b = 0; b < bits && bit < 64; b += 8, bit += 8)
                frame.data[bit / 8] = static_cast<std::uint8_t>(value >> b);
        }
        frame.length = static_cast<std::uint8_t>(bit / 8);
        Send(frame);
    }
}

void CANopenDeviceSim::takeReceivePdo(const Hardware::CanFrame& frame)
{
    const std::uint32_t cobId = Value(0x1400, 1).value_or(0x80000000u);
    const int entries = static_cast<int>(Value(0x1600, 0).value_or(0));
    if ((cobId & 0x80000000u) != 0 || entries == 0)
        return;
    int bit = 0;
    for (int k = 1; k <= entries && k <= 8; ++k) {
        const std::uint32_t map = Value(0x1600, k).value_or(0);
        const int bits = static_cast<int>(map & 0xFFu);
        const int index = static_cast<int>(map >> 16), sub = static_cast<int>((map >> 8) & 0xFFu);
        std::uint32_t value = 0;
        // A frame shorter than its mapping leaves the missing bytes zero, and the object is still
        // written.
        for (int b = 0; b < bits; b += 8, bit += 8)
            if (bit / 8 < frame.length)
                value |= static_cast<std::uint32_t>(frame.data[bit / 8]) << b;
        SetObject(index, sub, value, bits / 8 > 0 ? bits / 8 : 1);
    }
    OnReceivePdo();
}

void CANopenDeviceSim::heartbeatLoop()
{
    std::unique_lock<std::mutex> lock(heartbeatMutex_);
    std::uint8_t lastSent = 0xFF;
    while (!stopHeartbeat_) {
        const std::uint32_t period = Value(0x1017, 0).value_or(0);
        if (period == 0) {
            heartbeatWake_.wait_for(lock, std::chrono::milliseconds(50));
            lastSent = 0xFF;
            continue;
        }
        // Read once, so a change during the unlocked send differs from lastSent and ends the next
        // wait immediately.
        const std::uint8_t state = nmtState_;
        lock.unlock();
        SendHeartbeat(state);
        lock.lock();
        lastSent = state;
        // Woken early by a change of state, so the controller hears it at once.
        heartbeatWake_.wait_for(lock, std::chrono::milliseconds(period),
                                [&] { return stopHeartbeat_ || nmtState_ != lastSent || Value(0x1017, 0).value_or(0) == 0; });
    }
}

} // namespace Sim
