// Error decoding of the SDO client: emergency frames, error registers, error-history entries and SDO aborts into log texts.
#include "hardware/HardwareProtocolCANopenSDO.h"

#include "foundation/LogSingleton.h"
#include "hardware/CANopenBytes.h"

#include <cinttypes>
#include <cstdio>

namespace Hardware {

namespace {

// Gives lower-case digits without a prefix; callers add the 0x where they want one. A 64-bit value
// needs at most 16 digits and the terminator, so the buffer cannot be too short.
std::string Hex(unsigned long long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", value);
    return text;
}

// The position in the table is the error number: 15 gives "Motor blocked". A new text therefore
// belongs at the end, since inserting one would shift all numbers after it. Numbers from 28 up
// give null, and the caller prints them in hexadecimal.
const char* ManufacturerErrorText(unsigned char number)
{
    static const char* const texts[] = {
        "Watchdog-Reset",
        "Input voltage too high",
        "Output current too high",
        "Input voltage too low",
        "Error at field bus",
        "Motor turns in wrong direction",
        "Node guarding request from NMT master delayed",
        "Encoder error: electrical fault or defective hardware",
        "Encoder error: could not find index during auto-setup",
        "Error in AB spur",
        "Exceeded positive end switch and tolerance zone",
        "Exceeded negative end switch and tolerance zone",
        "Temperature limit exceeded",
        "Fault due to following error",
        "Nonvolatile memory full, restart required",
        "Motor blocked",
        "Nonvolatile memory damaged, restart required",
        "Slave needs too long to send PDO message",
        "Hall sensor faulty",
        "Could not parse PDO due to invalid length",
        "PDO length exceeded",
        "Nonvolatile memory full, restart required",
        "Nominal current needs to be set (0x203B:01)",
        "Encoder resolution, pole pair count and other values are incorrect",
        "Motor current too high, change PI parameter",
        "Generic internal software error",
        "Current at digital output too high",
        "Unexpected Sync length",
    };
    return number < sizeof texts / sizeof texts[0] ? texts[number] : nullptr;
}

// Only the full 32-bit code is matched. Null for an unlisted code lets ParseSDOError put the raw
// number into its text instead.
const char* AbortReason(std::uint32_t code)
{
    switch (code) {
    case 0x05030000: return "toggle bit not changed (missing message)";
    case 0x05040001: return "command specifier unknown";
    case 0x06010000: return "unsupported access";
    case 0x06010002: return "read only entry";
    case 0x06020000: return "object not existing";
    case 0x06040041: return "object can not be pdo mapped";
    case 0x06040042: return "mapped pdo exceed pdo";
    case 0x06070012: return "parameter length too long";
    case 0x06070013: return "parameter length too short";
    case 0x06090011: return "subindex not existing";
    case 0x06090031: return "value too great";
    case 0x06090032: return "value too small";
    case 0x08000000: return "general error";
    case 0x08000022: return "data cannot be read ot stored in this state (could not configure PDO)";
    default: return nullptr;
    }
}

} // namespace

// An emergency frame has no SDO header: bytes 0 and 1 are the error code, byte 2 the error
// register and bytes 3 to 7 the manufacturer's part. No length is passed, so the caller must
// provide 8 readable bytes.
void HardwareProtocolCANopenSDO::ParseEmergency(jointData* record, int nodeId, const unsigned char* data)
{
    if (record == nullptr || data == nullptr)
        return;
    const unsigned code = ReadU16LE(data);
    const unsigned reg = data[2];
    // Five bytes, most significant first: more than an unsigned int holds.
    std::uint64_t manufacturer = 0;
    // Each round moves the earlier bytes up by one: 01 02 03 04 05 ends as 0x0102030405.
    for (int k = 3; k < 8; ++k)
        manufacturer = (manufacturer << 8) | data[k];
    // Code and register both zero report that no error is left, so nothing is logged, whatever the
    // manufacturer bytes hold.
    if (code == 0 && reg == 0)
        return;
    LogSingleton& log = LogSingleton::instance();
    // The text tables describe drive errors, so any other module gets its raw numbers logged.
    if (record->moduleType != jointData::moduleJoint) {
        log.addFormat("Received EMERGENCY message from device %d (not a motor): err reg '0x%X', err code '0x%X', manufacturer err '0x%" PRIX64 "'",
                      nodeId, reg, code, manufacturer);
        return;
    }
    std::string regText = ParseErrorRegister(static_cast<unsigned char>(reg));
    if (regText.empty())
        regText = "none";
    log.addFormat("Received EMERGENCY message from joint %d: err reg '%s', err code '%s', manufacturer err '0x%" PRIX64 "'",
                  nodeId, regText.c_str(), ParseErrorCode(static_cast<unsigned short>(code)).c_str(), manufacturer);
}

// Collects the names of the set bits from the lowest up: 0x05 picks GEN and VOL. Zero gives an
// empty text, which the callers in this file replace with "none".
std::string HardwareProtocolCANopenSDO::ParseErrorRegister(unsigned char errorRegister)
{
    static const char* const names[8] = {"GEN", "CUR", "VOL", "TEMP", "COM", "PROF", nullptr, "MAN"};
    if (errorRegister == 0)
        return "";
    std::string text;
    for (int bit = 0; bit < 8; ++bit)
        if ((errorRegister & (1u << bit)) && names[bit] != nullptr)
            text = addStringWithSeparator(text, names[bit], "_");
    // Bit 6 has no name. Alone, as 0x40, it leaves the text empty and gives UNKNOWN; beside a
    // named bit it does not show.
    return text.empty() ? "UNKNOWN" : text;
}

// Matches whole codes, not their class: 0x2300 has a text, while 0x2310 becomes "unknown 0x2310".
std::string HardwareProtocolCANopenSDO::ParseErrorCode(unsigned short errorCode)
{
    switch (errorCode) {
    case 0x0000: return "n/a";
    case 0x1000: return "general error";
    case 0x2300: return "current too high at output of control";
    case 0x3100: return "over-/undercurrent at input of control";
    case 0x4200: return "temperature error";
    case 0x6010: return "software reset (watchdog)";
    case 0x6100: return "generic internal software error";
    case 0x6320: return "nominal current needs to be set (0x203B:01)";
    case 0x7121: return "motor blocked";
    case 0x7305: return "incremental or hall sensor faulty";
    case 0x7600: return "nonvolatile memory full or corrupt, restart needed";
    case 0x8000: return "error at field bus monitoring";
    case 0x8130: return "life guard or heart beat error";
    case 0x8200: return "slave needed too long to send PDO message";
    case 0x8210: return "PDO was not processed due to length error";
    case 0x8220: return "PDO length exceeded";
    case 0x8611: return "error in position monitoring: position lag too large";
    case 0x8612: return "error in position monitoring: end switch and tolerance zone exceeded";
    default: return "unknown 0x" + Hex(errorCode);
    }
}

// Serves both the error register and the error history. Entry 0 comes from the register answer,
// which knows no number or code; a history answer passes its subindex as the entry.
void HardwareProtocolCANopenSDO::ParsePredefinedErrorField(jointData& record, unsigned char entry, unsigned char errorNumber,
                                                           unsigned char errorRegister, unsigned short errorCode)
{
    const char* known = ManufacturerErrorText(errorNumber);
    const std::string numberText = known != nullptr ? std::string(known) : "unknown 0x" + Hex(errorNumber);
    std::string classText = ParseErrorRegister(errorRegister);
    if (classText.empty())
        classText = "none";
    const std::string codeText = ParseErrorCode(errorCode);
    const int canId = record.canId;
    // The mask keeps the index within 0 to 255, and the reference lets the assignment below update
    // the node's stored class in place.
    std::string& last = lastErrorClass[canId & 0xFF];
    if (classText == last)
        return;
    last = classText;
    LogSingleton::instance().addFormat("CANopen: Error #%d at joint %d: class='%s' number='%s' code='%s'", static_cast<int>(entry),
                                       canId, classText.c_str(), numberText.c_str(), codeText.c_str());
}

// Turns an abort frame into one line of text and leaves logging to the caller. For device 5, the
// bytes 80 98 60 00 00 00 02 06 give index 0x6098, subindex 0 and code 0x06020000, so the text is
// "object not existing (object: 0x6098, subindex: 0, device ID: 5)".
std::string HardwareProtocolCANopenSDO::ParseSDOError(jointData* record, int length, const unsigned char* data, long)
{
    if (record == nullptr || data == nullptr || length < frameLength)
        return "";
    const int index = ReadU16LE(data + 1);
    const int subindex = data[3];
    const std::uint32_t code = ReadU32LE(data + 4);
    // Name and version are read character by character; an abort on either object gives an empty
    // text, so ParseSDOAnswer logs nothing.
    if (index == 0x1008 || index == 0x100A)
        return "";
    const char* known = AbortReason(code);
    const std::string reason = known != nullptr ? std::string(known) : "unknown error: " + Hex(code);
    return reason + " (object: 0x" + Hex(static_cast<unsigned>(index)) + ", subindex: " + std::to_string(subindex) +
           ", device ID: " + std::to_string(static_cast<int>(record->canId)) + ")";
}

} // namespace Hardware
