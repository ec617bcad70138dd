/*
 * Files received CAN frames into module records. A frame enters through the callback or straight
 * from a test, its node number is looked up in a table, and the dispatcher decodes it into the
 * record found there. Nodes have to be added first, since frames of unknown nodes are dropped.
 */
#include "support/CANopenRig.h"

#include <stdexcept>
#include <thread>
#include <vector>

namespace TestSupport {

CANopenRig::CANopenRig()
{
    for (auto& entry : nodeToModule_)
        entry = -1;
    can.SetFirstCallback(&CANopenRig::Receive, this);
}

CANopenRig::~CANopenRig()
{
    // Disconnects while the dispatcher and the records still exist; as the first member, the
    // interface itself is destroyed after them.
    can.Disconnect();
}

bool CANopenRig::Connect(const std::string& endpoint)
{
    can.SetEndpoint(endpoint);
    return can.Connect();
}

jointData& CANopenRig::add(int nodeId, int moduleType)
{
    const int module = count_;
    // A refused node leaves the table and the count unchanged.
    if (module >= HardwareProtocol::maxModules || nodeId < 1 || nodeId > 127)
        throw std::out_of_range("no room for this node");
    jointData& record = records[module];
    record.moduleType = moduleType;
    record.canId = static_cast<std::uint8_t>(nodeId);
    record.gearScale = 100.0f;
    record.gearZero = 0.0f;
    // The record is filled before the atomic table entry and count make it visible to a receiving
    // thread. Adding a node twice points its entry at the newer record.
    nodeToModule_[nodeId] = module;
    count_ = module + 1;
    return record;
}

jointData& CANopenRig::AddDrive(int nodeId) { return add(nodeId, jointData::moduleJoint); }
jointData& CANopenRig::AddIOModule(int nodeId) { return add(nodeId, jointData::moduleDIO); }

void CANopenRig::Deliver(int cobId, std::initializer_list<unsigned char> bytes)
{
    unsigned char data[8] = {};
    int length = 0;
    // A CAN frame carries at most eight bytes, so further ones are dropped.
    for (unsigned char b : bytes)
        if (length < 8)
            data[length++] = b;
    Deliver(cobId, length, data);
}

void CANopenRig::Deliver(int cobId, int length, const unsigned char* data)
{
    const int module = nodeToModule_[Hardware::CANopenFrameDispatcher::NodeOf(cobId)];
    if (module < 0 || module >= count_)
        return;
    dispatcher.Dispatch(records[module], cobId, length, data, 0, usePDOs);
}

void CANopenRig::Receive(void* context, int id, int length, const char* data, long, timespec)
{
    if (auto* rig = static_cast<CANopenRig*>(context))
        rig->Deliver(id, length, reinterpret_cast<const unsigned char*>(data));
}

bool CANopenRig::WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        // Asks once more at the limit, so a condition that came true during the last sleep still
        // counts.
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace TestSupport
