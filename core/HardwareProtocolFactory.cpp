#include "core/HardwareProtocolFactory.h"

#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocolNone.h"

#if __has_include("hardware/HardwareProtocolZELCAN.h")
#include "hardware/HardwareProtocolZELCAN.h"
#define VELNOR_HAVE_ZELCAN 1
#endif
#if __has_include("hardware/HardwareProtocolZELCANV2.h")
#include "hardware/HardwareProtocolZELCANV2.h"
#define VELNOR_HAVE_ZELCANV2 1
#endif
#if __has_include("hardware/HardwareProtocolCANopen.h")
#include "hardware/HardwareProtocolCANopen.h"
#define VELNOR_HAVE_CANOPEN 1
#endif

namespace HardwareProtocolFactory {

namespace {

using Creator = std::unique_ptr<HardwareProtocol> (*)(RobotKinematic*, Clock&);

template <class T>
std::unique_ptr<HardwareProtocol> Make(RobotKinematic* kinematic, Clock& clock)
{
    return std::make_unique<T>(kinematic, clock);
}

#ifdef VELNOR_HAVE_CANOPEN
template <Hardware::CANopenProfile profile>
std::unique_ptr<HardwareProtocol> MakeCANopen(RobotKinematic* kinematic, Clock& clock)
{
    return std::make_unique<Hardware::HardwareProtocolCANopen>(kinematic, profile, clock);
}
#endif

struct ProtocolKey {
    const char* key;
    Creator create;  // null: the protocol is not part of this build
};

// Compared in this order with the exact text; the first match wins.
const ProtocolKey protocolKeys[] = {
#ifdef VELNOR_HAVE_ZELCAN
    {"ZELCAN", &Make<HardwareProtocolZELCAN>},
#else
    {"ZELCAN", nullptr},
#endif
#ifdef VELNOR_HAVE_ZELCANV2
    {"ZELCANV2", &Make<HardwareProtocolZELCANV2>},
#else
    {"ZELCANV2", nullptr},
#endif
#ifdef VELNOR_HAVE_CANOPEN
    {"CANopen_CSP", &MakeCANopen<Hardware::CyclicSynchronousPosition>},
    {"CANopen_IPO", &MakeCANopen<Hardware::InterpolatedPosition>},
    {"CANopen", &MakeCANopen<Hardware::InterpolatedPosition>},
    {"CANopen_Position", &MakeCANopen<Hardware::ProfilePosition>},
#else
    {"CANopen_CSP", nullptr},
    {"CANopen_IPO", nullptr},
    {"CANopen", nullptr},
    {"CANopen_Position", nullptr},
#endif
    {"None", &Make<HardwareProtocolNone>},
};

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
    if (entry != nullptr && entry->create != nullptr) {
        if (recognised != nullptr) {
            *recognised = true;
        }
        return entry->create(kinematic, clock);
    }
    if (recognised != nullptr) {
        *recognised = false;
    }
    LogSingleton& log = LogSingleton::instance();
    log.addError("RobotMaster: could not recognize protocol type " + key);
    if (entry != nullptr) {
        log.addError("RobotMaster: protocol " + key + " is not part of this build");
    }
    log.set_seriousFailReason("11 protocol type unknown");
    log.set_opMode(opModeSeriousFailure);
    return std::make_unique<HardwareProtocolNone>(kinematic, clock);
}

std::unique_ptr<HardwareProtocol> CreateFallback(RobotKinematic* kinematic, Clock& clock)
{
#ifdef VELNOR_HAVE_ZELCANV2
    return std::make_unique<HardwareProtocolZELCANV2>(kinematic, clock);
#else
    return std::make_unique<HardwareProtocolNone>(kinematic, clock);
#endif
}

bool IsBuiltIn(const std::string& key)
{
    const ProtocolKey* entry = Find(key);
    return entry != nullptr && entry->create != nullptr;
}

} // namespace HardwareProtocolFactory
