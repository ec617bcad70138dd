// The CiA 402 state machine of the CANopen drives, their profile set-up, enabling, reset, referencing and set-to-zero; I/O module set-up.
#include "hardware/HardwareProtocolCANopen.h"

#include "foundation/LogSingleton.h"
#include "hardware/CANopenBytes.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>

namespace Hardware {

namespace {

// Keeps the two's complement pattern of a negative value: -1 becomes 0xFFFFFFFF and -3 becomes
// 0xFFFFFFFD.
unsigned Word(int value) { return static_cast<unsigned>(value); }

// Replaces the first match only and returns the text unchanged if there is none.
std::string ReplaceFirst(std::string text, const std::string& what, const std::string& with)
{
    const auto at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

} // namespace

const char* HardwareProtocolCANopen::ControlWordStatusToString(int status)
{
    switch (status) {
    case CW_FAULT: return "fault";
    case CW_QUICK_STOP_ACTIVE: return "quick_stop_active";
    case CW_SWITCH_ON_DISABLED: return "switch_on_disabled";
    case CW_READY_TO_SWITCH_ON: return "ready_to_switch_on";
    case CW_SWITCHED_ON: return "switched_on";
    case CW_OPERATION_ENABLED: return "operation_enabled";
    default: return "unknown";
    }
}

// Reads the same spellings that ControlWordStatusToString writes, so the two must change together.
// Any other text, an empty one included, counts as a fault, and a walk from there begins with a
// fault reset.
ControlWordStatus HardwareProtocolCANopen::ControlWordStringToStatus(const std::string& text)
{
    if (text == "quick_stop_active")
        return CW_QUICK_STOP_ACTIVE;
    if (text == "switch_on_disabled")
        return CW_SWITCH_ON_DISABLED;
    if (text == "ready_to_switch_on")
        return CW_READY_TO_SWITCH_ON;
    if (text == "switched_on")
        return CW_SWITCHED_ON;
    if (text == "operation_enabled")
        return CW_OPERATION_ENABLED;
    return CW_FAULT;
}

// The version text is filed one character at a time from SDO answers, so this stays false until
// the whole tag has arrived. It decides the target state in InitProfile and one transition in
// SetControlWordApplyState.
bool HardwareProtocolCANopen::hasFirmwareTag(const jointData& record)
{
    return textOf(record.firmwareVersion).find("FIR-v1650") != std::string::npos;
}

// The record keeps the last word sent because InitProfile and HaltVelocityModeJoints derive their
// next word from it by changing single bits.
void HardwareProtocolCANopen::SendControlWord(jointData& record, unsigned value)
{
    record.controlWord = static_cast<std::uint16_t>(value);
    writeSdo(record, 0x6040, 0, value & 0xFFFFu);
}

// Walks the drive from its last reported state to the target, one transition at a time. From fault
// to operation_enabled it sends 0x0000, 0x0080, 0x0006, 0x0007 and 0x000F, which takes at least
// 300 ms of pauses. The steps are not checked against the drive: the walk assumes each one
// succeeded.
void HardwareProtocolCANopen::SetControlWord(jointData& record, ControlWordStatus target)
{
    LogSingleton& log = LogSingleton::instance();
    const int node = record.canId;
    // This is the state from the last status answer, not a fresh reading. If it is out of date,
    // the walk starts at the wrong place or is skipped as already done.
    const ControlWordStatus current = ControlWordStringToStatus(record.stateText.get());
    if (current == target) {
        log.addFormat("CANopen: Joint %d: Ignoring requested state change from %s to %s", node, ControlWordStatusToString(target),
                      ControlWordStatusToString(target));
        return;
    }
    log.addFormat("CANopen: Joint %d: Requested state change from %s to %s", node, ControlWordStatusToString(current),
                  ControlWordStatusToString(target));
    // A quick stop can be entered only from operation_enabled, so from any other state nothing is
    // sent.
    if (target == CW_QUICK_STOP_ACTIVE && current != CW_OPERATION_ENABLED) {
        log.addFormat("CANopen: Requested invalid state change from %s to %s", ControlWordStatusToString(current), "quick_stop_active");
        return;
    }
    // One transition, then the pause every transition gets; false: stop walking.
    const auto step = [&](ControlWordStatus from, ControlWordStatus to) {
        const int done = SetControlWordApplyState(record, from, to);
        sleepMs(50);
        // True means the word was sent and the target lies further on. Reaching the target and a
        // refused transition both end the walk.
        return done == 1 && to != target;
    };
    ControlWordStatus state = current;
    for (;;) {
        if (state == CW_FAULT) {
            if (!step(CW_FAULT, CW_SWITCH_ON_DISABLED))
                break;
            state = CW_SWITCH_ON_DISABLED;
        } else if (state == CW_QUICK_STOP_ACTIVE) {
            // The way out of a quick stop leads through operation_enabled, even for a lower
            // target, which is then reached with a second step.
            if (!step(CW_QUICK_STOP_ACTIVE, CW_OPERATION_ENABLED))
                break;
            step(CW_OPERATION_ENABLED, target);
            break;
        } else if (state == CW_SWITCH_ON_DISABLED) {
            // The drive cannot skip ready_to_switch_on on its way up, so both higher targets pass
            // through it. Any other target is tried in a single step.
            if (target == CW_SWITCHED_ON || target == CW_OPERATION_ENABLED) {
                if (!step(CW_SWITCH_ON_DISABLED, CW_READY_TO_SWITCH_ON))
                    break;
                state = CW_READY_TO_SWITCH_ON;
            } else {
                step(CW_SWITCH_ON_DISABLED, target);
                break;
            }
        } else if (state == CW_READY_TO_SWITCH_ON) {
            if (target == CW_OPERATION_ENABLED) {
                if (!step(CW_READY_TO_SWITCH_ON, CW_SWITCHED_ON))
                    break;
                step(CW_SWITCHED_ON, CW_OPERATION_ENABLED);
            } else {
                step(CW_READY_TO_SWITCH_ON, target);
            }
            break;
        } else {
            // From switched_on or operation_enabled, a single step is tried;
            // SetControlWordApplyState refuses the ones it does not know.
            step(state, target);
            break;
        }
    }
    // The answer comes later through ParseStatusWord, which refreshes the state text. A caller
    // that starts another walk must leave time for it.
    RequestStatusWord(record);
}

// Sends the control word for one transition. Returns 1 once the word is sent, which does not mean
// the drive has followed, and 0 with a log line if the pair of states is not allowed.
int HardwareProtocolCANopen::SetControlWordApplyState(jointData& record, ControlWordStatus from, ControlWordStatus to)
{
    LogSingleton& log = LogSingleton::instance();
    const int node = record.canId;
    log.addFormat("CANopen: Joint %d: Changing state from %s to %s", node, ControlWordStatusToString(from), ControlWordStatusToString(to));
    switch (to) {
    case CW_SWITCH_ON_DISABLED:
        if (from == CW_FAULT) {
            log.addFormat("CANopen: Joint %d: Fault reset from status word 0x%02X", node, static_cast<unsigned>(record.statusWord));
            // The drive resets a fault on the rising edge of bit 7. Sending 0x0000 first makes
            // sure the bit was low before 0x0080 raises it.
            SendControlWord(record, 0x0000);
            sleepMs(50);
            SendControlWord(record, 0x0080);
            sleepMs(50);
        } else {
            SendControlWord(record, 0x0000);
        }
        return 1;
    case CW_READY_TO_SWITCH_ON:
        if (from == CW_SWITCH_ON_DISABLED || from == CW_SWITCHED_ON || from == CW_OPERATION_ENABLED) {
            SendControlWord(record, 0x0006);
            return 1;
        }
        break;
    case CW_SWITCHED_ON:
        // Has to be tested before the next condition, which also accepts operation_enabled and
        // would send 0x0007.
        if (from == CW_OPERATION_ENABLED && !hasFirmwareTag(record) && record.targetProfile == InterpolatedPosition) {
            SendControlWord(record, 0x0000);
            return 1;
        }
        if (from == CW_READY_TO_SWITCH_ON || from == CW_OPERATION_ENABLED) {
            SendControlWord(record, 0x0007);
            return 1;
        }
        break;
    case CW_OPERATION_ENABLED:
        if (from == CW_SWITCHED_ON) {
            SendControlWord(record, 0x000F);
            return 1;
        }
        if (from == CW_QUICK_STOP_ACTIVE) {
            // 0x000B is 0x000F with bit 2 low. That bit requests a quick stop while it is low, so
            // the pause and the following 0x000F release it.
            SendControlWord(record, 0x000B);
            log.addFormat("CANopen: Joint %d: Quick stop reset via operation_enabled from status word 0x%02X", node,
                          static_cast<unsigned>(record.statusWord));
            sleepMs(100);
            SendControlWord(record, 0x000F);
            return 1;
        }
        break;
    case CW_QUICK_STOP_ACTIVE:
    case CW_FAULT:
        if (from == CW_OPERATION_ENABLED) {
            // Bit 1 set with bit 2 low is the quick stop command; a requested fault state is
            // handled in the same way.
            SendControlWord(record, 0x0002);
            return 1;
        }
        break;
    default:
        break;
    }
    std::string line = ReplaceFirst("CANopen: tried invalid state change from {0} to {1}", "{0}", ControlWordStatusToString(from));
    log.add(ReplaceFirst(line, "{1}", ControlWordStatusToString(to)));
    return 0;
}

void HardwareProtocolCANopen::InitProfileMotors(bool keepEnabled)
{
    pauseBus();
    for (int i = 0; i < nrOfModules && i < maxModules; ++i) {
        jointData& record = joints[i];
        if (record.moduleType == jointData::moduleJoint && IsCANopenNode(record.canId))
            InitProfile(record, keepEnabled);
    }
    // The profiles are requested after all joints are set up, so ParseSDOAnswerProfileMotors
    // compares each answer with the new target profile.
    for (int i = 0; i < MotorModuleCount(); ++i)
        sdo.RequestSDO(joints[i].canId, 0x6061, 0);
    sleepMs(5);
    busActive = true;
}

// Brings one joint into a defined drive state first and then runs the set-up of the selected
// profile. A joint left in a homing mode is taken out of operation before the walk.
void HardwareProtocolCANopen::InitProfile(jointData& record, bool keepEnabled)
{
    if (!IsCANopenNode(record.canId))
        return;
    if (record.moduleType == jointData::moduleDIO) {
        InitDigitalIO(record);
        return;
    }
    // The low three bits are all set in 0x0007, 0x000F and 0x001F but not in 0x0006, so a joint
    // that was switched on counts as enabled too.
    const bool wasEnabled = (record.controlWord & 7) == 7;
    ControlWordStatus target;
    if (hasFirmwareTag(record)) {
        target = (wasEnabled || keepEnabled) ? CW_SWITCHED_ON : CW_READY_TO_SWITCH_ON;
    } else {
        target = (wasEnabled || keepEnabled) ? CW_OPERATION_ENABLED : CW_READY_TO_SWITCH_ON;
        const int actual = record.actualProfile;
        if (actual == Homing || actual == HomingSetToZero) {
            // Clearing bit 3 takes the drive out of operation but leaves it switched on: 0x000F
            // becomes 0x0007.
            SendControlWord(record, record.controlWord & ~0x0008u);
            // The drive left operation; without its new state the walk below would take the old
            // one, see nothing to do and leave the drive switched on.
            // A busy bus or drive may answer late: wait for the new state a bounded time (200 ms),
            // asking again now and then, rather than a fixed pause.
            for (int waited = 0; waited < 40; ++waited) {
                // Asks at rounds 0, 10, 20 and 30, so about every 50 ms, while the state text is
                // checked every 5 ms. If no new state arrives, the walk goes on with the old one.
                if (waited % 10 == 0)
                    RequestStatusWord(record);
                sleepMs(5);
                if (ControlWordStringToStatus(record.stateText.get()) != CW_OPERATION_ENABLED)
                    break;
            }
        }
    }
    SetControlWord(record, target);
    sleepMs(10);
    record.homingState = 0;
    // A joint in velocity mode gets the velocity set-up whatever profile is selected for the
    // controller.
    if (record.jointMode == Velocity) {
        InitJointForProfileVelocityMode(record);
        return;
    }
    switch (profile) {
    case ProfilePosition: InitJointForProfilePositionMode(record); break;
    case InterpolatedPosition: InitJointForInterpolatedPositionMode(record); break;
    case CyclicSynchronousPosition: InitJointForCyclicSynchronousPosition(record); break;
    case ProfileVelocity: InitJointForProfileVelocityMode(record); break;
    case CyclicSynchronousVelocity: InitJointForCyclicSynchronousVelocity(record); break;
    case Homing: InitJointForHoming(record); break;
    case HomingSetToZero: InitJointForHomingSetToZero(record); break;
    default: break;
    }
}

namespace {

// Describes the receive PDO that carries the set-points of a profile.
struct ReceiveMapping {
    // False leaves the receive PDO alone, as in profile position mode; the other fields are then
    // not used.
    bool present;
    unsigned transmissionType;
    // Object index, subindex and length in bits, packed into 16, 8 and 8 bits: 0x60C10120 is
    // 0x60C1, subindex 1, 32 bits.
    unsigned mapping;
    int waitMs;
};

} // namespace

// Shared by the first five set-ups: PDO mapping (once per connection), the two drive-specific objects.
static void MapAndDriveObjects(HardwareProtocolCANopen& protocol, jointData& record, const ReceiveMapping& receive,
                               const std::function<void(double)>& sleep)
{
    const int node = record.canId;
    // The flag in the record limits the mapping to once. It has to be cleared for a new
    // connection, or a restarted drive would keep its own mapping.
    if (protocol.usePDOs && !record.pdosConfigured) {
        LogSingleton::instance().addFormat("CANopen: Initializing PDOs for joint %d", node);
        record.pdosConfigured = true;
        // The mapping is changed in the pre-operational state, where PDOs are not exchanged.
        protocol.SendNMT(node, ENTER_PREOPERATIONAL);
        sleep(20);
        protocol.InitTPDOs(record);
        if (receive.present) {
            // Bit 31 of the identifier marks the PDO as invalid. The order matters: switch it off,
            // set the entry count to 0, write the entry, set the count to 1, switch it on. For
            // node 5 the identifier goes from 0x80000205 to 0x205.
            protocol.sdo.SendSDO(node, 0x1400, 1, 0x80000200u + node);
            protocol.sdo.SendSDO(node, 0x1400, 2, receive.transmissionType);
            protocol.sdo.SendSDO(node, 0x1600, 0, 0);
            sleep(5);
            protocol.sdo.SendSDO(node, 0x1600, 1, receive.mapping);
            sleep(5);
            protocol.sdo.SendSDO(node, 0x1600, 0, 1);
            protocol.sdo.SendSDO(node, 0x1400, 1, 0x200u + node);
            sleep(receive.waitMs);
        }
        protocol.SendNMT(node, ENTER_OPERATIONAL);
    }
    // InitJointForHoming changes both of these objects in the drive, so each of the other set-ups
    // writes the values from the record again. They should have been read from the drive or
    // configured by then.
    protocol.sdo.SendSDO(node, 0x3701, 0, static_cast<unsigned>(static_cast<int>(record.limitSwitchErrorOption)));
    sleep(5);
    protocol.sdo.SendSDO(node, 0x3243, 1, static_cast<unsigned>(record.homingCaptureMode));
    sleep(5);
}

void HardwareProtocolCANopen::InitJointForProfilePositionMode(jointData& record)
{
    LogSingleton::instance().addFormat("CANopen: initializing Profile Position mode for CANid %d, protocol cycle time %d ms",
                                       static_cast<int>(record.canId), cycleTimeMs.load());
    MapAndDriveObjects(*this, record, {false, 0, 0, 0}, [this](double ms) { sleepMs(ms); });
    // Stored before the mode is sent, so that a later 0x6061 answer is compared with the new
    // profile.
    record.targetProfile = ProfilePosition;
    writeSdo(record, 0x6060, 0, 1);
    writeSdo(record, 0x6082, 0, 4, 0);
}

void HardwareProtocolCANopen::InitJointForInterpolatedPositionMode(jointData& record)
{
    LogSingleton::instance().addFormat("CANopen: initializing IPO mode for CANid %d, protocol cycle time %d ms",
                                       static_cast<int>(record.canId), cycleTimeMs.load());
    MapAndDriveObjects(*this, record, {true, 1, 0x60C10120u, 100}, [this](double ms) { sleepMs(ms); });
    record.targetProfile = InterpolatedPosition;
    // The period is the first value times ten to the power of the second: 20 and -3 mean 20 ms. It
    // has to match the cycle in which the set-points are sent.
    writeSdo(record, 0x60C2, 1, Word(cycleTimeMs));
    writeSdo(record, 0x60C2, 2, Word(-3));
    sleepMs(5);
    // Opens the drive's set-point buffer; ResetError writes 0 and then 1 here to empty it.
    writeSdo(record, 0x60C4, 6, 1);
    sleepMs(5);
    writeSdo(record, 0x6060, 0, 7);
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousPosition(jointData& record)
{
    LogSingleton::instance().addFormat("CANopen: initializing CSP mode for CANid %d, protocol cycle time %d ms",
                                       static_cast<int>(record.canId), cycleTimeMs.load());
    // Maps the 32-bit target position 0x607A, the object that ResetError also sets for this
    // profile.
    MapAndDriveObjects(*this, record, {true, 0, 0x607A0020u, 10}, [this](double ms) { sleepMs(ms); });
    record.targetProfile = CyclicSynchronousPosition;
    writeSdo(record, 0x6060, 0, 8);
    writeSdo(record, 0x60C2, 1, Word(cycleTimeMs));
    writeSdo(record, 0x60C2, 2, Word(-3));
}

void HardwareProtocolCANopen::InitJointForProfileVelocityMode(jointData& record)
{
    LogSingleton::instance().addFormat("CANopen: initializing Profile Velocity mode for CANid %d, protocol cycle time %d ms",
                                       static_cast<int>(record.canId), cycleTimeMs.load());
    MapAndDriveObjects(*this, record, {true, 1, 0x60FF0020u, 10}, [this](double ms) { sleepMs(ms); });
    record.targetProfile = ProfileVelocity;
    writeSdo(record, 0x60A9, 0, 0x410300);
    // The target velocity is set to zero before the mode changes, so that the drive does not take
    // up an old speed.
    writeSdo(record, 0x60FF, 0, 0);
    writeSdo(record, 0x6060, 0, 3);
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousVelocity(jointData& record)
{
    LogSingleton::instance().addFormat("CANopen: initializing CSV mode for CANid %d, protocol cycle time %d ms",
                                       static_cast<int>(record.canId), cycleTimeMs.load());
    MapAndDriveObjects(*this, record, {true, 1, 0x60FF0020u, 10}, [this](double ms) { sleepMs(ms); });
    record.targetProfile = CyclicSynchronousVelocity;
    writeSdo(record, 0x60A9, 0, 0x410300);
    writeSdo(record, 0x60FF, 0, 0);
    // As in profile velocity mode, the mode follows the zero target velocity.
    writeSdo(record, 0x6060, 0, 9);
    writeSdo(record, 0x60C2, 1, Word(cycleTimeMs));
    writeSdo(record, 0x60C2, 2, Word(-3));
}

// Writes all homing parameters first and the mode last, so the drive never enters homing with half
// a set. The motion itself is started by ReferenceSingleJoint.
void HardwareProtocolCANopen::InitJointForHoming(jointData& record)
{
    const int method = record.homingMethod;
    LogSingleton::instance().addFormat("CANopen: initializing Homing mode for CANid %d, method %d", static_cast<int>(record.canId), method);
    // No masked status word can equal 0xFFFF, so the next one counts as a change, even if its
    // homing bits match those of the last run.
    record.homingStatusBits = 0xFFFF;
    record.targetProfile = method == 35 ? HomingSetToZero : Homing;
    writeSdo(record, 0x3243, 1, 0);
    sleepMs(5);
    writeSdo(record, 0x607C, 0, static_cast<unsigned>(record.homeOffset.load()));
    sleepMs(5);
    writeSdo(record, 0x607D, 1, static_cast<unsigned>(record.softwareLimitMin.load()));
    sleepMs(5);
    writeSdo(record, 0x607D, 2, static_cast<unsigned>(record.softwareLimitMax.load()));
    sleepMs(5);
    // Homing may have to run onto a limit switch, so the configured reaction is set aside here.
    // finishHoming writes it back from the record, which is why the record is not changed.
    if (method != 35) {
        writeSdo(record, 0x3701, 0, Word(-1));
        sleepMs(5);
    }
    writeSdo(record, 0x6098, 0, Word(method));
    sleepMs(5);
    writeSdo(record, 0x6060, 0, 6);
    sleepMs(5);
}

// Makes the present position the zero by homing with method 35. The offset goes to the drive as 0,
// while the record keeps its own value, which is used to shift the software limits.
void HardwareProtocolCANopen::InitJointForHomingSetToZero(jointData& record)
{
    LogSingleton::instance().addFormat("CANopen: initializing Homing mode (set-to-zero) for CANid %d", static_cast<int>(record.canId));
    record.targetProfile = HomingSetToZero;
    record.homingStatusBits = 0xFFFF;
    writeSdo(record, 0x607C, 0, 0);
    sleepMs(5);
    const std::int32_t minimum = record.softwareLimitMin, maximum = record.softwareLimitMax, offset = record.homeOffset;
    // Limits count as set only if both are non-zero; otherwise both are written as 0. With limits
    // -10000 and 20000 and an offset of 500, the drive gets -9500 and 20500.
    const bool limits = minimum != 0 && maximum != 0;
    // Wrapping sums, as the drive's 32-bit registers take them.
    writeSdo(record, 0x607D, 1, limits ? static_cast<unsigned>(minimum) + static_cast<unsigned>(offset) : 0u);
    sleepMs(5);
    writeSdo(record, 0x607D, 2, limits ? static_cast<unsigned>(maximum) + static_cast<unsigned>(offset) : 0u);
    sleepMs(5);
    writeSdo(record, 0x6098, 0, 35);
    sleepMs(5);
    writeSdo(record, 0x6060, 0, 6);
    sleepMs(5);
}

// Sets up what the drive sends by itself: status word, position and error register, then supply
// voltage and temperature, then the two current components. Expects the drive to be
// pre-operational, as MapAndDriveObjects arranges.
void HardwareProtocolCANopen::InitTPDOs(jointData& record)
{
    const unsigned node = record.canId;
    // The drive mode must have been filed from 0x3202 by now, because it selects which pair of
    // current components is mapped.
    const bool closedLoop = (record.motorSubmode & 1u) != 0;
    // The mapped lengths of one PDO may add up to 64 bits at most: the first uses 16 + 32 + 8 =
    // 56, the other two are full.
    struct Tpdo {
        int comm, map;
        unsigned cobBase, every;
        unsigned entries[3];
        int count;
    };
    const Tpdo tpdos[] = {
        {0x1800, 0x1A00, 0x180, 1, {0x60410010u, 0x60640020u, 0x10010008u}, 3},
        {0x1801, 0x1A01, 0x280, 20, {0x40140120u, 0x40140320u, 0}, 2},
        {0x1802, 0x1A02, 0x380, 20, {closedLoop ? 0x20390120u : 0x20390320u, closedLoop ? 0x20390220u : 0x20390420u, 0}, 2},
    };
    for (const Tpdo& t : tpdos) {
        // Each PDO is off while it changes. For node 5 the first one goes from 0x80000185 to
        // 0x185, and its count is written only after its entries.
        sdo.SendSDO(node, t.comm, 1, 0x80000000u + t.cobBase + node);
        sdo.SendSDO(node, t.comm, 2, t.every);
        sdo.SendSDO(node, t.map, 0, 0);
        sleepMs(5);
        for (int k = 0; k < t.count; ++k)
            sdo.SendSDO(node, t.map, k + 1, t.entries[k]);
        sleepMs(5);
        sdo.SendSDO(node, t.map, 0, static_cast<unsigned>(t.count));
        sdo.SendSDO(node, t.comm, 1, t.cobBase + node);
    }
}

void HardwareProtocolCANopen::InitDigitalIO(jointData& record)
{
    const unsigned node = record.canId;
    if (!IsCANopenNode(static_cast<int>(node)))
        return;
    // The answers fill inputBytes and outputBytes, which size the mapping below. The requests do
    // not wait, so the pauses are the time the module has to answer.
    sdo.RequestSDO(node, 0x6000, 0);
    sleepMs(5);
    sdo.RequestSDO(node, 0x6200, 0);
    sleepMs(5);
    if (!usePDOs || record.pdosConfigured)
        return;
    LogSingleton::instance().addFormat("CANopen: Initializing PDOs for IO module %d", static_cast<int>(node));
    record.pdosConfigured = true;
    SendNMT(node, ENTER_PREOPERATIONAL);
    sleepMs(100);
    // A frame holds 8 groups; a module reporting more gets the first 8 mapped.
    const int outputs = std::min(record.outputBytes.load(), 8);
    const int inputs = std::min(record.inputBytes.load(), 8);
    sdo.SendSDO(node, 0x1400, 1, 0x80000200u + node);
    sdo.SendSDO(node, 0x1400, 2, 0);
    sdo.SendSDO(node, 0x1600, 0, 0);
    sleepMs(2);
    // Each entry is one group of eight outputs: k = 2 gives 0x62000208, which is object 0x6200,
    // subindex 2, 8 bits.
    for (int k = 1; k <= outputs; ++k)
        sdo.SendSDO(node, 0x1600, k, 0x62000008u + (static_cast<unsigned>(k) << 8));
    sleepMs(2);
    sdo.SendSDO(node, 0x1600, 0, static_cast<unsigned>(std::max(outputs, 0)));
    sdo.SendSDO(node, 0x1400, 1, 0x200u + node);
    sdo.SendSDO(node, 0x1800, 1, 0x80000180u + node);
    sdo.SendSDO(node, 0x1800, 2, 1);
    sdo.SendSDO(node, 0x1A00, 0, 0);
    sleepMs(2);
    for (int k = 1; k <= inputs; ++k)
        sdo.SendSDO(node, 0x1A00, k, 0x60000008u + (static_cast<unsigned>(k) << 8));
    sleepMs(2);
    sdo.SendSDO(node, 0x1A00, 0, static_cast<unsigned>(std::max(inputs, 0)));
    sdo.SendSDO(node, 0x1800, 1, 0x180u + node);
    sleepMs(100);
    SendNMT(node, ENTER_OPERATIONAL);
    sleepMs(100);
}

void HardwareProtocolCANopen::InitProfileIO()
{
    pauseBus();
    // Starts behind the motor modules, so the I/O modules have to follow them in the array.
    for (int i = MotorModuleCount(); i < nrOfModules && i < maxModules; ++i)
        if (joints[i].moduleType == jointData::moduleDIO && IsCANopenNode(joints[i].canId))
            InitDigitalIO(joints[i]);
    busActive = true;
}

bool HardwareProtocolCANopen::EnableMotors(bool enable)
{
    for (int i = 0; i < MotorModuleCount(); ++i) {
        jointData& record = joints[i];
        if (!IsCANopenNode(record.canId))
            continue;
        const ControlWordStatus target = enable ? CW_OPERATION_ENABLED : (hasFirmwareTag(record) ? CW_SWITCHED_ON : CW_OPERATION_ENABLED);
        SetControlWord(record, target);
    }
    return true;
}

// Makes each joint's present position its new set-point before the drives are enabled again, so
// that they do not jump to an old target. The position request comes first because its answers
// supply the value used in the loop.
void HardwareProtocolCANopen::ResetError()
{
    HaltVelocityModeJoints();
    sleepMs(10);
    RequestActualProfiles();
    sleepMs(10);
    RequestPosition();
    sleepMs(10);
    for (int i = 0; i < MotorModuleCount(); ++i) {
        jointData& record = joints[i];
        const float position = record.position;
        record.setPoint = position;
        // Inverse of FilePosition: position 10 with scale 100 and zero 50 gives 1050 again.
        const double raw = std::trunc(static_cast<double>(position) * record.gearScale + record.gearZero);
        // Converting a value outside the 32-bit range would be undefined, so such a joint, or one
        // without a finite position, gets no target written.
        if (!std::isfinite(raw) || std::fabs(raw) > 2147483647.0)
            continue;
        const unsigned target = static_cast<unsigned>(static_cast<std::int32_t>(raw));
        if (profile == InterpolatedPosition) {
            // Emptying the buffer first removes set-points left from before the error.
            writeSdo(record, 0x60C4, 6, 0);
            sleepMs(5);
            writeSdo(record, 0x60C4, 6, 1);
            writeSdo(record, 0x60C1, 1, target);
        } else if (profile == CyclicSynchronousPosition) {
            writeSdo(record, 0x607A, 0, target);
        }
    }
    // With true, joints end up enabled even if their last control word no longer shows it.
    InitProfileMotors(true);
}

void HardwareProtocolCANopen::HaltVelocityModeJoints()
{
    for (int i = 0; i < MotorModuleCount(); ++i) {
        jointData& record = joints[i];
        const int p = record.targetProfile;
        if (!IsCANopenNode(record.canId) || (p != ProfileVelocity && p != CyclicSynchronousVelocity))
            continue;
        // Bit 8 is the halt bit and leaves the enabling bits as they are: 0x000F becomes 0x010F.
        // The zero velocity keeps the joint at rest once halt is cleared.
        SendControlWord(record, record.controlWord | 0x0100u);
        writeSdo(record, 0x60FF, 0, 0);
    }
}

// Starts homing and returns without waiting for its end. ParseStatusWord follows the progress, and
// finishHoming marks the joint as referenced. Nothing happens while the motors are not enabled.
void HardwareProtocolCANopen::ReferenceSingleJoint(int joint)
{
    if (joint < 0 || joint >= nrOfRobotJoints + nrOfExternalJoints || !GetMotorEnabled())
        return;
    jointData& record = joints[joint];
    record.referenced = false;
    record.referencing = true;
    LogSingleton::instance().addFormat("CANopen: Starting to reference joint %d", static_cast<int>(record.canId));
    pauseBus();
    SetControlWord(record, CW_SWITCHED_ON);
    sleepMs(5);
    record.homingState = 3;
    InitJointForHoming(record);
    // This walk starts from the state text, which the status request at the end of the first walk
    // has to refresh. The pauses in InitJointForHoming give that answer time.
    SetControlWord(record, CW_OPERATION_ENABLED);
    sleepMs(500);
    // 0x001F is the enabled word 0x000F plus bit 4, which starts the homing motion.
    writeSdo(record, 0x6040, 0, 0x001F);
    record.controlWord = 0x001F;
    busActive = true;
}

void HardwareProtocolCANopen::SetToZeroPos(int joint)
{
    if (joint < 0 || joint >= nrOfRobotJoints + nrOfExternalJoints)
        return;
    jointData& record = joints[joint];
    record.referenced = true;
    LogSingleton::instance().add("CANopen: Setting joint to zero ", joint);
    pauseBus();
    SetControlWord(record, CW_SWITCHED_ON);
    sleepMs(5);
    InitJointForHomingSetToZero(record);
    // 0x0017 is the switched-on word 0x0007 plus the start bit 4; bit 3, which enables operation,
    // stays clear.
    writeSdo(record, 0x6040, 0, 0x0017);
    record.controlWord = 0x0017;
    record.homingState = 3;
    record.referenced = true;
    // The whole robot counts as referenced only if every motor module is, so one joint can
    // complete the set.
    bool all = true;
    for (int i = 0; i < MotorModuleCount(); ++i)
        all = all && joints[i].referenced;
    allReferenced = all;
    busActive = true;
}

void HardwareProtocolCANopen::ReferenceReset()
{
    for (int i = 0; i < maxRobotJoints; ++i) {
        joints[i].homingState = 2;
        joints[i].referenced = false;
        joints[i].referencing = false;
    }
    allReferenced = false;
}

// Stops at the first joint without a reference and leaves the referencing flags from there on as
// they are. Once all joints pass, every flag is cleared.
void HardwareProtocolCANopen::CheckHomingFinished()
{
    for (int i = 0; i < MotorModuleCount(); ++i) {
        jointData& record = joints[i];
        if (!record.referenced) {
            allReferenced = false;
            return;
        }
        record.referencing = false;
    }
    allReferenced = true;
}

void HardwareProtocolCANopen::RequestStatusWord(const jointData& record) { sdo.RequestSDO(record.canId, 0x6041, 0); }

// Answers are filed as they arrive, not here. The pause after each request spreads the answers on
// the bus.
void HardwareProtocolCANopen::RequestStatusWord()
{
    for (int i = 0; i < MotorModuleCount(); ++i) {
        RequestStatusWord(joints[i]);
        sleepMs(3);
    }
}

void HardwareProtocolCANopen::RequestControlWord()
{
    for (int i = 0; i < MotorModuleCount(); ++i) {
        sdo.RequestSDO(joints[i].canId, 0x6040, 0);
        sleepMs(3);
    }
}

// Sends all requests at once and pauses a single time, so on return some answers may still be on
// their way.
void HardwareProtocolCANopen::RequestActualProfiles()
{
    for (int i = 0; i < MotorModuleCount(); ++i)
        sdo.RequestSDO(joints[i].canId, 0x6061, 0);
    sleepMs(5);
}

void HardwareProtocolCANopen::RequestPosition(const jointData& record)
{
    if (IsCANopenNode(record.canId))
        sdo.RequestSDO(record.canId, 0x6064, 0);
}

// Skips modules that are not CANopen nodes before the pause, so they cost no time.
void HardwareProtocolCANopen::RequestPosition()
{
    for (int i = 0; i < MotorModuleCount(); ++i) {
        if (!IsCANopenNode(joints[i].canId))
            continue;
        RequestPosition(joints[i]);
        sleepMs(gapMs);
    }
}

} // namespace Hardware
