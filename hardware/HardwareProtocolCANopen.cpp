// Set-up and bus management of the CANopen protocol: records, registration, connection start-up, NMT, receive dispatch.
#include "hardware/HardwareProtocolCANopen.h"

#include "foundation/ExternalAxis.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "hardware/CANopenBytes.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace Hardware {

// The CAN interface takes a plain function and a context pointer. The context is the protocol
// object that the constructor registered, and this function leads back to its member.
void ReceiveCallbackCANopen(void* context, int id, int length, const char* data, long reserved, timespec receiveTime)
{
    if (auto* protocol = static_cast<HardwareProtocolCANopen*>(context))
        protocol->ReceiveCallback(id, length, data, reserved, receiveTime);
}

const char* NMTFunctionToString(int function)
{
    switch (function) {
    case ENTER_OPERATIONAL: return "ENTER_OPERATIONAL";
    case ENTER_STOP: return "ENTER_STOP";
    case ENTER_PREOPERATIONAL: return "ENTER_PREOPERATIONAL";
    case RESET_NODE: return "RESET_NODE";
    case RESET_COMMUNICATION: return "RESET_COMMUNICATION";
    default: return "UNKNOWN";
    }
}

HardwareProtocolCANopen::HardwareProtocolCANopen(RobotKinematic* kinematic, CANopenProfile profile, Clock& clock)
    : HardwareProtocol(kinematic, clock), profile(profile), sdo(&can, false), pdo(&can, &sdo, false), dispatcher_(sdo, pdo)
{
    // -1 means that no module has this node ID; ReceiveCallback drops the frames of such nodes.
    for (auto& entry : nodeToModule)
        entry = -1;
    for (int i = 0; i < maxModules; ++i) {
        jointData& record = joints[i];
        // Provisional IDs 1 to 16, so that each record has a valid node number. Registering an
        // external joint or DIO module overwrites the one in its record.
        record.canId = static_cast<std::uint8_t>(i + 1);
        record.gearScale = 100.0f;
        record.errorCode = 0x100;
        record.position = 0.0f;
        record.current = 0.0f;
        record.gearPlayOffset = 0.0f;
        record.gearPlayTurnPoint = 0.0f;
    }
    // Registered last, once the node table and the records hold their start values, because frames
    // may be delivered from here on.
    can.SetFirstCallback(&ReceiveCallbackCANopen, this);
}

HardwareProtocolCANopen::~HardwareProtocolCANopen()
{
    // The read thread must not reach a protocol that is half destroyed.
    can.SetFirstCallback(nullptr);
    can.Disconnect();
}

void HardwareProtocolCANopen::sleepMs(double ms)
{
    // The conversion to nanoseconds keeps fractions of a millisecond: 2.5 becomes 2500000 ns.
    if (ms > 0.0)
        clock_.SleepFor(std::chrono::nanoseconds(static_cast<long long>(ms * 1.0e6)));
}

void HardwareProtocolCANopen::pauseBus()
{
    // The exchange clears the flag and returns its old value in one step, so of several callers
    // only the one that found the bus active waits a cycle. When the bus is already paused this
    // returns at once.
    if (busActive.exchange(false))
        sleepMs(cycleTimeMs);
}

void HardwareProtocolCANopen::recomputeModuleCount()
{
    // Must follow every change of a group count: ReceiveCallback compares module numbers with this
    // sum and would drop the frames of a module it does not cover yet.
    nrOfModules = nrOfRobotJoints + nrOfToolJoints + nrOfDIOModules + nrOfPlatformJoints + nrOfExternalJoints;
}

void HardwareProtocolCANopen::writeSdo(const jointData& record, int index, int subindex, unsigned value)
{
    sdo.SendSDO(record.canId, index, subindex, value);
}

void HardwareProtocolCANopen::writeSdo(const jointData& record, int index, int subindex, int size, unsigned value)
{
    sdo.SendSDO(record.canId, index, subindex, size, value);
}

void HardwareProtocolCANopen::Init(const std::string& name, const std::string& type, const std::string& iniPath)
{
    robotName = name;
    robotType = type;
    // The configuration is read before the sum is formed. Modules added later are placed behind
    // the groups counted so far, so Init has to come before InitExternalJoint and InitDIOModules.
    ReadConfigFile(iniPath);
    recomputeModuleCount();
}

// Appends one external joint behind those already there. Call it before InitDIOModules: DIO
// records start right after the joints, so with 6 robot joints and one DIO module in record 6, a
// later external joint would be given record 6 too.
void HardwareProtocolCANopen::InitExternalJoint(const ExternalAxis& axis)
{
    LogSingleton& log = LogSingleton::instance();
    if (nrOfExternalJoints >= maxExternalJoints) {
        log.add("Cannot add more then 3 External Joints!");
        return;
    }
    if (!IsCANopenNode(axis.ID)) {
        log.addFormat("CANopen: CAN ID %d for External Joint is out of range (1..127)", axis.ID);
        return;
    }
    // Every position the drive reports is divided by the scale, kept as a float.
    const double scale = std::fabs(axis.GearScale);
    // Written as a negated range so that NaN fails as well. Below FLT_MIN the float would lose
    // precision or become 0, above FLT_MAX it would overflow.
    if (!(scale >= FLT_MIN && scale <= FLT_MAX)) {
        log.addFormat("CANopen: GearScale %.3lf of External Joint with CAN ID %d is not usable", axis.GearScale, axis.ID);
        return;
    }
    // CANopen takes no tool or platform modules (InitTool keeps the base body), so the external
    // joints follow the robot joints and joint numbers are record numbers.
    const int module = ExternalStart() + nrOfExternalJoints;
    nrOfExternalJoints += 1;
    recomputeModuleCount();
    jointData& record = joints[module];
    record.moduleType = jointData::moduleJoint;
    record.canId = static_cast<std::uint8_t>(axis.ID);
    const int mode = axis.MotionMode;
    // Only velocity (2) and torque (10) are taken over; any other number, including 11, becomes
    // position mode.
    record.jointMode = (mode == Velocity || mode == Torque) ? static_cast<JointMode>(mode) : Position;
    record.errorCode = 0x100;
    record.gearZero = 0.0f;
    record.gearScale = static_cast<float>(axis.GearScale);
    record.position = 0.0f;
    // With these two values a raw reading of 160 is -25.6 + 160 * 0.3125 = 24.4 degrees C.
    record.tempScale = 0.3125f;
    record.tempZero = -25.6f;
    record.velocityMax = static_cast<float>(axis.VelMax);
    // Entered after the record is filled, so the frames of a new node are not decoded into a
    // half-prepared one. If an ID is registered twice, its frames go to the later module.
    nodeToModule[axis.ID] = module;
    log.addFormat("   External Joint %d: CAN ID %d - GearScale %.3lf - TempScale %.3lf - TempZero %.3lf - Mode %d",
                  nrOfExternalJoints.load(), axis.ID, axis.GearScale, 0.3125, -25.6, static_cast<int>(record.jointMode));
}

void HardwareProtocolCANopen::InitDIOModules(int nodeId)
{
    LogSingleton& log = LogSingleton::instance();
    if (nrOfDIOModules >= maxDIOModules) {
        log.add("CANopen: cannot add more than 3 DIO modules!");
        return;
    }
    if (!IsCANopenNode(nodeId)) {
        log.addFormat("CANopen: CAN ID %d for DIO module is out of range (1..127)", nodeId);
        return;
    }
    // DIO modules go behind all joint groups, so the joint counts must be final by now.
    const int module = DIOStart() + nrOfDIOModules;
    if (module >= maxModules)
        return;
    nrOfDIOModules += 1;
    recomputeModuleCount();
    jointData& record = joints[module];
    record.moduleType = jointData::moduleDIO;
    record.canId = static_cast<std::uint8_t>(nodeId);
    nodeToModule[nodeId] = module;
    log.add("CANopen: added DIO module on ID ", nodeId);
}

// Runs the whole start-up in the calling thread and takes several seconds. It returns false only
// when the CAN interface does not connect; a module that stays silent does not stop it.
bool HardwareProtocolCANopen::Connect()
{
    LogSingleton& log = LogSingleton::instance();
    log.add("CANopen: connecting");
    // Stays false during the start-up and becomes true as the last step, so a failed connection
    // leaves it false.
    busActive = false;
    // The zero time stands for no frame received yet on this connection.
    SetLastFrameTime(Clock::MonotonicTime{});
    timeoutCount = 0;
    // All records are reset, used or not, so that nothing from an earlier connection looks
    // current.
    for (jointData& record : joints) {
        record.referenced = false;
        record.motorEnabled = 0;
        record.stateText = std::string("na");
        clearText(record.deviceName);
        clearText(record.firmwareVersion);
        record.targetProfile = ProfileNone;
        record.homingState = 0;
        record.homingStatusBits = 0;
        // A drive that restarted while the bus was down has lost its PDO mapping: map again on
        // every connection, not once per process.
        record.pdosConfigured = false;
    }
    if (!can.IsConnected())
        can.Connect();
    if (!can.IsConnected()) {
        log.add("CANopen: No connection!");
        return false;
    }
    log.add("CANopen: Connection succeeded");
    sleepMs(100);

    const int motors = MotorModuleCount();
    const int modules = nrOfModules;
    // Object 0x1017 is the producer heartbeat time in ms: each motor module is to report its state
    // once a second.
    for (int i = 0; i < motors; ++i)
        writeSdo(joints[i], 0x1017, 0, 1000);
    sleepMs(5);

    // Names arrive one character per sub-index; the next is asked for only after the last came back.
    // A loaded board or bus answers later than the pause after a request: each pass first waits
    // a bounded time (200 ms) for the answers to the last one, or the texts would end short.
    bool reading[maxModules][2] = {};
    for (int i = 0; i < modules && i < maxModules; ++i) {
        const int node = joints[i].canId;
        // A record without a valid node ID is left out of the text reading, which also keeps its
        // ID from being used as an index into textAnswered. The counters start at 0 so that
        // answers from an earlier connection do not end a wait early.
        reading[i][0] = reading[i][1] = IsCANopenNode(node);
        if (IsCANopenNode(node))
            sdo.textAnswered[0][node] = sdo.textAnswered[1][node] = 0;
    }
    // True once every text still being read has been answered up to this sub-index; texts that
    // have ended are not waited for.
    const auto answered = [&](int sub) {
        for (int i = 0; i < modules && i < maxModules; ++i)
            for (int t = 0; t < 2; ++t)
                if (reading[i][t] && sdo.textAnswered[t][joints[i].canId] < sub)
                    return false;
        return true;
    };
    // Sub-indices 1 to 32 belong to characters 0 to 31, which leaves the last of the 33 bytes for
    // the terminating zero.
    for (int k = 1; k <= 32; ++k) {
        // The first pass has no earlier request to wait for. Later passes poll in steps of 5 ms,
        // at most 40 times, and go on without the answer after that.
        for (int waited = 0; k > 1 && waited < 40 && !answered(k - 1); ++waited)
            sleepMs(5);
        for (int i = 0; i < modules && i < maxModules; ++i) {
            jointData& record = joints[i];
            const int objects[2] = {0x1008, 0x100A};
            const char* text[2] = {record.deviceName, record.firmwareVersion};
            for (int t = 0; t < 2; ++t) {
                if (!reading[i][t])
                    continue;
                // Sub-index k - 1 fills character k - 2, so pass 3 looks at character 1. A zero
                // there means the text has ended or no answer came; either way it is not asked for
                // again, so a silent module costs one full wait, not 31. The load is atomic
                // because the read thread stores the characters.
                if (k > 1 && __atomic_load_n(&text[t][k - 2], __ATOMIC_RELAXED) == '\0') {
                    reading[i][t] = false;
                    continue;
                }
                sdo.RequestSDO(record.canId, objects[t], k);
                sleepMs(3);
            }
        }
    }
    for (int i = 0; i < nrOfRobotJoints; ++i) {
        sdo.RequestSDO(joints[i].canId, 0x3202, 0);
        sleepMs(3);
    }
    for (int i = 0; i < modules; ++i) {
        log.addFormat("CANopen: Device ID: %d Name: '%s' Firmware '%s'", static_cast<int>(joints[i].canId),
                      textOf(joints[i].deviceName).c_str(), textOf(joints[i].firmwareVersion).c_str());
    }
    InitCANopenParameterFile(robotType);
    sleepMs(100);
    // Node 0 addresses all devices. SDOs already work in the pre-operational state, but PDOs are
    // exchanged only in the operational one, so the parameters go out before this command.
    SendNMT(0, ENTER_OPERATIONAL);
    sleepMs(2000);
    RequestControlWord();
    sleepMs(10);
    RequestStatusWord();
    sleepMs(10);
    InitProfileMotors(false);
    pauseBus();
    // The records behind the motors are the DIO modules; type and node ID are still checked before
    // one is set up.
    for (int i = motors; i < modules; ++i)
        if (joints[i].moduleType == jointData::moduleDIO && IsCANopenNode(joints[i].canId))
            InitDigitalIO(joints[i]);
    logSdoSetPoints();
    busActive = true;
    return true;
}

std::string HardwareProtocolCANopen::textOf(const char (&buffer)[33])
{
    std::string text;
    // Stops at the first zero or after 32 characters, so it ends even if no terminator is found.
    for (int k = 0; k < 32; ++k) {
        const char c = __atomic_load_n(&buffer[k], __ATOMIC_RELAXED);
        if (c == '\0')
            break;
        text += c;
    }
    return text;
}

void HardwareProtocolCANopen::clearText(char (&buffer)[33])
{
    for (char& c : buffer)
        __atomic_store_n(&c, '\0', __ATOMIC_RELAXED);
}

void HardwareProtocolCANopen::logSdoSetPoints()
{
    // Without PDOs all drives are commanded by SDO, so there is no exception worth logging.
    if (!usePDOs)
        return;
    std::string nodes;
    for (int i = 0; i < MotorModuleCount(); ++i)
        if (CyclicBySDO(joints[i]))
            nodes = addStringWithSeparator(nodes, std::to_string(joints[i].canId), " ");
    if (!nodes.empty())
        LogSingleton::instance().add("CANopen: PDOs carry no set-points in profile position and cyclic synchronous "
                                     "velocity; set-points and positions of drives " + nodes + " go by SDO");
}

void HardwareProtocolCANopen::Disconnect()
{
    if (can.IsConnected())
        can.Disconnect();
}

void HardwareProtocolCANopen::SendNMT(int node, NMTFunction function)
{
    LogSingleton& log = LogSingleton::instance();
    if (node == 0)
        log.addFormat("CANopen: NMT-Request %s for all devices", NMTFunctionToString(function));
    else
        log.addFormat("CANopen: NMT-Request %s for device %d", NMTFunctionToString(function), node);
    // An NMT command is two bytes on COB-ID 0, the command and then the node. No node confirms it;
    // the effect shows only in later heartbeats.
    const unsigned char data[2] = {static_cast<unsigned char>(function), static_cast<unsigned char>(node)};
    can.WriteMessage(0x000, 2, data);
}

// Raises a serious failure and returns true if the frame could only come from another master; the
// caller then drops it.
bool HardwareProtocolCANopen::alienMaster(int cobId)
{
    const char* format = CANopenFrameDispatcher::AlienMasterFormat(cobId);
    if (format == nullptr)
        return false;
    // The texts carry one "%d", for the identifier.
    std::string line = format;
    // The identifier is put in by replacing the placeholder, in decimal: the Sync identifier 0x080
    // appears as 128.
    const auto at = line.find("%d");
    if (at != std::string::npos)
        line.replace(at, 2, std::to_string(cobId));
    ProcessHealth::instance().RaiseSeriousFailure("79 alien CAN msg", line);
    return true;
}

// Entry point for received frames, reached through ReceiveCallbackCANopen. It filters them, finds
// the record of the sending node and lets the dispatcher decode. The receive time that comes with
// the frame is not used.
void HardwareProtocolCANopen::ReceiveCallback(int cobId, int length, const char* data, long, timespec)
{
    if (ProcessHealth::instance().get_opMode() != opModeNormal || data == nullptr)
        return;
    // Checked before the module lookup, because these identifiers name no registered module:
    // COB-ID 0x000 would give node 0.
    if (alienMaster(cobId))
        return;
    const CANopenFrameKind kind = CANopenFrameDispatcher::KindOf(cobId);
    if (kind == CANopenFrameKind::Other || kind == CANopenFrameKind::AlienMaster)
        return;
    // The ID of an unregistered node gives -1 here and its frame is dropped, so foreign devices do
    // not count as a sign of life.
    const int module = nodeToModule[CANopenFrameDispatcher::NodeOf(cobId)];
    if (module < 0 || module >= nrOfModules || module >= maxModules)
        return;
    dispatcher_.Dispatch(joints[module], cobId, length, reinterpret_cast<const unsigned char*>(data), 0, usePDOs);
    // Any frame of a registered node service renews the time, even one Dispatch does not decode,
    // such as a transmit PDO while PDOs are off.
    SetLastFrameTime(clock_.MonotonicNow());
    timeoutCount = 0;
}

void HardwareProtocolCANopen::SetLastFrameTime(Clock::MonotonicTime time)
{
    // Kept as a plain count of nanoseconds so that it can be stored and loaded as one value;
    // LastFrameTime turns it back into a time point.
    lastFrameNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

Clock::MonotonicTime HardwareProtocolCANopen::LastFrameTime() const
{
    return Clock::MonotonicTime(std::chrono::duration_cast<Clock::MonotonicTime::duration>(std::chrono::nanoseconds(lastFrameNs_.load())));
}

std::string HardwareProtocolCANopen::MsgToString(int id, int length, const unsigned char* data, long time)
{
    // Only the frame's own bytes: what lies beyond its length is not the sender's.
    const int n = data == nullptr ? 0 : std::clamp(length, 0, 8);
    // The length is printed as given while at most 8 bytes follow: a length of 12 shows 12 and
    // eight bytes, a null pointer shows none.
    std::string text = "CANmsg - ID: " + std::to_string(id) + " Length: " + std::to_string(length) + " Data:";
    for (int i = 0; i < n; ++i) {
        // A byte prints as a space, 0x and two digits, which with the terminator takes 6 of the 8
        // characters.
        char byte[8];
        std::snprintf(byte, sizeof byte, " 0x%02X", data[i]);
        text += byte;
    }
    return text + "   Time: " + std::to_string(time);
}

} // namespace Hardware
