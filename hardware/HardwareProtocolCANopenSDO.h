// The CANopen SDO client: the object dictionary, expedited reads and writes, and the decoders that file every answer, emergency and error report into the module records.
#pragma once

#include "hardware/CANInterfacePHYTEC.h"
#include "hardware/HardwareProtocol.h"

#include <atomic>
#include <string>
#include <vector>

namespace Hardware {

// One object the controller may read or write.
struct SDOparameter {
    int index = 0;    // 0x0000..0xFFFF
    int subindex = 0; // 0..255
    std::string name; // for people reading the table only
    int sizeCode = 0; // expedited width: 0 = 1 byte .. 3 = 4 bytes
};

// "add" if base is empty, else base + separator + add.
std::string addStringWithSeparator(const std::string& base, const std::string& add, const std::string& separator);

class HardwareProtocolCANopenSDO {
public:
    static constexpr int objectCount = 186;
    static constexpr int sdoRequestBase = 0x600;
    static constexpr int sdoAnswerBase = 0x580;
    static constexpr int frameLength = 8; // every SDO frame, request or answer

    // Fills the object dictionary; canInterface is not owned.
    HardwareProtocolCANopenSDO(CANInterfacePHYTEC* canInterface, bool verbose);

    // ---- requests (any thread; each frame is one write) ----
    // Upload request for an object of the table; other objects are logged and not asked for.
    void RequestSDO(int nodeId, int index, int subindex);
    // Expedited download of size bytes (1..4); bits above the width are dropped.
    void SendSDO(int nodeId, int index, int subindex, int size, unsigned value);
    // Download with the width the table gives the object; objects not in the table are logged.
    void SendSDO(int nodeId, int index, int subindex, unsigned value);
    // The first row of (index, subindex), or null.
    const SDOparameter* FindObject(int index, int subindex) const;

    // ---- answers (CAN read thread), data = the frame's bytes, length its length ----
    void ParseSDOAnswer(jointData* record, int length, const unsigned char* data, long time);
    void ParseSDOAnswerProfileMotors(jointData* record, int length, const unsigned char* data, long time);
    void ParseSDOAnswerProfileIO(jointData* record, int length, const unsigned char* data, long time);
    void ParseSDOAnswerGeneral(jointData* record, int length, const unsigned char* data, long time);
    // Files a CiA 402 status word (state text, enable flag, homing progress); returns the state text.
    std::string ParseStatusWord(jointData* record, long statusWord);
    // The motor current in mA from its two components in A, the same in both motor modes.
    static float CurrentFromComponents(float first, float second);
    // Files a position read back in drive units; a record without a usable gear scale keeps its
    // last position rather than an infinite one.
    static void FilePosition(jointData& record, std::int32_t raw);

    // ---- error decoding (CAN read thread) ----
    // Logs one emergency frame; data holds its 8 bytes.
    void ParseEmergency(jointData* record, int nodeId, const unsigned char* data);
    // Names of the set bits of an error register joined by "_"; "" for 0, "UNKNOWN" without a named bit.
    static std::string ParseErrorRegister(unsigned char errorRegister);
    static std::string ParseErrorCode(unsigned short errorCode);
    // Logs one error-history entry unless its class is the one last logged for the same node.
    void ParsePredefinedErrorField(jointData& record, unsigned char entry, unsigned char errorNumber,
                                   unsigned char errorRegister, unsigned short errorCode);
    // Text of an abort frame; empty for the device texts (read until a sub-index is missing)
    // and for a frame too short to hold an abort.
    std::string ParseSDOError(jointData* record, int length, const unsigned char* data, long time);

    CANInterfacePHYTEC* canInterface;
    std::vector<SDOparameter> objectTable; // never changed after construction
    bool verbose;
    // Class text of the last history entry logged, per node ID: with one for the whole bus a
    // second node failing with the same class as the first would never be reported.
    std::string lastErrorClass[256];
    // Per node the last sub-index of the device name (0x1008) and of the firmware text (0x100A)
    // answered, an abort included: the connection start-up asks for a text's next character only
    // once the last one has come.
    std::atomic<int> textAnswered[2][128]{};

private:
    void addObject(int index, int subindex, const std::string& name, int size);
    void finishHoming(jointData& record);
};

} // namespace Hardware
