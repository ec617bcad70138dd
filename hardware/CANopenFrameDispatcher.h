// Routes every frame a CANopen node sends (emergency, transmit PDO, SDO answer, heartbeat) to its decoder, for the record of that node.
#pragma once

#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolCANopenPDO.h"
#include "hardware/HardwareProtocolCANopenSDO.h"

namespace Hardware {

enum class CANopenFrameKind {
    Other,          // no node service this controller listens to
    AlienMaster,    // NMT, SYNC, time stamp, receive PDO or SDO request: only a master sends these
    Emergency,      // 0x081..0x0FF
    TransmitPDO,    // 0x181..0x4FF, the four transmit PDOs
    SDOAnswer,      // 0x581..0x5FF
    Heartbeat,      // 0x701..0x77F
};

class CANopenFrameDispatcher {
public:
    // Neither codec is owned.
    CANopenFrameDispatcher(HardwareProtocolCANopenSDO& sdo, HardwareProtocolCANopenPDO& pdo);

    static CANopenFrameKind KindOf(int cobId);
    // The node a frame of a node service comes from: the low 7 bits.
    static int NodeOf(int cobId) { return cobId & 0x7F; }
    // "Received NMT" / "Sync" / "TimeStamp" / "PDO or SDO" error line of a frame of a second master
    // on the bus (the COB-ID is its argument), or null for any other frame.
    static const char* AlienMasterFormat(int cobId);

    // Decodes one frame of record's node (length bytes of data). usePDOs off: transmit PDOs are
    // not decoded. After an emergency the node's error register is read.
    void Dispatch(jointData& record, int cobId, int length, const unsigned char* data, long time, bool usePDOs);

private:
    void heartbeat(jointData& record, int length, const unsigned char* data);

    HardwareProtocolCANopenSDO& sdo_;
    HardwareProtocolCANopenPDO& pdo_;
};

} // namespace Hardware
