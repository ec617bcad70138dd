/*
 * Builds the table of known CANopen objects and turns read and write requests into 8-byte
 * expedited SDO frames. The constructor fills the table once; after that the methods here only
 * search it. Reads are limited to objects in the table, while writes either take their width from
 * it or are given one by the caller and skip the lookup. Both kinds of request end in one write to
 * the CAN interface at 0x600 plus the node ID, and neither waits for the answer.
 */
#include "hardware/HardwareProtocolCANopenSDO.h"

#include "foundation/LogSingleton.h"
#include "hardware/CANopenBytes.h"

namespace Hardware {

// Suits joining in a loop that starts from an empty string: "" then "A" then "B" with "_" gives
// "A_B", with no leading separator. An empty add still appends the separator.
std::string addStringWithSeparator(const std::string& base, const std::string& add, const std::string& separator)
{
    if (base.empty())
        return add;
    return base + separator + add;
}

HardwareProtocolCANopenSDO::HardwareProtocolCANopenSDO(CANInterfacePHYTEC* canInterface, bool verbose)
    : canInterface(canInterface), verbose(verbose)
{
    // A capacity hint, not a limit: the rows added below come to 186 and the vector grows past it.
    // objectCount in the header gives the same 186, so adding or removing a row changes both.
    objectTable.reserve(150);

    addObject(0x1001, 0, "Error Register", 1);
    addObject(0x1003, 0, "Pre-defined Error Field - Number of Errors", 1);
    for (int sub = 1; sub <= 8; ++sub)
        addObject(0x1003, sub, "Pre-defined Error Field", 4);
    // One byte per sub-index, because the device texts are read one character at a time.
    for (int sub = 0; sub <= 32; ++sub)
        addObject(0x1008, sub, "Manufacturer Device Name", 1);
    for (int sub = 0; sub <= 32; ++sub)
        addObject(0x100A, sub, "Manufacturer Software Version", 1);
    addObject(0x2039, 1, "Motor Currents - I_d", 4);
    addObject(0x2039, 2, "Motor Currents - I_q", 4);
    addObject(0x2039, 3, "Motor Currents - I_a", 4);
    addObject(0x2039, 4, "Motor Currents - I_b", 4);
    addObject(0x2052, 0, "Encoder Resolution", 4);
    addObject(0x3240, 1, "Digital inputs control - Special Function Enable", 4);
    addObject(0x3240, 2, "Digital inputs control - Function Inverted", 4);
    addObject(0x3240, 6, "Digital inputs control - Input Range Select", 4);
    addObject(0x3243, 1, "Digital Input Homing Capture", 4);
    addObject(0x3701, 0, "Limit Switch Error Option Code", 2);
    addObject(0x4014, 1, "Voltage UB Power", 4);
    addObject(0x4014, 2, "Voltage UB Logic", 4);
    addObject(0x4014, 3, "Temperature PCB", 4);
    addObject(0x6000, 0, "Read Digital Input 8 Bit - Number of indexes supported", 1);
    for (int sub = 1; sub <= 8; ++sub)
        addObject(0x6000, sub, "Read Digital Input 8 Bit", 1);
    addObject(0x6200, 0, "Write Digital Output 8 Bit - Number of indexes supported", 1);
    for (int sub = 1; sub <= 8; ++sub)
        addObject(0x6200, sub, "Write Digital Output 8 Bit", 1);
    // The last argument is the width in bytes that the table-based SendSDO puts on the wire, so it
    // has to match the object: 2 here means a two-byte download.
    addObject(0x6040, 0, "Controlword", 2);
    addObject(0x6041, 0, "Statusword", 2);
    addObject(0x6060, 0, "Mode of Operation", 1);
    addObject(0x6061, 0, "Modes of operation display", 1);
    addObject(0x6062, 0, "Position Demand Value", 4);
    addObject(0x6063, 0, "Position Actual Internal Value", 4);
    addObject(0x6064, 0, "Position Actual Value", 4);
    addObject(0x6065, 0, "Following error window", 4);
    addObject(0x6066, 0, "Following error time out", 2);
    addObject(0x607A, 0, "Target Position", 4);
    addObject(0x607B, 1, "Position Range Limit Min", 4);
    addObject(0x607B, 2, "Position Range Limit Max", 4);
    addObject(0x607D, 1, "Min Position Limit", 4);
    addObject(0x607D, 2, "Max Position Limit", 4);
    addObject(0x6081, 0, "Profile Velocity", 4);
    addObject(0x6083, 0, "Profile Acceleration", 4);
    addObject(0x6084, 0, "Profile Deceleration", 4);
    addObject(0x607C, 0, "Home Offset", 4);
    addObject(0x6098, 0, "Homing Method", 1);
    addObject(0x6099, 1, "Speed during Search for Switch", 4);
    addObject(0x6099, 2, "Speed during Search for Switch", 4);
    addObject(0x60A9, 0, "SI Unit Velocity", 4);
    addObject(0x60C1, 1, "1st set-point", 4);
    addObject(0x60C2, 1, "Interpolation time unit", 1);
    addObject(0x60C2, 2, "Interpolation time index", 1);
    addObject(0x60C4, 6, "Buffer clear", 1);
    addObject(0x60F2, 0, "Positioning Option Code", 2);
    addObject(0x60FF, 0, "Target Velocity", 4);

    static const char* const ordinals[] = {"1st", "2nd", "3rd", "4th"};
    // Adds five rows per PDO, the object count at sub-index 0 and four entries. With first 0x1A00,
    // index 0x1A02 and sub-index 1 become "Transmit PDO 3 Mapping - 1st Object". More entries per
    // PDO would need more ordinals, as the loop indexes that array.
    const auto mapping = [&](int first, int count, const char* direction) {
        for (int index = first; index < first + count; ++index) {
            const std::string pdo = std::string(direction) + " PDO " + std::to_string(index - first + 1);
            addObject(index, 0, pdo + " Mapping - Nr of objects", 1);
            for (int sub = 1; sub <= 4; ++sub)
                addObject(index, sub, pdo + " Mapping - " + ordinals[sub - 1] + " Object", 4);
        }
    };
    mapping(0x1600, 2, "Receive");
    mapping(0x1A00, 4, "Transmit");
    for (int index = 0x1400; index < 0x1402; ++index) {
        const std::string pdo = "Receive PDO " + std::to_string(index - 0x1400 + 1);
        addObject(index, 1, pdo + " Communication Parameter - COD-ID", 4);
        addObject(index, 2, pdo + " Communication Parameter - Transmission Type", 1);
    }
    // Transmit PDOs get a third row, the inhibit time, which the receive PDOs above do not have.
    for (int index = 0x1800; index < 0x1804; ++index) {
        const std::string pdo = "Transmit PDO " + std::to_string(index - 0x1800 + 1);
        addObject(index, 1, pdo + " Communication Parameter - COD-ID", 4);
        addObject(index, 2, pdo + " Communication Parameter - Transmission Type", 1);
        addObject(index, 3, pdo + " Communication Parameter - Inhibit Time", 2);
    }
    addObject(0x1017, 0, "Producer Heartbeat Time", 2);
    addObject(0x3202, 0, "Motor Drive Submode Select", 4);
    addObject(0x320A, 3, "Motor Drive Sensor Display Open Loop - Velocity", 4);
    addObject(0x320A, 4, "Motor Drive Sensor Display Open Loop - Position", 4);
    addObject(0x3212, 1, "Motor Drive Flags - Legacy Power Mode", 1);
}

void HardwareProtocolCANopenSDO::addObject(int index, int subindex, const std::string& name, int size)
{
    // Stored as width minus one, so 4 bytes become code 3; SendSDO adds the one back.
    objectTable.push_back(SDOparameter{index, subindex, name, size - 1});
}

// Linear search in insertion order, so a second row with the same pair would never be found. The
// pointer refers into objectTable and stays valid only while no row is added.
const SDOparameter* HardwareProtocolCANopenSDO::FindObject(int index, int subindex) const
{
    for (const SDOparameter& row : objectTable)
        if (row.index == index && row.subindex == subindex)
            return &row;
    return nullptr;
}

void HardwareProtocolCANopenSDO::RequestSDO(int nodeId, int index, int subindex)
{
    LogSingleton& log = LogSingleton::instance();
    if (FindObject(index, subindex) == nullptr) {
        log.addFormat("RequestSDO Error: index 0x%02X with subindex %d not defined!", static_cast<unsigned>(index), subindex);
        return;
    }
    // An ID outside the node range would put the request on another service's identifier.
    if (!IsCANopenNode(nodeId)) {
        log.addFormat("CANopen: SDO request to node %d refused, node IDs are 1..127", nodeId);
        return;
    }
    // The object index goes low byte first: 0x6041 sub-index 0 for node 5 is sent on 0x605 as 40
    // 41 60 00 and four zeros. The casts lose nothing, because the lookup above admits only table
    // rows, and these all fit 16 and 8 bits.
    const unsigned char data[frameLength] = {0x40, static_cast<unsigned char>(index), static_cast<unsigned char>(index >> 8),
                                             static_cast<unsigned char>(subindex), 0, 0, 0, 0};
    if (canInterface != nullptr)
        canInterface->WriteMessage(sdoRequestBase + nodeId, frameLength, data);
}

void HardwareProtocolCANopenSDO::SendSDO(int nodeId, int index, int subindex, int size, unsigned value)
{
    LogSingleton& log = LogSingleton::instance();
    // Logged ahead of the checks, so with verbose on a refused download shows up here too.
    if (verbose)
        log.addFormat("Send SDO ID: 0x%02X Index: 0x%04X:%02X value: 0x%08X", static_cast<unsigned>(nodeId),
                      static_cast<unsigned>(index), static_cast<unsigned>(subindex), value);
    // Expedited download commands for 1, 2, 3 and 4 bytes; two of their bits tell the device how
    // many data bytes are unused. The size check has to come before commands is indexed with size
    // - 1.
    static const unsigned char commands[] = {0x2F, 0x2B, 0x27, 0x23};
    if (size < 1 || size > 4)
        return;
    // Out-of-range numbers (from the parameter file) would otherwise be cut to another node or object.
    if (!IsCANopenNode(nodeId) || index < 0 || index > 0xFFFF || subindex < 0 || subindex > 0xFF) {
        log.addFormat("CANopen: SDO download to node %d, object 0x%X, subindex %d refused (out of range)", nodeId,
                      static_cast<unsigned>(index), subindex);
        return;
    }
    unsigned char data[frameLength] = {commands[size - 1], static_cast<unsigned char>(index),
                                       static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(subindex), 0, 0, 0, 0};
    // Low byte first, with unused bytes left at 0: size 2 and value 0x1234 for object 0x6040 give
    // 2B 40 60 00 34 12 00 00.
    for (int k = 0; k < size; ++k)
        data[4 + k] = static_cast<unsigned char>(value >> (8 * k));
    if (canInterface != nullptr)
        canInterface->WriteMessage(sdoRequestBase + nodeId, frameLength, data);
}

void HardwareProtocolCANopenSDO::SendSDO(int nodeId, int index, int subindex, unsigned value)
{
    // The table supplies the width here, and the longer overload does the node check and the
    // sending. A call to that overload that leaves out one number still compiles but lands here,
    // with its fourth argument taken as the value.
    const SDOparameter* row = FindObject(index, subindex);
    if (row == nullptr) {
        LogSingleton::instance().addFormat("ERROR - could not find SDO 0x%X, subindex %d in list!", static_cast<unsigned>(index), subindex);
        return;
    }
    SendSDO(nodeId, index, subindex, row->sizeCode + 1, value);
}

} // namespace Hardware
