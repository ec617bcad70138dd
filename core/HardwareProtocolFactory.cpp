/*
 * Turns the protocol name from the robot file into a constructed protocol object. A constant table
 * pairs each name with a plain creator function; Create searches it and calls the match, or raises
 * a serious failure and hands out the do-nothing protocol. CreateFallback goes past the table and
 * the failure report.
 */
#include "core/HardwareProtocolFactory.h"

#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocolNone.h"

#include "hardware/HardwareProtocolZELCAN.h"
#include "hardware/HardwareProtocolZELCANV2.h"
#include "hardware/HardwareProtocolCANopen.h"

namespace HardwareProtocolFactory {

namespace {

using Creator = std::unique_ptr<HardwareProtocol> (*)(RobotKinematic*, Clock&);

template <class T>
std::unique_ptr<HardwareProtocol> Make(RobotKinematic* kinematic, Clock& clock)
{
    return std::make_unique<T>(kinematic, clock);
}

// The profile is a template argument because Creator is a plain function pointer and cannot carry
// a captured value. "CANopen" and "CANopen_IPO" share one instantiation.
template <Hardware::CANopenProfile profile>
std::unique_ptr<HardwareProtocol> MakeCANopen(RobotKinematic* kinematic, Clock& clock)
{
    return std::make_unique<Hardware::HardwareProtocolCANopen>(kinematic, profile, clock);
}

struct ProtocolKey {
    const char* key;
    Creator create;
};

// Compared in this order with the exact text; the first match wins.
const ProtocolKey protocolKeys[] = {
    {"ZELCAN", &Make<HardwareProtocolZELCAN>},
    {"ZELCANV2", &Make<HardwareProtocolZELCANV2>},
    {"CANopen_CSP", &MakeCANopen<Hardware::CyclicSynchronousPosition>},
    {"CANopen_IPO", &MakeCANopen<Hardware::InterpolatedPosition>},
    {"CANopen", &MakeCANopen<Hardware::InterpolatedPosition>},
    {"CANopen_Position", &MakeCANopen<Hardware::ProfilePosition>},
    {"None", &Make<HardwareProtocolNone>},
};

// Compares whole texts with letter case, so "CANopen" does not match "CANopen_CSP" and "zelcan"
// matches nothing. The result points into the constant table and stays valid; null means no match.
const ProtocolKey* Find(const std::string& key)
{
    for (const ProtocolKey& entry : protocolKeys) {
        if (key == entry.key) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

std::unique_ptr<HardwareProtocol> Create(const std::string& key, RobotKinematic* kinematic, bool* recognised,
                                         Clock& clock)
{
    const ProtocolKey* entry = Find(key);
    if (entry != nullptr) {
        if (recognised != nullptr) {
            *recognised = true;
        }
        return entry->create(kinematic, clock);
    }
    if (recognised != nullptr) {
        *recognised = false;
    }
    ProcessHealth::instance().RaiseSeriousFailure("11 protocol type unknown",
                                                  "RobotMaster: could not recognize protocol type " + key);
    // The key "None" yields the same class, so a caller can tell an unknown key from it only by
    // recognised, not by the returned object.
    return std::make_unique<HardwareProtocolNone>(kinematic, clock);
}

std::unique_ptr<HardwareProtocol> CreateFallback(RobotKinematic* kinematic, Clock& clock)
{
    return std::make_unique<HardwareProtocolZELCANV2>(kinematic, clock);
}

} // namespace HardwareProtocolFactory
