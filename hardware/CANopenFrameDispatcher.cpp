/*
 * Sorts frames by COB-ID and passes their payload on: emergencies and SDO answers to the SDO
 * codec, transmit PDOs to the PDO codec, while heartbeats are handled here. KindOf tests the
 * identifiers that only a master sends first, then the ranges of the node services. Dispatch does
 * not look up the module; its caller must pass the record that belongs to the node in the low 7
 * bits of the COB-ID.
 */
#include "hardware/CANopenFrameDispatcher.h"

#include "foundation/LogSingleton.h"

namespace Hardware {

namespace {

constexpr int emergencyLength = 8;

bool Within(int cobId, int first, int last) { return cobId >= first && cobId <= last; }

const char* NmtStateText(int state)
{
    // The caller has already removed bit 7. A boot-up message carries state 0 and is therefore
    // logged as UNKNOWN.
    switch (state) {
    case 5: return "OPERATIONAL";
    case 0x7F: return "PRE-OPERATIONAL";
    case 4: return "STOPPED";
    default: return "UNKNOWN";
    }
}

} // namespace

CANopenFrameDispatcher::CANopenFrameDispatcher(HardwareProtocolCANopenSDO& sdo, HardwareProtocolCANopenPDO& pdo)
    : sdo_(sdo), pdo_(pdo)
{
}

const char* CANopenFrameDispatcher::AlienMasterFormat(int cobId)
{
    if (cobId == 0x000)
        return "CANopen: Received alien NMT message (ID %d) - ABORT!";
    if (cobId == 0x080)
        return "CANopen: Received alien Sync message (ID %d) - ABORT!";
    if (cobId == 0x100)
        return "CANopen: Received alien TimeStamp message (ID %d) - ABORT!";
    // Each range ends on the identifier just below the first node of the next service: 0x280 still
    // counts as alien, 0x281 is a transmit PDO of node 1.
    if (Within(cobId, 0x200, 0x280) || Within(cobId, 0x300, 0x380) || Within(cobId, 0x400, 0x480) ||
        Within(cobId, 0x500, 0x580) || Within(cobId, 0x600, 0x700))
        return "CANopen: Received alien PDO or SDO (ID %d) - ABORT!";
    return nullptr;
}

CANopenFrameKind CANopenFrameDispatcher::KindOf(int cobId)
{
    if (AlienMasterFormat(cobId) != nullptr)
        return CANopenFrameKind::AlienMaster;
    if (Within(cobId, 0x081, 0x0FF))
        return CANopenFrameKind::Emergency;
    if (Within(cobId, 0x181, 0x1FF) || Within(cobId, 0x281, 0x2FF) || Within(cobId, 0x381, 0x3FF) || Within(cobId, 0x481, 0x4FF))
        return CANopenFrameKind::TransmitPDO;
    if (Within(cobId, 0x581, 0x5FF))
        return CANopenFrameKind::SDOAnswer;
    if (Within(cobId, 0x701, 0x77F))
        return CANopenFrameKind::Heartbeat;
    return CANopenFrameKind::Other;
}

void CANopenFrameDispatcher::Dispatch(jointData& record, int cobId, int length, const unsigned char* data, long time, bool usePDOs)
{
    if (data == nullptr)
        return;
    const int node = NodeOf(cobId);
    switch (KindOf(cobId)) {
    case CANopenFrameKind::Emergency:
        // Every emergency carries 8 bytes; the rest of a shorter buffer is not the node's.
        if (length < emergencyLength) {
            LogSingleton::instance().addFormat("CANopen: Ignored EMERGENCY message of %d bytes from device %d", length, node);
            return;
        }
        sdo_.ParseEmergency(&record, node, data);
        // The answer to this request comes back later as an SDO answer frame and passes through
        // Dispatch again.
        sdo_.RequestSDO(node, 0x1001, 0);
        break;
    case CANopenFrameKind::TransmitPDO:
        if (!usePDOs)
            return;
        // Subtracting the node leaves the base identifier that tells the four PDOs apart: 0x283 is
        // node 3 and base 0x280.
        if (record.moduleType == jointData::moduleJoint)
            pdo_.ParsePDO(record, cobId - node, length, data, time);
        else
            pdo_.ParseDIOPDO(record, cobId - node, length, data, time);
        break;
    case CANopenFrameKind::SDOAnswer:
        sdo_.ParseSDOAnswer(&record, length, data, time);
        break;
    case CANopenFrameKind::Heartbeat:
        heartbeat(record, length, data);
        break;
    default:
        break;
    }
}

void CANopenFrameDispatcher::heartbeat(jointData& record, int length, const unsigned char* data)
{
    if (length < 1)
        return;
    // Bit 7 is not part of the state: 0x85 and 0x05 both mean 5.
    const std::uint8_t state = data[0] & 0x7F;
    // Heartbeats repeat, so only a change is logged. The record starts at 255, which seven bits
    // cannot hold, so the first heartbeat counts as a change.
    if (state == record.nmtState)
        return;
    record.nmtState = state;
    LogSingleton::instance().addFormat("CANopen: Device %d changed state to %s", static_cast<int>(record.canId), NmtStateText(state));
}

} // namespace Hardware
