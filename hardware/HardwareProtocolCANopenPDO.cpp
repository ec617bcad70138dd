/*
 * Packs targets and digital outputs into receive PDO 1 frames and files incoming transmit PDOs
 * into the joint records. A target passes a profile check, then sendTarget, which range-checks and
 * packs it, then SendPDO, which puts it on the bus; digital outputs are packed and written
 * directly. Incoming motor frames are told apart by COB-ID base, and the SDO object takes over the
 * status word and the error history request. A motor frame shorter than its layout leaves the
 * record as it was.
 */
#include "hardware/HardwareProtocolCANopenPDO.h"

#include "foundation/LogSingleton.h"
#include "hardware/CANopenBytes.h"

#include <algorithm>
#include <cmath>

namespace Hardware {

namespace {

constexpr int maxGroups = 8; // a frame and the 64-bit I/O words hold 8 groups of 8

// Limits a module's group count to what the 8-byte buffers hold: 12 becomes 8 and -1 becomes 0.
int GroupsOf(int count) { return std::clamp(count, 0, maxGroups); }

void LogShort(const char* what, int cobIdBase, int length, int canId)
{
    LogSingleton::instance().addFormat("CANopen: Ignored %s 0x%03X of %d bytes from device %d", what,
                                       static_cast<unsigned>(cobIdBase), length, canId);
}

} // namespace

HardwareProtocolCANopenPDO::HardwareProtocolCANopenPDO(CANInterfacePHYTEC* canInterface, HardwareProtocolCANopenSDO* sdo, bool verbose)
    : canInterface(canInterface), sdo(sdo), verbose(verbose)
{
}

void HardwareProtocolCANopenPDO::SendPosPDO(jointData& record, double target)
{
    const int profile = record.targetProfile;
    if (profile == InterpolatedPosition || profile == CyclicSynchronousPosition)
        sendTarget(record, target);
}

void HardwareProtocolCANopenPDO::SendVelPDO(jointData& record, double target)
{
    if (record.targetProfile == ProfileVelocity)
        sendTarget(record, target);
}

void HardwareProtocolCANopenPDO::sendTarget(jointData& record, double target)
{
    // Cutting the fraction before the range check lets 2147483647.5 through as 2147483647; the cut
    // is toward zero, so -2.7 goes out as -2.
    const double whole = std::trunc(target);
    // Converting a value the 32-bit field cannot hold is undefined; the drive keeps its last target.
    if (!std::isfinite(whole) || whole < -2147483648.0 || whole > 2147483647.0) {
        LogSingleton::instance().addFormat("CANopen: Target %g of joint %d out of range, not sent", target,
                                           static_cast<int>(record.canId));
        return;
    }
    unsigned char data[4];
    WriteU32LE(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(whole)));
    SendPDO(receivePdo1, record.canId, data, 4);
}

void HardwareProtocolCANopenPDO::SendDIOPDO(const jointData& record)
{
    // The frame is as long as the group count: outputs 0x0201 with 2 groups give the bytes 01 02.
    // With 0 groups an empty frame is still written.
    const int groups = GroupsOf(record.outputBytes);
    const std::uint64_t outputs = record.digitalOutputs;
    unsigned char data[maxGroups] = {};
    for (int k = 0; k < groups; ++k)
        data[k] = static_cast<unsigned char>(outputs >> (8 * k));
    if (canInterface != nullptr && IsCANopenNode(record.canId))
        canInterface->WriteMessage(receivePdo1 + record.canId, groups, data);
}

void HardwareProtocolCANopenPDO::SendPDO(int cobIdBase, int nodeId, const unsigned char* data, unsigned length)
{
    // Zeroed first, so null data or a short length still gives a defined 4-byte frame.
    unsigned char frame[4] = {};
    if (data != nullptr)
        std::copy(data, data + std::min(length, 4u), frame);
    if (canInterface != nullptr && IsCANopenNode(nodeId))
        canInterface->WriteMessage(cobIdBase + nodeId, 4, frame);
}

void HardwareProtocolCANopenPDO::ParsePDO(jointData& record, int cobIdBase, int length, const unsigned char* data, long)
{
    if (data == nullptr)
        return;
    const int profile = record.targetProfile;
    if (profile == ProfilePosition || profile == CyclicSynchronousVelocity || profile < ProfileNone || profile > HomingSetToZero)
        return;
    const int canId = record.canId;
    switch (cobIdBase) {
    case transmitPdo1: {
        // Status word in bytes 0-1, position in 2-5, error register in 6, hence at least 7 bytes.
        if (length < 7)
            return LogShort("PDO", cobIdBase, length, canId);
        const unsigned statusWord = ReadU16LE(data);
        const std::int32_t raw = ReadS32LE(data + 2);
        record.errorRegister = data[6];
        HardwareProtocolCANopenSDO::FilePosition(record, raw);
        // Without an SDO object the position and error register are still filed, but the status
        // word is dropped. With one, each frame carrying a non-zero register asks for the newest
        // error history entry.
        if (sdo != nullptr) {
            sdo->ParseStatusWord(&record, statusWord);
            if (data[6] != 0)
                sdo->RequestSDO(canId, 0x1003, 1);
        }
        break;
    }
    case transmitPdo2:
        if (length < 8)
            return LogShort("PDO", cobIdBase, length, canId);
        // A raw 48000 is filed as 48.0; the temperature below counts in tenths, so 253 becomes
        // 25.3.
        record.supplyVoltage = static_cast<float>(ReadS32LE(data) * 0.001);
        record.temperature = static_cast<float>(ReadS32LE(data + 4) * 0.1);
        break;
    case transmitPdo3: {
        if (length < 8)
            return LogShort("PDO", cobIdBase, length, canId);
        const float first = static_cast<float>(ReadS32LE(data)) / 1000.0f;
        const float second = static_cast<float>(ReadS32LE(data + 4)) / 1000.0f;
        record.motorCurrent1 = first;
        record.motorCurrent2 = second;
        record.current = HardwareProtocolCANopenSDO::CurrentFromComponents(first, second);
        break;
    }
    default:
        break;
    }
}

void HardwareProtocolCANopenPDO::ParseDIOPDO(jointData& record, int cobIdBase, int length, const unsigned char* data, long)
{
    if (cobIdBase != transmitPdo1 || data == nullptr)
        return;
    // Groups the frame does not carry read as 0, like groups beyond the module's count.
    const int groups = std::min(GroupsOf(record.inputBytes), std::clamp(length, 0, maxGroups));
    // Built locally and stored once, so the record never holds a half-decoded word. Bytes 05 80
    // give 0x8005; without widening before the shift, groups 3 and up would reach or pass an int's
    // sign bit.
    std::uint64_t inputs = 0;
    for (int k = 0; k < groups; ++k)
        inputs |= std::uint64_t{data[k]} << (8 * k);
    record.digitalInputs = inputs;
}

} // namespace Hardware
