/*
 * Drives robot joints over a CAN bus with one position frame per module and cycle. Init sets
 * defaults, lets the ini override them and registers a listener for foreign position commands;
 * Connect then opens the bus, and SetJoints does the cyclic work. Each cycle sends a frame to each
 * module it has a position for, then reads the latest replies into the atomic joint fields that
 * GetJoints and the GetError functions report from. Command frames such as reset or enable clear
 * cyclicEnabled while they go out, which keeps a new cycle from starting between them. After a
 * connection, positions come from the modules' own replies before set-points are trusted.
 */
#include "hardware/HardwareProtocolZELCAN.h"

#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/RobotState.h"
#include "kinematics/RobotIniReader.h"
#include "foundation/XmlAttributes.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// The index of an entry is its bit number, so entries must not be reordered. A reply carries its
// code in one byte and reaches only the first eight; the last two can come only from codes the
// controller sets itself.
struct ErrorBit {
    // Long texts bring their own " - " separator, because DecodeErrorCode joins them without
    // adding one.
    const char* longText;
    const char* shortCode;
};

// Bit 0 first.
const ErrorBit errorBits[] = {
    {" - brown out or watch dog", "BOWD"}, {" - velLag", "VLAG"},       {" - motor not enabled", "MNE"},
    {" - comm watch dog", "_COM"},         {" - position lag", "_LAG"}, {" - encoder error", "_ENC"},
    {" - over current", "_OC"},            {" - CAN error", "_CAN"},    {" - bus dead", "_BUS"},
    {" - module dead", "_DEAD"},
};

// Logs the error, flushes the log and ends the process: the controller must not run on a broken
// first-generation bus section.
[[noreturn]] void Fatal(const std::string& text)
{
    LogSingleton::instance().addError(text);
    RobotIniReader::EndProcess();
}

} // namespace

// Watches for position commands that someone else sends to one of this robot's modules. Two
// masters would give a module competing targets, so in normal mode the first match raises a
// serious failure. Other frame types, empty frames and IDs outside the configured joints are
// ignored.
void HardwareProtocolZELCAN::ReceiveCallback(void* context, int id, int length, const char* data, long, timespec)
{
    auto* self = static_cast<HardwareProtocolZELCAN*>(context);
    if (self == nullptr || data == nullptr || length < 1 || static_cast<unsigned char>(data[0]) != positionFrame)
        return;
    if (ProcessHealth::instance().get_opMode() != opModeNormal)
        return;
    for (int i = 0; i < self->JointCount(); ++i) {
        if (self->joints[i].canId.load() == id) {
            ProcessHealth::instance().RaiseSeriousFailure("79 alien CAN msg",
                                                          "ERROR - alien position command detected - ABORT!");
            return;
        }
    }
}

// Three joints are assumed until ReadConfigFile puts the count from the ini in place.
HardwareProtocolZELCAN::HardwareProtocolZELCAN(RobotKinematic* kinematic, Clock& clock)
    : HardwareProtocol(kinematic, clock)
{
    nrOfRobotJoints = 3;
    nrOfModules = 3;
    supplyVoltageMv = 0;
    // These modules cannot reference: programs and Cartesian jog must not wait for it.
    referencingMandatory = false;
}

HardwareProtocolZELCAN::~HardwareProtocolZELCAN()
{
    can.SetFirstCallback(nullptr);
    // Joins the read thread, so no callback still runs into this object.
    if (can.IsConnected())
        can.Disconnect();
}

// The order matters: the defaults come first, so that ReadConfigFile can overwrite them, and the
// callback comes last, when the IDs it compares against are those of the ini. Until a reply
// arrives, each joint shows the bus dead code and position 0.
void HardwareProtocolZELCAN::Init(const std::string& name, const std::string& type, const std::string& iniPath)
{
    robotName = name;
    robotType = type;
    referencingMandatory = false;
    cyclicEnabled = false;
    gapMs = 3.0f;
    frameCounter = 0;
    const std::uint8_t defaultIds[] = {16, 32, 48, 8};
    for (int i = 0; i < 4; ++i)
        joints[i].canId = defaultIds[i];
    for (int i = 0; i < maxJoints; ++i) {
        joints[i].gearScale = 190.0f;
        joints[i].gearZero = 32000.0f;
        joints[i].position = 0.0f;
        joints[i].errorCode = ErrBusDead;
        joints[i].velocityCommand = 0.0f;
        moduleOutputs[i] = 0;
    }
    ReadConfigFile(iniPath);
    can.SetFirstCallback(&HardwareProtocolZELCAN::ReceiveCallback, this);
}

// Reads gap, joint count and the values of each joint. Fatal does not return, so the pointers and
// numbers after each check can be used without a further test. Values are stored as they are read.
void HardwareProtocolZELCAN::ReadConfigFile(std::string path)
{
    LogSingleton& log = LogSingleton::instance();
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        Fatal("ProtocolZELCAN: could not read ini correctly: " + path);
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr)
        Fatal("ProtocolZELCAN: line Robot not found in project file!");
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr)
        Fatal("ProtocolZELCAN: line BusConfiguration not found in project file!");

    float gap = 0.0f;
    // A pause beyond any bus's need (or not a number) would stall the control cycle.
    if (DataTypes::ReadXmlNumber(bus, "GapMS", &gap) != DataTypes::XmlRead::Read || gap <= -1.0f ||
        gap > RobotIniReader::maxMagnitude)
        Fatal("ProtocolZELCAN: attribute GapMS not found in line BusConfiguration of project file!");
    gapMs = gap;
    log.addFormat("ProtocolZELCAN: GapMS: %.1f", static_cast<double>(gap));

    const tinyxml2::XMLElement* jointsElement = bus->FirstChildElement("Joints");
    if (jointsElement == nullptr)
        Fatal("ProtocolZELCAN: line Joints not found in project file!");
    // Zero joints is accepted; -1 only marks the value as unread.
    int count = -1;
    if (DataTypes::ReadXmlNumber(jointsElement, "NrOfJoints", &count) != DataTypes::XmlRead::Read || count < 0)
        Fatal("ProtocolZELCAN: attribute NrOfJoints not found in line Joints of project file!");
    if (count > maxJoints)
        Fatal("ProtocolZELCAN: attribute NrOfJoints in line Joints of project file is above " +
              std::to_string(maxJoints) + "!");
    // The pauses of one cycle must leave time for its other work.
    int cycleMs = 0;
    // CycleTimeMS is optional here, and without it the check is skipped. Example: a gap of 3 ms
    // with 3 joints takes 9 ms, so a cycle time of 9 is refused and 10 is accepted.
    if (DataTypes::ReadXmlNumber(bus, "CycleTimeMS", &cycleMs) == DataTypes::XmlRead::Read && cycleMs > 0 &&
        static_cast<double>(gap) * count >= cycleMs)
        Fatal("ProtocolZELCAN: attribute GapMS in line BusConfiguration of project file leaves no time in CycleTimeMS!");
    nrOfRobotJoints = count;
    nrOfModules = count;
    log.addFormat("Protocol ZELCAN: %d joints:", count);

    for (int i = 0; i < count; ++i) {
        const std::string name = "Joint" + std::to_string(i);
        const tinyxml2::XMLElement* element = bus->FirstChildElement(name.c_str());
        if (element == nullptr)
            Fatal("ProtocolZELCAN: joint definition not found!");
        jointData& joint = joints[i];
        int id = -1;
        if (DataTypes::ReadXmlNumber(element, "ID", &id) != DataTypes::XmlRead::Read || id < 0)
            Fatal("ProtocolZELCAN: joint ID not found!");
        // Tested on the int, before the cast to eight bits drops the high bits: 272 would turn
        // into 16, the ID of another joint.
        if (id > maxCanId)
            Fatal("ProtocolZELCAN: joint ID above " + std::to_string(maxCanId) + "!");
        joint.canId = static_cast<std::uint8_t>(id);
        float scale = 0.0f;
        // A zero scale turns every reply into an infinite position.
        if (DataTypes::ReadXmlNumber(element, "GearScale", &scale) != DataTypes::XmlRead::Read || scale == 0.0f)
            Fatal("ProtocolZELCAN: joint GearScale not found!");
        joint.gearScale = scale;
        float zero = 0.0f;
        if (DataTypes::ReadXmlNumber(element, "GearZero", &zero) != DataTypes::XmlRead::Read)
            Fatal("ProtocolZELCAN: joint GearZero not found!");
        // The zero lies inside the module's 16-bit range, or every set-point lands at one of its ends.
        if (zero < 0.0f || zero > 65535.0f)
            Fatal("ProtocolZELCAN: joint GearZero outside the module's range 0..65535!");
        joint.gearZero = zero;
        log.addFormat("   Joint %d: CAN ID %d - GearScale %.3lf - GearZero %.3lf", i, id, static_cast<double>(scale),
                      static_cast<double>(zero));
        // The two current values are not fatal when missing, unlike the gear values: they only
        // scale the reported current and have no part in any position. The defaults 1 and 30 are
        // then used and the gap is logged.
        float currentScale = 1.0f;
        if (DataTypes::ReadXmlNumber(element, "CurrentScale", &currentScale) != DataTypes::XmlRead::Read) {
            currentScale = 1.0f;
            log.addError("ProtocolZELCANV2: joint CurrentScale not found!");
        }
        joint.currentScale = currentScale;
        float currentZero = 30.0f;
        if (DataTypes::ReadXmlNumber(element, "CurrentZero", &currentZero) != DataTypes::XmlRead::Read) {
            currentZero = 30.0f;
            log.addError("ProtocolZELCANV2: joint CurrentZero not found!");
        }
        joint.currentZero = currentZero;
    }
}

void HardwareProtocolZELCAN::InitDIOModules(int) {}

// Can be called while already connected: the bus is then left open, but the cycle still starts
// afresh as after a new connection.
bool HardwareProtocolZELCAN::Connect()
{
    LogSingleton::instance().add("ProtocolZELCAN: connecting");
    // Notes how many replies each module had before the bus opens. SetJoints takes these counts
    // over, so an old record still in the table is not taken as fresh, while the first reply after
    // connecting is. Modules answer on their own ID plus one.
    for (int i = 0; i < JointCount(); ++i)
        connectCounts_[i] = can.GetLastRecord(joints[i].canId.load() + 1).count;
    if (!can.IsConnected())
        can.Connect();
    const bool connected = can.IsConnected();
    noAnswerCount = 0;
    // Tells the next SetJoints to drop what it knew as measured and to listen first.
    rejoined_ = true;
    cyclicEnabled = connected;
    return connected;
}

void HardwareProtocolZELCAN::Disconnect()
{
    if (can.IsConnected())
        can.Disconnect();
}

// More than a query: it closes the connection once SetJoints has counted too many cycles in a row
// without any fresh reply. The count is then cleared, so that the next connection gets its full
// allowance.
bool HardwareProtocolZELCAN::GetConnectionStatus()
{
    // A hub that went away never delivers an answer again: only a new connection reaches its successor.
    if (noAnswerCount.load() > silentCyclesBeforeDisconnect) {
        LogSingleton::instance().addFormat("ProtocolZELCAN: no module answered for %d cycles, disconnecting",
                                           silentCyclesBeforeDisconnect);
        Disconnect();
        noAnswerCount = 0;
    }
    return can.IsConnected();
}

// Bounds the loops over the per-joint arrays, so a count outside 0..maxJoints can never index past
// them.
int HardwareProtocolZELCAN::JointCount() const { return std::clamp(nrOfRobotJoints.load(), 0, int{maxJoints}); }

// Joins the texts of all set bits, lowest bit first. Code 5 has bits 0 and 2 set and gives " -
// brown out or watch dog - motor not enabled" and "BOWDMNE". Bits beyond the table are ignored, so
// a code with only such bits reads as "no error". Both pointers must be valid.
void HardwareProtocolZELCAN::DecodeErrorCode(int code, std::string* longText, std::string* shortCode)
{
    longText->clear();
    shortCode->clear();
    for (int bit = 0; bit < static_cast<int>(sizeof(errorBits) / sizeof(errorBits[0])); ++bit) {
        if ((code & (1 << bit)) != 0) {
            *longText += errorBits[bit].longText;
            *shortCode += errorBits[bit].shortCode;
        }
    }
    if (longText->empty()) {
        *longText = "no error";
        *shortCode = "NoError";
    }
}

// Merges the codes of all joints with OR, so the text names each fault present but not the joint
// that has it; the per-module overloads tell that.
void HardwareProtocolZELCAN::GetError(std::string& status, std::string& shortCode)
{
    // Kept per thread, so the texts built every control period reuse their room.
    thread_local std::string longText;
    if (can.IsConnected()) {
        int code = 0;
        for (int i = 0; i < JointCount(); ++i)
            code |= joints[i].errorCode.load();
        DecodeErrorCode(code, &longText, &shortCode);
    } else {
        longText = "not connected";
        shortCode = "NotConnected";
    }
    status.assign("Status: ");
    status += longText;
    // The function runs every control period, so only a changed status is logged. The lock covers
    // both the comparison and the update of lastStatus, or two callers could log the same change
    // twice.
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (status != lastStatus) {
        LogSingleton::instance().add("CAN " + status);
        lastStatus = status;
    }
}

// The caller's array must have room for JointCount() entries; the same holds for GetErrorHexCode.
void HardwareProtocolZELCAN::GetError(std::string* perModule)
{
    for (int i = 0; i < JointCount(); ++i)
        perModule[i] = joints[i].stateText.get();
}

void HardwareProtocolZELCAN::GetErrorHexCode(int* perModule)
{
    for (int i = 0; i < JointCount(); ++i)
        perModule[i] = joints[i].errorCode.load();
}

// Waits on the injected clock rather than on the system directly, so the clock given to the
// constructor governs these pauses.
void HardwareProtocolZELCAN::Pause(std::chrono::microseconds duration) { clock_.SleepFor(duration); }

// Sends the same frame to each joint in turn with a pause after each one. A SetJoints call that
// starts meanwhile sees cyclicEnabled false and returns at once, without counting a missed answer.
void HardwareProtocolZELCAN::SendToEveryModule(const unsigned char* data, int length, std::chrono::microseconds pause)
{
    cyclicEnabled = false;
    for (int i = 0; i < JointCount(); ++i) {
        can.WriteMessage(joints[i].canId.load(), length, data);
        Pause(pause);
    }
    cyclicEnabled = true;
}

void HardwareProtocolZELCAN::ResetError()
{
    const unsigned char data[2] = {commandFrame, commandReset};
    SendToEveryModule(data, 2, std::chrono::microseconds(500));
}

// Disabling goes to all joints without condition. Enabling is selective, and the result is true
// even if joints were skipped; GetMotorEnabled tells what the modules themselves report.
bool HardwareProtocolZELCAN::EnableMotors(bool on)
{
    LogSingleton& log = LogSingleton::instance();
    log.add(on ? "Enabling motors" : "Disabling motors");
    const unsigned char data[2] = {commandFrame, on ? commandEnable : commandDisable};
    if (!on) {
        SendToEveryModule(data, 2, std::chrono::milliseconds(2));
        return true;
    }
    cyclicEnabled = false;
    for (int i = 0; i < JointCount(); ++i) {
        // An unreported position means the cyclic frames may carry one the controller computed
        // itself, and a motor must not be switched on towards such a target.
        if (!positionKnown_[i].load()) {
            log.addFormat("ProtocolZELCAN: joint %d has not reported its position yet: not enabled", i);
            continue;
        }
        can.WriteMessage(joints[i].canId.load(), 2, data);
        Pause(std::chrono::milliseconds(2));
    }
    cyclicEnabled = true;
    return true;
}

// True only if every joint is enabled. The zero count needs its own test, since the loop would
// otherwise report a robot without joints as enabled.
bool HardwareProtocolZELCAN::GetMotorEnabled()
{
    const int count = JointCount();
    if (count == 0)
        return false;
    for (int i = 0; i < count; ++i) {
        if (joints[i].motorEnabled.load() != 1)
            return false;
    }
    return true;
}

// Changes the module's own counting, not the set-point kept here; the reported position follows
// with the next reply free of faults. With a GearZero of 32000 that reply converts to (32000 -
// 32000) / scale = 0.
void HardwareProtocolZELCAN::SetToZeroPos(int joint)
{
    if (!can.IsConnected()) {
        std::printf("cannot set to zero pos before connecting.\n");
        return;
    }
    if (joint < 0 || joint >= JointCount())
        return;
    // The module takes 0x7D00 as its new position: the default gear zero.
    const unsigned char data[4] = {commandFrame, commandSetToZero, 0x7D, 0x00};
    cyclicEnabled = false;
    const int id = joints[joint].canId.load();
    can.WriteMessage(id, 4, data);
    Pause(std::chrono::milliseconds(1));
    can.WriteMessage(id, 4, data);
    cyclicEnabled = true;
    std::printf("Setting joint %d to zero pos\n", joint);
    std::fflush(stdout);
}

std::uint16_t HardwareProtocolZELCAN::RawPosition(float setPoint, float gearScale, float gearZero)
{
    const double raw = static_cast<double>(gearZero) + static_cast<double>(setPoint) * static_cast<double>(gearScale);
    if (!(raw > 0.0))
        return 0; // also NaN
    if (raw >= 65535.0)
        return 65535;
    return static_cast<std::uint16_t>(raw); // truncation, as the modules expect
}

void HardwareProtocolZELCAN::RawPositionRange(double* lo, double* hi) const
{
    *lo = 0.0;
    *hi = 65535.0;
}

// Chooses the raw position for the next frame of joint i; false means no frame is to be sent.
// Before a measurement it stays silent while listening, then repeats the last raw value known,
// even from an earlier connection, or else converts the set-point.
bool HardwareProtocolZELCAN::FramePosition(int i, std::uint16_t* raw)
{
    jointData& joint = joints[i];
    ModuleWatch& w = watch_[i];
    if (!w.measured) {
        // No position of the controller's own making before the module's own is known; the
        // module still needs a frame to answer at all.
        if (listenLeft_ > 0)
            return false;
        *raw = w.haveRaw ? w.lastRaw
                         : RawPosition(joint.setPoint.load(), joint.gearScale.load(), joint.gearZero.load());
        return true;
    }
    // The unrounded target is compared with the last reply. A raw 32100 becomes a position in
    // float and may convert back to 32099.99, which truncation would send as 32099; within half a
    // step the measured value is sent instead.
    const double exact = static_cast<double>(joint.gearZero.load()) +
                         static_cast<double>(joint.setPoint.load()) * static_cast<double>(joint.gearScale.load());
    // Held where it was measured: the module's own position, which truncating the converted value
    // would move by a step each cycle.
    if (w.haveRaw && std::fabs(exact - static_cast<double>(w.lastRaw)) < 0.5) {
        *raw = w.lastRaw;
        w.saturated = false;
        return true;
    }
    *raw = RawPosition(joint.setPoint.load(), joint.gearScale.load(), joint.gearZero.load());
    // Written as a negation so that NaN counts as out of range too. The flag limits the log to one
    // line for each time the set-point leaves the range.
    const bool saturated = !(exact >= 0.0 && exact <= 65535.0);
    if (saturated && !w.saturated)
        LogSingleton::instance().addFormat(
            "ProtocolZELCAN: set-point %.3f of joint %d is beyond the module's range, held at %d",
            static_cast<double>(joint.setPoint.load()), i, static_cast<int>(*raw));
    w.saturated = saturated;
    return true;
}

// One control cycle: send a frame to each module, pausing after each, then read the replies.
// Nothing happens while disconnected or while command frames are going out.
void HardwareProtocolZELCAN::SetJoints(const DataTypes::RobotState& state)
{
    if (!can.IsConnected() || !cyclicEnabled)
        return;
    const int count = JointCount();
    // The exchange clears the flag as it reads it, so the reset runs once per connection. Starting
    // staleCycles at its limit with renewed false makes each module count as silent until its
    // first new reply.
    if (rejoined_.exchange(false)) {
        // Replies from before the connection are no measurements of now.
        for (int i = 0; i < count; ++i) {
            ModuleWatch& w = watch_[i];
            w.measured = false;
            w.staleCycles = staleCycles;
            w.renewed = false;
            w.lastCount = connectCounts_[i].load();
        }
        listenLeft_ = listenCycles;
    }
    const double gap = gapMs.load();
    framePacer_.StartUnlessStarted();
    for (int i = 0; i < count; ++i) {
        jointData& joint = joints[i];
        const float target = state.jointSetpoints[i];
        // A set-point that is not a number keeps the module where it was last sent.
        if (std::isfinite(target))
            joint.setPoint = target;
        // A skipped joint gets neither a frame nor a pause, but its reply is still read below,
        // which is how a listening cycle can learn its position.
        std::uint16_t p = 0;
        if (!FramePosition(i, &p))
            continue;
        // Velocity is centred on 128 at four units per step: 0 gives 128, 100 gives 153, and
        // values from 508 upwards are held at 255.
        const float velocityByte = std::clamp(joint.velocityCommand.load() * 0.25f + 128.0f, 0.0f, 255.0f);
        const int counter = frameCounter.load();
        // Position goes high byte first: 32285 is sent as 0x7E, 0x1D. The last byte holds the
        // outputs set by SetIO.
        const unsigned char data[6] = {positionFrame,
                                       static_cast<unsigned char>(velocityByte),
                                       static_cast<unsigned char>(p >> 8),
                                       static_cast<unsigned char>(p & 0xFF),
                                       static_cast<unsigned char>(counter),
                                       static_cast<unsigned char>(moduleOutputs[i].load() & 0xFF)};
        can.WriteMessage(joint.canId.load(), 6, data);
        // The counter advances per frame, not per cycle, and runs 0..99 across all modules: with
        // three joints, the first gets 0, 3, 6 and so on.
        frameCounter = (counter + 1) % 100;
        framePacer_.PauseMs(gap);
    }
    framePacer_.Finish();
    // Counted once per cycle after all joints are handled, so they all share the same listening
    // time.
    if (listenLeft_ > 0)
        --listenLeft_;
    bool anyAnswer = false;
    // ReadReply stands on the left of the OR on purpose: the other way round, the first answer
    // would stop the remaining joints from being read.
    for (int i = 0; i < count; ++i)
        anyAnswer = ReadReply(i) || anyAnswer;
    // A robot without joints can never answer, so it is not counted as silent and
    // GetConnectionStatus does not disconnect it.
    if (count > 0)
        noAnswerCount = anyAnswer ? 0 : noAnswerCount.load() + 1;
}

// Turns the latest reply of joint i into its reported state. Returns true only for a reply that is
// new since the last call, which is what resets the silence count in SetJoints.
bool HardwareProtocolZELCAN::ReadReply(int i)
{
    jointData& joint = joints[i];
    ModuleWatch& w = watch_[i];
    const CANFrameRecord reply = can.GetLastRecord(joint.canId.load() + 1);
    // The table keeps the last record, so only a changed count shows that a new reply came in.
    const bool fresh = reply.length > 0 && reply.count != w.lastCount;
    const Clock::MonotonicTime now = clock_.MonotonicNow();
    if (fresh) {
        w.lastCount = reply.count;
        w.staleCycles = 0;
        w.renewed = true;
        w.renewedAt = now;
    } else if (w.staleCycles < staleCycles) {
        ++w.staleCycles;
    }
    // Both limits must be passed: cycles alone would condemn a module when cycles run quickly,
    // time alone after one long cycle. Until then the previous reply stays valid and is decoded
    // again, though the function returns false.
    const bool silent = w.staleCycles >= staleCycles && (!w.renewed || now - w.renewedAt >= staleAfter);
    if (reply.length == 0 || silent) {
        // Never heard, or silent for three cycles and the time: what the table holds is no measurement.
        joint.errorCode = ErrCan;
        joint.stateText = "_CAN";
        joint.motorEnabled = 0;
        return false;
    }
    const unsigned char* data = reply.data;
    // Reply layout as used here: error code, velocity with 127 as standstill, position high and
    // low byte, current, and digital inputs in byte 7.
    const int code = data[0];
    joint.errorCode = code;
    // Kept per thread: decoded every period, they reuse their room.
    thread_local std::string longText;
    thread_local std::string shortCode;
    DecodeErrorCode(code, &longText, &shortCode);
    joint.stateText = shortCode;
    joint.velocity = static_cast<float>(data[1]) - 127.0f;
    joint.current = joint.currentZero.load() + joint.currentScale.load() * static_cast<float>(data[4]);
    joint.digitalInputs = data[7];
    joint.motorEnabled = code == 0 ? 1 : 0;
    // A module reporting a fault (an encoder error above all) may report a false position: the
    // last one measured stands. A disabled module measures as well as an enabled one.
    if ((code & ~ErrMotorNotEnabled) == 0) {
        // High byte times 256 plus low byte: 0x7D and 0xBE give 32190, which with zero 32000 and
        // scale 190 is position 1. The raw value is kept as well, so FramePosition can send it
        // back unchanged.
        const std::uint16_t raw = static_cast<std::uint16_t>(data[2] * 256 + data[3]);
        joint.position = (static_cast<float>(raw) - joint.gearZero.load()) / joint.gearScale.load();
        w.measured = true;
        w.haveRaw = true;
        w.lastRaw = raw;
        positionKnown_[i] = true;
    }
    return fresh;
}

// Gives the last position measured without a fault, which stays in place while a module is silent
// or faulty; before the first one it is the 0 from Init.
void HardwareProtocolZELCAN::GetJoints(DataTypes::RobotState* state)
{
    for (int i = 0; i < JointCount(); ++i)
        state->jointPositions[i] = joints[i].position.load();
}

// Only changes the stored bits; the module gets them with its next cyclic frame. Channel 2 stands
// for value 4, and the other three channels keep their state.
void HardwareProtocolZELCAN::SetIO(int module, int channel, bool on)
{
    if (!can.IsConnected() || module < 0 || module >= maxJoints || channel < 0 || channel > 3)
        return;
    if (on)
        moduleOutputs[module] |= (1 << channel);
    else
        moduleOutputs[module] &= ~(1 << channel);
}

// Reports zero for all three IDs; setting them and InitDIOModules have no effect in this protocol.
void HardwareProtocolZELCAN::GetDIOModuleIDs(unsigned char& id1, unsigned char& id2, unsigned char& id3)
{
    id1 = 0;
    id2 = 0;
    id3 = 0;
}

void HardwareProtocolZELCAN::SetDIOModuleIDs(unsigned char, unsigned char, unsigned char) {}
