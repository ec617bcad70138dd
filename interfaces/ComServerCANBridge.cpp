// The "CANBridge" requests of a text connection: CAN bridge mode on and off, and raw frames sent
// onto the bus in it. Frames from the bus reach the clients through the manager's sender thread.
#include "interfaces/ComServer.h"

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/CanFrame.h"
#include "hardware/HardwareProtocol.h"

#include <atomic>
#include <cstdio>

namespace {

// The mode the bridge was switched on from, and goes back to.
std::atomic<operationMode>& ModeBeforeBridge()
{
    // One value for the whole process, created on the first call, so a bridge switched on through
    // one connection can be switched off through another. It starts as opModeNormal, which gives a
    // switch-off a mode to go back to even before the first store.
    static std::atomic<operationMode> mode{opModeNormal};
    return mode;
}

} // namespace

// Passes the mode it expects along with the one it wants, and hands a refusal on to the caller as
// false. The mode to go back to is stored only after the change succeeded, so a refused request
// leaves the remembered one alone.
bool ComServer::SwitchOnCanBridge()
{
    if (!ProcessHealth::instance().change_opMode(opModeNormal, opModeCanBridge)) {
        return false;
    }
    ModeBeforeBridge().store(opModeNormal);
    return true;
}

bool ComServer::SwitchOffCanBridge()
{
    return ProcessHealth::instance().change_opMode(opModeCanBridge, ModeBeforeBridge().load());
}

// True means the word was recognised and dealt with, even when the request itself was refused and
// only logged. False is left for a short frame, a connection that is not active and an unknown
// word.
bool ComServer::HandleCanBridge(const char* frame, const std::vector<std::string>& words)
{
    if (words.size() < 4 || !IsActive()) {
        return false;
    }
    const std::string& word = words[3];
    LogSingleton& log = LogSingleton::instance();
    if (word == "SwitchOn") {
        // This reading serves the early exit and its log line. The mode can still change before
        // SwitchOnCanBridge() asks for the switch, so that result is checked as well.
        const operationMode mode = ProcessHealth::instance().get_opMode();
        if (mode != opModeNormal) {
            log.addFormat("KVT-Server: CANBridge not switched on, operation mode is %d", static_cast<int>(mode));
            return true;
        }
        log.add("KVT-Server: Switch on CANBridge");
        // The motors are told to go off while the mode is still opModeNormal, before the bus is
        // given over to raw frames.
        if (rm_ != nullptr) {
            rm_->Operations().EnableMotors(false);
        }
        if (!SwitchOnCanBridge()) {
            log.addFormat("KVT-Server: CANBridge not switched on, operation mode is %d",
                          static_cast<int>(ProcessHealth::instance().get_opMode()));
        }
        return true;
    }
    if (word == "SwitchOff") {
        const operationMode mode = ProcessHealth::instance().get_opMode();
        if (mode != opModeCanBridge) {
            log.addFormat("KVT-Server: CANBridge is not switched on, operation mode %d stays", static_cast<int>(mode));
            return true;
        }
        log.add("KVT-Server: Switch off CANBridge");
        if (!SwitchOffCanBridge()) {
            log.addFormat("KVT-Server: CANBridge is not switched on, operation mode %d stays",
                          static_cast<int>(ProcessHealth::instance().get_opMode()));
        }
        return true;
    }
    if (word == "Msg") {
        CanBridgeMessage(frame);
        return true;
    }
    return false;
}

// Scans the frame itself. "KVTSTART 5 CANBridge Msg ID 16 Len 2 Data 1 255 KVTEND" fills five
// fields: counter, id, length and two data values. The scan stops at KVTEND and the other six
// values stay 0.
void ComServer::CanBridgeMessage(const char* frame)
{
    LogSingleton& log = LogSingleton::instance();
    if (ProcessHealth::instance().get_opMode() != opModeCanBridge) {
        log.add("Request to send CAN message: switch to CANBridge mode first!");
        return;
    }
    int counter = 0;
    // Both start at -1, outside the accepted ranges, so a field that was not read can't pass as a
    // valid 0.
    int id = -1;
    int length = -1;
    int d[8] = {};
    const int scanned =
        std::sscanf(frame, "KVTSTART %d CANBridge Msg ID %d Len %d Data %d %d %d %d %d %d %d %d KVTEND", &counter, &id,
                    &length, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]);
    // Only a frame the client fully named goes out: an identifier beyond 11 bits would be cut to
    // another module's, a length beyond 8 to 8.
    if (scanned < 3 || id < 0 || id > static_cast<int>(Hardware::canStandardMask) || length < 0 ||
        length > Hardware::canMaxLength) {
        log.add("KVT-Server: CANBridge message refused, it needs an identifier of 0 to 2047 and a length of 0 to 8");
        return;
    }
    if (rm_ == nullptr || !rm_->Protocol()) {
        log.add("KVT-Server: CANBridge message not sent, there is no bus");
        return;
    }
    unsigned char data[8];
    for (int i = 0; i < 8; ++i) {
        // Keeps the low eight bits of each number: 255 stays 255, 300 becomes 44 and -1 becomes
        // 255.
        data[i] = static_cast<unsigned char>(d[i] & 0xFF);
    }
    rm_->Protocol()->can.WriteMessage(id, length, data);
}
