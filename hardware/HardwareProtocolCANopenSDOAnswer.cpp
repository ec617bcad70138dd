// The answer path of the SDO client: every SDO answer a node sends, filed into its module record.
#include "hardware/HardwareProtocolCANopenSDO.h"

#include "foundation/LogSingleton.h"
#include "hardware/CANopenBytes.h"
#include "hardware/CiA402DriveState.h"

#include <cctype>
#include <cmath>

namespace Hardware {

namespace {

// CiA 402 mode of operation to the profile the controller names it by.
int ProfileOfMode(std::int8_t mode)
{
    // Modes not listed become ProfileNone. Mode 6 comes back as Homing even for a set-to-zero,
    // because both set-ups select mode 6 in the drive and its answer cannot tell them apart.
    switch (mode) {
    case 1: return ProfilePosition;
    case 3: return ProfileVelocity;
    case 6: return Homing;
    case 7: return InterpolatedPosition;
    case 8: return CyclicSynchronousPosition;
    case 9: return CyclicSynchronousVelocity;
    default: return ProfileNone;
    }
}

const char* CaptureModeText(std::uint32_t mode)
{
    switch (mode) {
    case 0: return "deactivated";
    case 1: return "rising edge";
    case 2: return "falling edge";
    case 3: return "both edges";
    default: return "unknown";
    }
}

// Subindex 1 is the first character, so 1 to 32 fill text[0] to text[31] and the array needs at
// least 32 elements; other subindices are dropped. An unprintable byte is stored as a terminator,
// which ends the text there.
void StoreDeviceCharacter(char* text, int subindex, unsigned char c)
{
    if (subindex >= 1 && subindex <= 32)
        // Read by the connection start-up on another thread, one character at a time.
        __atomic_store_n(&text[subindex - 1], std::isprint(c) ? static_cast<char>(c) : '\0', __ATOMIC_RELAXED);
}

} // namespace

// Sorts by the command byte first, then by the object index. Bytes 1 and 2 hold the index with the
// low byte first, byte 3 the subindex and bytes 4 to 7 the value, so 41 60 in bytes 1 and 2 means
// 0x6041.
void HardwareProtocolCANopenSDO::ParseSDOAnswer(jointData* record, int length, const unsigned char* data, long time)
{
    if (record == nullptr || data == nullptr)
        return;
    // The parsers read as far as data[7], so frameLength must be at least 8.
    if (length < frameLength) {
        LogSingleton::instance().addFormat("CANopen: Ignored SDO answer of %d bytes from device %d", length,
                                           static_cast<int>(record->canId.load()));
        return;
    }
    const unsigned char command = data[0];
    // The confirmation of a write carries no value to file.
    if (command == 0x60)
        return;
    if (command == 0x80) {
        // An empty text means there is nothing to log, as for aborts on the device name and
        // firmware version.
        const std::string text = ParseSDOError(record, length, data, time);
        if (!text.empty())
            LogSingleton::instance().add("CANopen SDO ERROR: " + text);
        return;
    }
    const int index = ReadU16LE(data + 1);
    // The device profile defines this range, so one index can mean different things on a drive and
    // on an I/O module, and the module type has to decide. Indices outside it, such as 0x1001 or
    // 0x2039, go to the general parser.
    if (index >= 0x6000 && index <= 0x9FFF) {
        if (record->moduleType != jointData::moduleJoint)
            ParseSDOAnswerProfileIO(record, length, data, time);
        else
            ParseSDOAnswerProfileMotors(record, length, data, time);
    } else {
        ParseSDOAnswerGeneral(record, length, data, time);
    }
}

void HardwareProtocolCANopenSDO::ParseSDOAnswerProfileMotors(jointData* record, int length, const unsigned char* data, long)
{
    if (record == nullptr || data == nullptr || length < frameLength)
        return;
    LogSingleton& log = LogSingleton::instance();
    const int canId = record->canId;
    switch (ReadU16LE(data + 1)) {
    case 0x6040:
        record->controlWord = ReadU16LE(data + 4);
        break;
    case 0x6041:
        ParseStatusWord(record, ReadU16LE(data + 4));
        break;
    case 0x6060:
        record->targetProfile = ProfileOfMode(static_cast<std::int8_t>(data[4]));
        break;
    case 0x6061: {
        // The comparison uses the target stored in the record, so a set-up has to store
        // targetProfile before 0x6061 is requested. A mismatch is logged and changes nothing else.
        const int actual = ProfileOfMode(static_cast<std::int8_t>(data[4]));
        record->actualProfile = actual;
        const int target = record->targetProfile;
        if (actual != target)
            log.addFormat("CANopen: Actual profile %d of joint %d does not match target profile %d.", actual, canId, target);
        break;
    }
    case 0x6064:
        FilePosition(*record, ReadS32LE(data + 4));
        break;
    case 0x607C:
        record->homeOffset = ReadS32LE(data + 4);
        log.addFormat("CANopen: Got homing offset of joint with id %d: %d", canId, static_cast<int>(record->homeOffset));
        break;
    case 0x607D: {
        // Read back at connect beside the other homing objects, so that homing and set-to-zero
        // write the drive's own limits back, not zeros, when the parameter file sets none.
        const int subindex = data[3];
        if (subindex == 1)
            record->softwareLimitMin = ReadS32LE(data + 4);
        else if (subindex == 2)
            record->softwareLimitMax = ReadS32LE(data + 4);
        break;
    }
    case 0x6098:
        // The method is a signed byte: 0xFF is -1, not 255.
        record->homingMethod = static_cast<std::int8_t>(data[4]);
        log.addFormat("CANopen: Got homing method of joint with ID %d: %d", canId, static_cast<int>(record->homingMethod));
        break;
    default:
        break;
    }
}

void HardwareProtocolCANopenSDO::ParseSDOAnswerProfileIO(jointData* record, int length, const unsigned char* data, long)
{
    if (record == nullptr || data == nullptr || length < frameLength)
        return;
    LogSingleton& log = LogSingleton::instance();
    const int canId = record->canId;
    const int index = ReadU16LE(data + 1);
    const int subindex = data[3];
    // Subindex 0 holds the number of 8-bit groups, not input states. InitDigitalIO sizes its
    // mapping from this count, so the answer has to be filed before it gets that far.
    if (index == 0x6000 && subindex == 0) {
        const int groups = data[4];
        record->inputBytes = groups;
        log.addFormat("CANopen: Got number of DIn subindices for module with ID %d: %d (up to %d inputs)", canId, groups, groups * 8);
        if (groups <= 0)
            log.addFormat("CANopen: No DIn on IO module with ID %d", canId);
    } else if (index == 0x6000 && subindex >= 1 && subindex <= 8) {
        // Subindex 2 gives shift 8: with inputs at 0xFFFF and data[4] at 0x05, bits 8 to 15 are
        // cleared and refilled, leaving 0x05FF. The constants are 64 bits wide because subindex 8
        // shifts by 56.
        const int shift = 8 * (subindex - 1);
        std::uint64_t inputs = record->digitalInputs;
        inputs = (inputs & ~(std::uint64_t{0xFF} << shift)) | (std::uint64_t{data[4]} << shift);
        record->digitalInputs = inputs;
    } else if (index == 0x6200 && subindex == 0) {
        const int groups = data[4];
        record->outputBytes = groups;
        log.addFormat("CANopen: Got number of DOut subindices for module with ID %d: %d (up to %d outputs)", canId, groups, groups * 8);
        if (groups <= 0)
            log.addFormat("CANopen: No DOut on IO module with ID %d", canId);
    }
}

void HardwareProtocolCANopenSDO::ParseSDOAnswerGeneral(jointData* record, int length, const unsigned char* data, long)
{
    if (record == nullptr || data == nullptr || length < frameLength)
        return;
    LogSingleton& log = LogSingleton::instance();
    const int canId = record->canId;
    const int index = ReadU16LE(data + 1);
    const int subindex = data[3];
    switch (index) {
    case 0x1001:
        record->errorRegister = data[4];
        // The register gives only the error class, so 0xFF and 0xFFFF stand in for number and
        // code; both decode as unknown. The request for history entry 1 is answered later through
        // case 0x1003.
        if (data[4] != 0) {
            ParsePredefinedErrorField(*record, 0, 0xFF, data[4], 0xFFFF);
            RequestSDO(canId, 0x1003, 1);
        }
        break;
    case 0x1003:
        // Subindex 0 is the entry count. A history entry packs the code into bytes 4 and 5, the
        // register into byte 6 and the error number into byte 7.
        if (subindex == 0)
            record->errorCount = data[4];
        else
            ParsePredefinedErrorField(*record, static_cast<unsigned char>(subindex), data[7], data[6], ReadU16LE(data + 4));
        break;
    case 0x1008:
        StoreDeviceCharacter(record->deviceName, subindex, data[4]);
        break;
    case 0x100A:
        StoreDeviceCharacter(record->firmwareVersion, subindex, data[4]);
        break;
    case 0x2039: {
        // The raw value is in thousandths: 1500 becomes 1.5 A. Subindices 1 and 2 are the
        // closed-loop pair and 3 and 4 the open-loop pair, as InitTPDOs maps them, and both pairs
        // share the same two fields. Each answer brings one component, which is combined with the
        // last stored other one.
        const float amperes = static_cast<float>(ReadS32LE(data + 4)) / 1000.0f;
        if (subindex == 1 || subindex == 3)
            record->motorCurrent1 = amperes;
        else if (subindex == 2 || subindex == 4)
            record->motorCurrent2 = amperes;
        record->current = CurrentFromComponents(record->motorCurrent1, record->motorCurrent2);
        break;
    }
    case 0x3202: {
        const std::uint32_t submode = ReadU32LE(data + 4);
        record->motorSubmode = submode;
        if (submode & 0x01)
            log.addFormat("CANopen: Joint %d in closed loop mode", canId);
        else
            log.addFormat("CANopen: Joint %d in open loop mode", canId);
        // Warns only if bits 0 and 3 are both clear: 0x01 is closed loop and 0x08 has the
        // reduction on, so neither is reported.
        if ((submode & 0x09) == 0)
            log.addFormat("CANopen: WARNING! Open loop current reduction not enabled for joint %d. Is this intended?", canId);
        if (submode & 0x40)
            log.addFormat("CANopen: Joint %d is in BLDC mode", canId);
        break;
    }
    case 0x3243: {
        const std::uint32_t mode = ReadU32LE(data + 4);
        // Kept so that MapAndDriveObjects can write it back after homing has set the drive's
        // capture mode to 0.
        record->homingCaptureMode = mode;
        log.addFormat("CANopen: Got homing capture mode for joint with ID %d: %s", canId, CaptureModeText(mode));
        break;
    }
    case 0x3701:
        record->limitSwitchErrorOption = ReadS16LE(data + 4);
        log.addFormat("CANopen: Got limit switch error option code of joint with ID %d: %d", canId,
                      static_cast<int>(record->limitSwitchErrorOption));
        break;
    case 0x4014:
        // Fixed-point values: 24000 is filed as 24.0 and, for the temperature, 253 as 25.3.
        if (subindex == 1)
            record->supplyVoltage = static_cast<float>(ReadS32LE(data + 4) * 0.001);
        else if (subindex == 3)
            record->temperature = static_cast<float>(ReadS32LE(data + 4) * 0.1);
        break;
    default:
        break;
    }
}

void HardwareProtocolCANopenSDO::FilePosition(jointData& record, std::int32_t raw)
{
    // Without a scale the last position stays. With scale 100 and zero 50, raw 1050 becomes (1050
    // - 50) / 100 = 10. ResetError applies the inverse, so the two formulas must change together.
    const float scale = record.gearScale;
    if (scale == 0.0f)
        return;
    const float position = (static_cast<float>(raw) - record.gearZero) / scale;
    if (std::isfinite(position))
        record.position = position;
}

// The magnitude in both modes (also of I_d and I_q), so that consumers of the currents see one unit.
float HardwareProtocolCANopenSDO::CurrentFromComponents(float first, float second)
{
    // Amperes go in and milliamperes come out: 3 and 4 give 9000000 + 16000000, whose root is
    // 5000.
    return std::sqrt(std::fma(first * first, 1.0e6f, second * second * 1.0e6f));
}

// The state text filed here is the starting point of the next SetControlWord walk. With a null
// record the word is only translated.
std::string HardwareProtocolCANopenSDO::ParseStatusWord(jointData* record, long statusWord)
{
    const unsigned sw = static_cast<unsigned>(statusWord) & 0xFFFFu;
    const DriveState drive = DecodeDriveState(sw);
    const char* state = DriveStateText(drive);
    if (record == nullptr)
        return state;

    // Only a drive whose power stage follows set-points counts as enabled; a drive in fault or
    // switched off must not be reported as enabled.
    record->motorEnabled = drive == DriveState::OperationEnabled ? 1 : 0;
    record->statusWord = static_cast<std::uint16_t>(sw);
    record->stateText = std::string(state);
    const int canId = record->canId;
    LogSingleton& log = LogSingleton::instance();
    if (verbose)
        log.addFormat("Status ID: 0x%02X Code: 0x%04X value: %s", static_cast<unsigned>(canId), sw, state);

    const int profile = record->targetProfile;
    // Keeps bits 10, 12 and 13, which have their homing meaning only in homing mode: 0x1637 gives
    // 0x1400, homing done. Acting only when they change keeps finishHoming from running again on
    // every repeated status word.
    const std::uint16_t homingBits = static_cast<std::uint16_t>(sw & 0x3400);
    if ((profile != Homing && profile != HomingSetToZero) || homingBits == record->homingStatusBits)
        return state;
    record->homingStatusBits = homingBits;
    switch (homingBits) {
    case 0x0000:
        record->homingState = 4;
        log.addFormat("Joint %d: Homing active", canId);
        break;
    case 0x0400:
        record->homingState = 4;
        log.addFormat("Joint %d: Homing interrupted or not started", canId);
        break;
    case 0x1000:
        record->homingState = 6;
        log.addFormat("Joint %d: Homing confirmed but target not reached", canId);
        finishHoming(*record);
        break;
    case 0x1400:
        record->homingState = 5;
        log.addFormat("Joint %d: Homing done", canId);
        finishHoming(*record);
        break;
    case 0x2000:
        record->homingState = 7;
        log.addFormat("Joint %d: Homing error, motor still moving", canId);
        break;
    case 0x2400:
        record->homingState = 7;
        log.addFormat("Joint %d: Homing error, motor stopped", canId);
        break;
    default:
        break;
    }
    return state;
}

void HardwareProtocolCANopenSDO::finishHoming(jointData& record)
{
    const int canId = record.canId;
    LogSingleton::instance().addFormat("CANopen: Homing finished joint %d", canId);
    record.referenced = true;
    // Homing moves the drive's zero, so the filed position is out of date until this answer
    // reaches FilePosition.
    RequestSDO(canId, 0x6064, 0);
    // Homing set the option aside; the drive gets its configured one back.
    SendSDO(canId, 0x3701, 0, static_cast<unsigned>(static_cast<int>(record.limitSwitchErrorOption)));
}

} // namespace Hardware
