// The controller side of the CANopen codec tests: a CAN interface on a virtual bus whose received frames go through the dispatcher into module records, as the CANopen protocol files them.
#pragma once

#include "hardware/CANInterfacePHYTEC.h"
#include "hardware/CANopenFrameDispatcher.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolCANopenPDO.h"
#include "hardware/HardwareProtocolCANopenSDO.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>

namespace TestSupport {

class CANopenRig {
public:
    static constexpr auto waitLimit = std::chrono::seconds(5);

    // Not connected until Connect; one rig at a time per process receives frames.
    CANopenRig();
    ~CANopenRig();
    CANopenRig(const CANopenRig&) = delete;
    CANopenRig& operator=(const CANopenRig&) = delete;

    bool Connect(const std::string& endpoint);
    // Registers a record for the node (drive: moduleType 0, gear scale 100; I/O module: moduleType 1).
    jointData& AddDrive(int nodeId);
    jointData& AddIOModule(int nodeId);
    // Decodes one frame as the read thread would, without the bus.
    void Deliver(int cobId, std::initializer_list<unsigned char> bytes);
    void Deliver(int cobId, int length, const unsigned char* data);
    // Polls cond until it holds or the limit passes.
    static bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = waitLimit);

    CANInterfacePHYTEC can;
    Hardware::HardwareProtocolCANopenSDO sdo{&can, false};
    Hardware::HardwareProtocolCANopenPDO pdo{&can, &sdo, false};
    Hardware::CANopenFrameDispatcher dispatcher{sdo, pdo};
    jointData records[HardwareProtocol::maxModules];
    std::atomic<bool> usePDOs{true};

private:
    static void Receive(void* context, int id, int length, const char* data, long reserved, timespec receiveTime);
    jointData& add(int nodeId, int moduleType);

    std::atomic<int> nodeToModule_[128];
    std::atomic<int> count_{0};
};

} // namespace TestSupport
