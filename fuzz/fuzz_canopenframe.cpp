// CANopen frames: any identifier, length and bytes through the frame dispatcher, for drives and I/O
// modules in any profile, never read past the frame or crash, and leave the device texts terminated.
//
// Input: byte 0 picks the record (bits 0-1 node 1..4; bit 2 I/O module; bit 3 PDOs off; bit 4 gear
// scale 0), byte 1 the profile, then frames of 2 identifier bytes (little-endian, 11 bits), 1 length
// byte and that many data bytes (at most 8).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/LogSingleton.h"
#include "fuzz/FuzzKit.h"
#include "hardware/CANInterfacePHYTEC.h"
#include "hardware/CANopenFrameDispatcher.h"

namespace {

struct Fixture {
    Fixture()
    {
        LogSingleton::CreateInstance(FuzzKit::ScratchLogOptions());
    }
    CANInterfacePHYTEC can; // never connected: follow-up requests go nowhere
    Hardware::HardwareProtocolCANopenSDO sdo{&can, true};
    Hardware::HardwareProtocolCANopenPDO pdo{&can, &sdo, false};
    Hardware::CANopenFrameDispatcher dispatcher{sdo, pdo};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (size < 2)
        return 0;
    auto record = std::make_unique<jointData>();
    record->canId = static_cast<std::uint8_t>((data[0] & 0x03) + 1);
    record->moduleType = (data[0] & 0x04) ? jointData::moduleDIO : jointData::moduleJoint;
    const bool usePDOs = (data[0] & 0x08) == 0;
    record->targetProfile = static_cast<std::int8_t>(data[1]);
    record->inputBytes = static_cast<std::int8_t>(data[1]);
    // A record without a usable gear scale must keep a finite position.
    record->gearScale = (data[0] & 0x10) ? 0.0f : 100.0f;
    record->homingStatusBits = 0xFFFF;
    std::size_t at = 2;
    while (at + 3 <= size) {
        const int id = (data[at] | (data[at + 1] << 8)) & 0x7FF;
        const int length = data[at + 2] > 8 ? 8 : data[at + 2];
        at += 3;
        if (at + static_cast<std::size_t>(length) > size)
            break;
        // Exactly the frame's bytes, so any read past its length is caught by the address checker.
        std::unique_ptr<unsigned char[]> bytes(new unsigned char[length > 0 ? length : 1]);
        std::memcpy(bytes.get(), data + at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
        fixture.dispatcher.Dispatch(*record, id, length, bytes.get(), 0, usePDOs);
        if (record->deviceName[32] != '\0' || record->firmwareVersion[32] != '\0' || !std::isfinite(record->position.load()))
            std::abort();
    }
    return 0;
}
