// A CANopen node on the virtual bus: answers SDO requests from a scripted object dictionary and records every frame the controller sends; simulated drives and I/O modules build on it.
#pragma once

#include "hardware/CanFrame.h"
#include "sim/VirtualCanPeer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Sim {

class CANopenNodeSim {
public:
    enum class Access { ReadWrite, ReadOnly, WriteOnly };
    // CiA 301 abort codes the node answers with.
    static constexpr std::uint32_t abortUnsupportedAccess = 0x06010000;
    static constexpr std::uint32_t abortWriteOnly = 0x06010001;
    static constexpr std::uint32_t abortReadOnly = 0x06010002;
    static constexpr std::uint32_t abortNoObject = 0x06020000;
    static constexpr std::uint32_t abortLengthTooLong = 0x06070012;
    static constexpr std::uint32_t abortLengthTooShort = 0x06070013;
    static constexpr std::uint32_t abortNoSubindex = 0x06090011;
    static constexpr std::uint32_t abortCommandUnknown = 0x05040001;

    struct Object {
        std::uint32_t value = 0;
        int size = 4; // bytes, 1..4
        Access access = Access::ReadWrite;
        std::uint32_t abortCode = 0; // non-zero: every access is aborted with it
    };

    // Joins the bus at endpoint as node nodeId (1..127). Serves nothing until Start.
    CANopenNodeSim(const std::string& endpoint, int nodeId);
    // A derived node calls Stop in its own destructor, so no hook runs on a half-destroyed object.
    virtual ~CANopenNodeSim();
    CANopenNodeSim(const CANopenNodeSim&) = delete;
    CANopenNodeSim& operator=(const CANopenNodeSim&) = delete;

    void Start();
    void Stop();
    int NodeId() const { return nodeId_; }

    // ---- the scripted dictionary ----
    void SetObject(int index, int subindex, std::uint32_t value, int size, Access access = Access::ReadWrite);
    void SetAbort(int index, int subindex, std::uint32_t abortCode);
    std::optional<std::uint32_t> Value(int index, int subindex) const;
    // While silent, SDO requests are recorded but not answered (a node that is gone or too slow).
    void SetSilent(bool silent);

    // ---- what the controller sent (every frame the node heard, in arrival order) ----
    std::vector<Hardware::CanFrame> Received() const;
    std::vector<Hardware::CanFrame> ReceivedOn(std::uint32_t id) const;
    bool WaitForReceived(const std::function<bool(const Hardware::CanFrame&)>& pred, std::chrono::milliseconds timeout) const;
    // Waits until count SDO requests to this node were answered (or ignored while silent).
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t RequestCount() const;
    void ClearReceived();

    // ---- frames of the node's own services ----
    bool Send(std::uint32_t id, std::initializer_list<std::uint8_t> bytes);
    bool Send(const Hardware::CanFrame& frame);
    bool SendEmergency(std::initializer_list<std::uint8_t> bytes) { return Send(0x080 + nodeId_, bytes); }
    bool SendHeartbeat(std::uint8_t state) { return Send(0x700 + nodeId_, {state}); }

protected:
    // Every frame that is not an SDO request to this node (NMT, SYNC, receive PDOs, others' traffic).
    virtual void OnFrame(const Hardware::CanFrame&) {}
    // After a download was accepted and stored.
    virtual void OnDownload(int /*index*/, int /*subindex*/, std::uint32_t /*value*/) {}
    // Before an upload is answered, so a drive can bring the value up to date.
    virtual void OnUpload(int /*index*/, int /*subindex*/) {}

private:
    void handle(const Hardware::CanFrame& frame);
    void serveSdo(const Hardware::CanFrame& request);
    void answer(std::uint8_t command, int index, int subindex, std::uint32_t value);

    const int nodeId_;
    std::unique_ptr<VirtualCanPeer> peer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<int, int>, Object> objects_;
    std::vector<Hardware::CanFrame> received_;
    std::size_t requests_ = 0;
    bool silent_ = false;
    bool started_ = false;
};

} // namespace Sim
