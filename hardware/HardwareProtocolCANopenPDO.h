// The CANopen process data: set-points and outputs out in receive PDO 1, states, positions, supply, currents and inputs back from the transmit PDOs.
#pragma once

#include "hardware/CANInterfacePHYTEC.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolCANopenSDO.h"

namespace Hardware {

class HardwareProtocolCANopenPDO {
public:
    static constexpr int receivePdo1 = 0x200;
    static constexpr int transmitPdo1 = 0x180;
    static constexpr int transmitPdo2 = 0x280;
    static constexpr int transmitPdo3 = 0x380;
    static constexpr int transmitPdo4 = 0x480;

    // Neither pointer is owned.
    HardwareProtocolCANopenPDO(CANInterfacePHYTEC* canInterface, HardwareProtocolCANopenSDO* sdo, bool verbose);

    // ---- senders (control cycle) ----
    // target in drive units; sent only in interpolated or cyclic synchronous position.
    void SendPosPDO(jointData& record, double target);
    // target in drive units; sent only in profile velocity.
    void SendVelPDO(jointData& record, double target);
    void SendDIOPDO(const jointData& record);
    // Four data bytes on cobIdBase + nodeId: the first length bytes of data, zeros after them.
    void SendPDO(int cobIdBase, int nodeId, const unsigned char* data, unsigned length);

    // ---- decoders (CAN read thread); cobIdBase is the COB-ID minus the node ID ----
    void ParsePDO(jointData& record, int cobIdBase, int length, const unsigned char* data, long time);
    void ParseDIOPDO(jointData& record, int cobIdBase, int length, const unsigned char* data, long time);

    CANInterfacePHYTEC* canInterface;
    HardwareProtocolCANopenSDO* sdo;
    bool verbose;

private:
    void sendTarget(jointData& record, double target);
};

} // namespace Hardware
