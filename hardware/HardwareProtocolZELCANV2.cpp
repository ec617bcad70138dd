/*
 * Keeps the module records of a second-generation joint bus and sends the modules their command
 * sequences. Init fills default records, reads the robot file over them and then hooks the receive
 * callback. Registrations of tools, external joints and DIO modules insert into their own group
 * and move later records up, so a record index holds only until the next registration. Commands
 * address modules by that index. Sequences such as ResetError clear the shared cyclicEnabled, send
 * frames with pauses between them and set it again. Failures in the robot file are raised at
 * ProcessHealth, not returned to the caller of Init.
 */
#include "hardware/HardwareProtocolZELCANV2.h"

#include "foundation/ExternalAxis.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/XmlBoolean.h"
#include "foundation/XmlAttributes.h"

#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace {

// Used until the robot file gives its own identifiers. Steps of 16 keep the replies apart: module
// 16 answers on 17 and sends temperatures on 19, well below the next module at 32.
constexpr int defaultCanIds[6] = {16, 32, 48, 64, 80, 96};

// Takes the message first and the reason second, the reverse of RaiseSeriousFailure. It returns to
// its caller, which has to leave its own function afterwards.
void seriousFailure(const std::string& message, const std::string& reason)
{
    ProcessHealth::instance().RaiseSeriousFailure(reason, message);
}

} // namespace

// Runs on the socket's read thread, beside the control cycle, and so touches only atomic fields of
// the records. A match needs both the first byte 0x14 and the command identifier of a known
// record; replies on canId + 1 are not compared.
void HardwareProtocolZELCANV2::ReceiveCallback(void* context, int id, int length, const char* data, long, timespec)
{
    auto* self = static_cast<HardwareProtocolZELCANV2*>(context);
    if (self == nullptr || data == nullptr || length < 1 || static_cast<unsigned char>(data[0]) != 0x14)
        return;
    // Outside normal operation the frame is ignored, so a repeating foreign master cannot raise
    // the same failure over and over once the mode has changed.
    if (ProcessHealth::instance().get_opMode() != opModeNormal)
        return;
    // The socket never hands the controller its own frames: a position command here is another master's.
    const int n = self->moduleCount();
    for (int i = 0; i < n; ++i) {
        if (self->joints[i].canId.load() == id) {
            ProcessHealth::instance().RaiseSeriousFailure("79 alien CAN msg",
                                                          "ERROR - alien position command detected - ABORT!");
            return;
        }
    }
}

HardwareProtocolZELCANV2::HardwareProtocolZELCANV2(RobotKinematic* kinematic, Clock& clock)
    : HardwareProtocol(kinematic, clock)
{
    // A starting value only: ReadConfigFile replaces it with NrOfJoints.
    nrOfRobotJoints = 6;
    emergencyStopState = 3;
    allReferenced = true;
    referencingMandatory = true;
    shutdownStage = 0;
}

HardwareProtocolZELCANV2::~HardwareProtocolZELCANV2()
{
    can.SetFirstCallback(nullptr);
    // Joins the read thread, so no callback still runs into this object.
    if (can.IsConnected())
        can.Disconnect();
}

// Whole seconds, the fraction dropped, so it suits long intervals only. The monotonic clock keeps
// such intervals right when the wall clock is set.
long long HardwareProtocolZELCANV2::monotonicSeconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.MonotonicNow().time_since_epoch()).count();
}

int HardwareProtocolZELCANV2::moduleCount() const
{
    // The group counts are added up without a limit, so loops over the records take their end from
    // here to stay inside the arrays.
    return std::min(nrOfModules.load(), static_cast<int>(maxModules));
}

// Has to run after a group count changes: moduleCount, insertRecords and removeRecords work from
// this sum. With 6 robot joints, 1 tool module and 2 DIO modules it gives 9.
void HardwareProtocolZELCANV2::updateModuleCount()
{
    nrOfModules = nrOfRobotJoints + nrOfToolJoints + nrOfExternalJoints + nrOfPlatformJoints + nrOfDIOModules;
}

void HardwareProtocolZELCANV2::resetRecord(int i)
{
    // What a record holds before a module is registered in it: no module answers yet.
    static const jointData* const fresh = [] {
        // Built once, on the first call, and kept for the life of the process. Fields not set here
        // pass on their jointData defaults, so a reused record keeps nothing of the module it held
        // before.
        auto* record = new jointData;
        record->gearScale = 190.0f;
        record->errorCode = ErrBusDead;
        return record;
    }();
    copyRecord(joints[i], *fresh);
    moduleOutputs_[i] = 0;
    lastMotorValue_[i] = 0.0f;
}

// The output bits and the last motor value lie in arrays beside the records. They have to move
// along, or a shifted module would take over those of another one.
void HardwareProtocolZELCANV2::copyRecord(int to, int from)
{
    copyRecord(joints[to], joints[from]);
    moduleOutputs_[to] = moduleOutputs_[from].load();
    lastMotorValue_[to] = lastMotorValue_[from];
}

// Copies field by field through atomic loads and stores, so a reader on another thread can see a
// record half old and half new. A field added to jointData and used by this protocol must be added
// here too, or it is lost whenever a registration shifts the records.
void HardwareProtocolZELCANV2::copyRecord(jointData& t, const jointData& f)
{
    t.moduleType = f.moduleType.load();
    t.jointMode = f.jointMode.load();
    t.setPoint = f.setPoint.load();
    t.velocityCommand = f.velocityCommand.load();
    t.position = f.position.load();
    t.velocity = f.velocity.load();
    t.current = f.current.load();
    t.currentScale = f.currentScale.load();
    t.currentZero = f.currentZero.load();
    t.gearScale = f.gearScale.load();
    t.gearZero = f.gearZero.load();
    t.canId = f.canId.load();
    t.errorCode = f.errorCode.load();
    t.stateText = f.stateText.get();
    t.motorEnabled = f.motorEnabled.load();
    t.digitalInputs = f.digitalInputs.load();
    t.temperature = f.temperature.load();
    t.referenced = f.referenced.load();
    t.referencing = f.referencing.load();
    t.gearPlay = f.gearPlay.load();
    t.gearPlayInc = f.gearPlayInc.load();
    t.gearPlayOffset = f.gearPlayOffset.load();
    t.gearPlayTurnPoint = f.gearPlayTurnPoint.load();
    t.gearPlayRising = f.gearPlayRising.load();
    t.tempScale = f.tempScale.load();
    t.tempZero = f.tempZero.load();
    t.velocityMax = f.velocityMax.load();
    t.lowSupplyLogTime = f.lowSupplyLogTime.load();
}

// Makes the room but leaves the counts alone: the caller raises its group count and then calls
// updateModuleCount. On false nothing has moved.
bool HardwareProtocolZELCANV2::insertRecords(int at, int count)
{
    const int used = nrOfModules.load();
    if (count <= 0)
        return true;
    if (used + count > maxModules) {
        LogSingleton::instance().addError("ProtocolZELCANV2: no room for another module, 16 records in use!");
        return false;
    }
    // Runs from the top down, so that no record is overwritten before it has been copied. With 8
    // in use, at 6 and count 1, record 7 goes to 8, then 6 to 7, and 6 is reset.
    for (int i = used - 1; i >= at; --i)
        copyRecord(i + count, i);
    for (int i = at; i < at + count; ++i)
        resetRecord(i);
    return true;
}

// Closes the gap from the bottom up, the reverse of insertRecords. With 8 in use, at 6 and count
// 1, record 7 goes to 6. The old record 7 keeps its contents and drops out of use only when the
// caller lowers the count.
void HardwareProtocolZELCANV2::removeRecords(int at, int count)
{
    const int used = nrOfModules.load();
    for (int i = at; i + count < used; ++i)
        copyRecord(i, i + count);
}

int HardwareProtocolZELCANV2::jointVectorEntry(int record) const
{
    // Robot joints keep their index.
    const int r = nrOfRobotJoints.load();
    if (record < r)
        return record < maxRobotJoints ? record : -1;
    // External joints start at slot 6 whatever the number of robot joints. With 6 robot joints and
    // 1 tool module the first external joint is record 7 but slot 6. Tool, platform and DIO
    // records have no slot and give -1.
    const int k = record - ExternalStart();
    if (k >= 0 && k < nrOfExternalJoints.load() && k < maxExternalJoints)
        return 6 + k;
    return -1;
}

void HardwareProtocolZELCANV2::Init(const std::string& name, const std::string& type, const std::string& iniPath)
{
    robotName = name;
    robotType = type;
    cyclicEnabled = false;
    statusOk = false;
    gapMs = 3.0f;
    frameCounter = 0;
    supplyVoltageMin = 0;
    for (auto& outputs : moduleOutputs_)
        outputs = 0;
    for (int i = 0; i < 9; ++i) {
        resetRecord(i);
        if (i < 6)
            joints[i].canId = static_cast<std::uint8_t>(defaultCanIds[i]);
    }
    // The defaults must be in place before this call, as the file is read over them. Init goes on
    // after a failed read; the failure shows only at ProcessHealth.
    ReadConfigFile(iniPath);
    updateModuleCount();
    // Hooked last, so that incoming frames are compared with the identifiers from the file and not
    // with the defaults.
    can.SetFirstCallback(&HardwareProtocolZELCANV2::ReceiveCallback, this);
}

namespace {

// The joint count of the Joints line, checked against the records and the cycle's time; -1 after a
// serious failure.
int ReadJointCount(const tinyxml2::XMLElement* bus, float gap)
{
    const tinyxml2::XMLElement* jointsElement = bus->FirstChildElement("Joints");
    if (jointsElement == nullptr) {
        seriousFailure("ProtocolZELCANV2: line Joints not found in project file!", "66 Protocol Ini file not complete");
        return -1;
    }
    int count = -1;
    DataTypes::ReadXmlNumber(jointsElement, "NrOfJoints", &count);
    // A count above the limit is turned into -1 and so ends in the same failure as a missing
    // attribute; the extra log line tells the two apart. Zero joints are accepted.
    if (count > HardwareProtocol::maxModules) {
        LogSingleton::instance().addFormat("ProtocolZELCANV2: NrOfJoints %d refused, at most %d modules", count,
                                           HardwareProtocol::maxModules);
        count = -1;
    }
    if (count < 0) {
        seriousFailure("ProtocolZELCANV2: attribute NrOfJoints not found in line Joints of project file!",
                       "67 Protocol Ini file not complete");
        return -1;
    }
    // The pauses of one cycle must leave time for its other work (the other modules' frames add theirs).
    int cycleMs = 0;
    // A gap of 3 ms and 6 joints take 18 ms: a CycleTimeMS of 20 passes, one of 18 is refused
    // because equality leaves no time at all. Without a positive CycleTimeMS the check is skipped.
    if (DataTypes::ReadXmlNumber(bus, "CycleTimeMS", &cycleMs) == DataTypes::XmlRead::Read && cycleMs > 0 &&
        static_cast<double>(gap) * count >= cycleMs) {
        seriousFailure("ProtocolZELCANV2: attribute GapMS in line BusConfiguration of project file leaves no time in "
                       "CycleTimeMS!",
                       "65 Protocol Ini file not complete");
        return -1;
    }
    return count;
}

// The joint's CAN ID and gear, which it cannot do without; false after a serious failure.
bool ReadJointGear(const tinyxml2::XMLElement* e, int i, jointData& j)
{
    int id = -1;
    DataTypes::ReadXmlNumber(e, "ID", &id);
    // Checked before the cast to 8 bits, which would otherwise wrap a large identifier onto
    // another module's: 272 would become 16.
    if (id > HardwareProtocolZELCANV2::maxCanId) {
        LogSingleton::instance().addFormat("ProtocolZELCANV2: joint %d: CAN ID %d refused, at most %d", i, id,
                                           HardwareProtocolZELCANV2::maxCanId);
        id = -1;
    }
    if (id < 0) {
        seriousFailure("ProtocolZELCAN: joint ID not found!", "69 Protocol Ini file not complete");
        return false;
    }
    // Stored at once, as are the gear values below, so a later failure leaves the record partly
    // filled.
    j.canId = static_cast<std::uint8_t>(id);
    float value = 0.0f;
    if (DataTypes::ReadXmlNumber(e, "GearScale", &value) != DataTypes::XmlRead::Read) {
        seriousFailure("ProtocolZELCAN: joint GearScale not found!", "70 Protocol Ini file not complete");
        return false;
    }
    j.gearScale = value;
    if (DataTypes::ReadXmlNumber(e, "GearZero", &value) != DataTypes::XmlRead::Read) {
        seriousFailure("ProtocolZELCAN: joint GearZero not found!", "71 Protocol Ini file not complete");
        return false;
    }
    j.gearZero = value;
    return true;
}

// The joint's gear play, temperature and current scales: missing ones are logged or defaulted.
void ReadJointScales(const tinyxml2::XMLElement* e, jointData& j)
{
    LogSingleton& log = LogSingleton::instance();
    float value = j.gearPlay;
    if (DataTypes::ReadXmlNumber(e, "GearPlay", &value) != DataTypes::XmlRead::Read)
        log.addError("ProtocolZELCAN: joint GearPlay not found!");
    j.gearPlay = value;
    value = j.gearPlayInc;
    if (DataTypes::ReadXmlNumber(e, "GearPlayInc", &value) != DataTypes::XmlRead::Read)
        log.addError("ProtocolZELCAN: joint GearPlayInc not found!");
    j.gearPlayInc = value;
    // Unlike the other scales, a missing temperature scale is not logged. The fallback pair is the
    // one InitExternalJoint gives its axes.
    value = 0.3125f;
    DataTypes::ReadXmlNumber(e, "TempScale", &value);
    j.tempScale = value;
    value = -25.6f;
    DataTypes::ReadXmlNumber(e, "TempZero", &value);
    j.tempZero = value;
    value = 0.0f;
    // Set back to zero on failure, so that nothing an unsuccessful read may have left in value
    // reaches the record. The joint is still accepted, with an error in the log.
    if (DataTypes::ReadXmlNumber(e, "CurrentScale", &value) != DataTypes::XmlRead::Read) {
        value = 0.0f;
        log.addError("ProtocolZELCANV2: joint CurrentScale not found!");
    }
    j.currentScale = value;
    value = 0.0f;
    if (DataTypes::ReadXmlNumber(e, "CurrentZero", &value) != DataTypes::XmlRead::Read) {
        value = 0.0f;
        log.addError("ProtocolZELCANV2: joint CurrentZero not found!");
    }
    j.currentZero = value;
}

// The line Joint<i> into its record, logged; false after a serious failure.
bool ReadJoint(const tinyxml2::XMLElement* bus, int i, jointData& j)
{
    // The names count from zero: a robot with 6 joints needs Joint0 to Joint5.
    const std::string name = "Joint" + std::to_string(i);
    const tinyxml2::XMLElement* e = bus->FirstChildElement(name.c_str());
    if (e == nullptr) {
        seriousFailure("ProtocolZELCANV2: joint definition not found!", "68 Protocol Ini file not complete");
        return false;
    }
    if (!ReadJointGear(e, i, j)) {
        return false;
    }
    ReadJointScales(e, j);
    LogSingleton::instance().addFormat(
        "   Joint %d: CAN ID %d - GearScale %.3lf - GearZero %.3lf - GearPlay %.3lf - GearPlayInc %.3lf"
        " - TempScale %.3lf - TempZero %.3lf",
        i, static_cast<int>(j.canId.load()), static_cast<double>(j.gearScale.load()),
        static_cast<double>(j.gearZero.load()), static_cast<double>(j.gearPlay.load()),
        static_cast<double>(j.gearPlayInc.load()), static_cast<double>(j.tempScale.load()),
        static_cast<double>(j.tempZero.load()));
    return true;
}

} // namespace

void HardwareProtocolZELCANV2::ReadConfigFile(const std::string& path)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Reading robot config file...");

    // Tested apart from the parsing, so that a missing file gives reason 61 and a malformed one
    // reason 62.
    if (!std::ifstream(path).good()) {
        seriousFailure("File " + path + " not available! Aborting read()", "61 Protocol Ini file not found");
        return;
    }
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        seriousFailure("ProtocolZELCANV2: could not read ini correctly: " + path, "62 Protocol Ini file not valid");
        return;
    }
    tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        seriousFailure("ProtocolZELCANV2: line Robot not found in project file!", "63 Protocol Ini file not complete");
        return;
    }
    tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        seriousFailure("ProtocolZELCANV2: line BusConfiguration not found in project file!",
                       "64 Protocol Ini file not complete");
        return;
    }
    float gap = -1.0f;
    // Read before the joints because ReadJointCount needs the gap for its cycle time check. A gap
    // of zero is allowed, a negative one is treated as missing.
    if (DataTypes::ReadXmlNumber(bus, "GapMS", &gap) != DataTypes::XmlRead::Read || gap < 0.0f) {
        seriousFailure("ProtocolZELCANV2: attribute GapMS not found in line BusConfiguration of project file!",
                       "65 Protocol Ini file not complete");
        return;
    }
    gapMs = gap;
    log.addFormat("ProtocolZELCANV2: GapMS: %.1f", static_cast<double>(gap));

    const int count = ReadJointCount(bus, gap);
    if (count < 0) {
        return;
    }
    // Set before the joint lines are read, so after a failure at Joint3 the full count stands
    // although the later lines were not read.
    nrOfRobotJoints = count;
    log.addFormat("Protocol ZELCANV2: %d joints:", count);
    for (int i = 0; i < count; ++i) {
        if (!ReadJoint(bus, i, joints[i])) {
            return;
        }
    }

    // The line is required even for a robot without mandatory referencing; its absence is a
    // serious failure, raised when the joints are already stored.
    tinyxml2::XMLElement* referencing = robot->FirstChildElement("Referencing");
    if (referencing == nullptr) {
        seriousFailure("ProtocolZELCAN: line Referencing not found in project file!", "72 Protocol Ini file not complete");
        return;
    }
    referencingMandatory = DataTypes::XmlBoolAttribute(referencing, "Mandatory", true);
    log.add(referencingMandatory ? "Protocol ZELCANV2: Referencing mandatory: true"
                                 : "Protocol ZELCANV2: Referencing mandatory: false");
}

// Can be called again to change the gripper: the group grows or shrinks at its end, and the
// records behind it move. A count of 0 removes the gripper and needs no valid identifier. A
// refused identifier leaves the present gripper as it was.
void HardwareProtocolZELCANV2::InitTool(int count, int canId, float gearScale, float gearZero)
{
    LogSingleton& log = LogSingleton::instance();
    const int wanted = count;
    count = std::clamp(count, 0, static_cast<int>(maxToolJoints));
    if (count != wanted)
        log.addFormat("ProtocolZELCANV2: %d gripper joints refused, using %d", wanted, count);
    if (count > 0 && (canId < 0 || canId > maxCanId)) {
        log.addFormat("ProtocolZELCANV2: gripper CAN ID %d refused", canId);
        return;
    }
    const int old = nrOfToolJoints.load();
    const int start = ToolStart();
    if (count > old) {
        if (!insertRecords(start + old, count - old))
            return;
    } else if (count < old) {
        // Going from 2 tool modules to 1 behind 6 robot joints drops record 7 and moves the
        // external, platform and DIO records down by one.
        removeRecords(start + count, old - count);
    }
    nrOfToolJoints = count;
    updateModuleCount();
    if (count > 0) {
        jointData& j = joints[start];
        j.canId = static_cast<std::uint8_t>(canId);
        j.gearScale = gearScale;
        j.gearZero = gearZero;
        // The record may have belonged to an earlier gripper, so its position and error start
        // afresh.
        j.position = 0.0f;
        j.errorCode = ErrBusDead;
        log.addFormat("   Gripper Joint: CAN ID %d - GearScale %.3lf - GearZero %.3lf", canId,
                      static_cast<double>(gearScale), static_cast<double>(gearZero));
    }
}

void HardwareProtocolZELCANV2::InitDIOModules(int canId)
{
    LogSingleton& log = LogSingleton::instance();
    const int d = nrOfDIOModules.load();
    if (d >= maxDIOModules) {
        log.addError("ERROR: Cannot add more than 3 DIO modules!");
        return;
    }
    if (canId < 0 || canId > maxCanId) {
        log.addFormat("ProtocolZELCANV2: DIO module CAN ID %d refused", canId);
        return;
    }
    // DIO modules are the last group, so this is the end of the used records and nothing has to
    // move.
    const int at = DIOStart() + d;
    if (!insertRecords(at, 1))
        return;
    dioModuleIds_[d] = canId;
    joints[at].moduleType = jointData::moduleDIO;
    joints[at].canId = static_cast<std::uint8_t>(canId);
    // The counts go up only after the record has its type and identifier, so loops over the
    // records do not meet it unfinished.
    nrOfDIOModules = d + 1;
    updateModuleCount();
    log.addFormat("DIO module added on CAN ID %d.", canId);
}

void HardwareProtocolZELCANV2::InitExternalJoint(const ExternalAxis& axis)
{
    LogSingleton& log = LogSingleton::instance();
    const int e = nrOfExternalJoints.load();
    if (e >= maxExternalJoints) {
        log.addError("Cannot add more then 3 External Joints!");
        return;
    }
    // Everything is checked before a record is inserted, so a refused axis leaves the order of the
    // records untouched. An infinite or NaN gear scale or velocity is refused as well.
    if (axis.ID < 0 || axis.ID > maxCanId || !std::isfinite(axis.GearScale) || !std::isfinite(axis.VelMax)) {
        log.addFormat("ProtocolZELCANV2: external joint CAN ID %d or its gear scale or velocity refused", axis.ID);
        return;
    }
    // Platform and DIO records move up by one here, and their indices change with them.
    const int at = ExternalStart() + e;
    if (!insertRecords(at, 1))
        return;
    nrOfExternalJoints = e + 1;
    updateModuleCount();
    jointData& j = joints[at];
    j.canId = static_cast<std::uint8_t>(axis.ID);
    if (axis.MotionMode == ExternalAxis::Velocity)
        j.jointMode = Hardware::Velocity;
    else if (axis.MotionMode == ExternalAxis::Torque)
        j.jointMode = Hardware::Torque;
    else
        j.jointMode = Hardware::Position;
    j.errorCode = ErrBusDead;
    j.gearZero = 0.0f;
    j.gearScale = static_cast<float>(axis.GearScale);
    j.position = 0.0f;
    j.tempScale = 0.3125f;
    j.tempZero = -25.6f;
    j.currentScale = 1.0f;
    j.currentZero = 0.0f;
    j.velocityMax = static_cast<float>(axis.VelMax);
    log.addFormat("   External Joint %d: CAN ID %d - GearScale %.3lf - TempScale %.3lf - TempZero %.3lf", e + 1, axis.ID,
                  axis.GearScale, static_cast<double>(j.tempScale.load()), static_cast<double>(j.tempZero.load()));
}

// Changes the record only and sends no frame. The index is a record index, and the bound leaves
// out the DIO modules, which stand last.
void HardwareProtocolZELCANV2::SetJointMode(int joint, Hardware::JointMode mode)
{
    if (joint < 0 || joint >= jointModuleCount())
        return;
    LogSingleton& log = LogSingleton::instance();
    if (joints[joint].jointMode.load() == mode) {
        log.addFormat("Not setting mode of joint %d to %d, already set", joint, static_cast<int>(mode));
        return;
    }
    log.addFormat("Setting mode of joint %d to %d", joint, static_cast<int>(mode));
    joints[joint].jointMode = mode;
}

void HardwareProtocolZELCANV2::GetDIOModuleIDs(unsigned char& id1, unsigned char& id2, unsigned char& id3)
{
    id1 = static_cast<unsigned char>(dioModuleIds_[0].load());
    id2 = static_cast<unsigned char>(dioModuleIds_[1].load());
    id3 = static_cast<unsigned char>(dioModuleIds_[2].load());
}

// Changes only the stored identifiers, not the canId of the records, so frames keep going to the
// present modules. GetDIOModuleIDs returns the new values at once.
void HardwareProtocolZELCANV2::SetDIOModuleIDs(unsigned char id1, unsigned char id2, unsigned char id3)
{
    LogSingleton::instance().addFormat("Setting DIO module IDs: %d %d %d (will be applied after restart)", id1, id2, id3);
    dioModuleIds_[0] = id1;
    dioModuleIds_[1] = id2;
    dioModuleIds_[2] = id3;
}

// ---- command sequences ----

void HardwareProtocolZELCANV2::pause(double ms)
{
    // Counted in whole microseconds, so that pauses below a millisecond survive: 0.5 becomes 500.
    // Anything finer is cut off.
    clock_.SleepFor(std::chrono::microseconds(static_cast<long long>(ms * 1000.0)));
}

// Checks neither the index nor the length: the caller gives a valid record and at most 8 bytes,
// the size of the buffer. The frame is as long as the list, so two bytes go out as a frame of
// length 2.
void HardwareProtocolZELCANV2::sendCommand(int record, std::initializer_list<unsigned char> bytes)
{
    unsigned char data[8] = {};
    std::copy(bytes.begin(), bytes.end(), data);
    can.WriteMessage(joints[record].canId.load(), static_cast<int>(bytes.size()), data);
}

// Also ends a referencing run in the records' view. It blocks for 2 ms per module, 12 ms for six.
// cyclicEnabled ends up set whatever it was before, which holds for the other sequences that clear
// it too.
void HardwareProtocolZELCANV2::ResetError()
{
    cyclicEnabled = false;
    const int n = moduleCount();
    for (int i = 0; i < n; ++i) {
        joints[i].referencing = false;
        sendCommand(i, {0x01, 0x06});
        pause(2.0);
    }
    cyclicEnabled = true;
}

// The result is true in all cases: it says that the commands were handed to the bus, not that the
// motors are on. DIO modules are addressed as well.
bool HardwareProtocolZELCANV2::EnableMotors(bool on)
{
    cyclicEnabled = false;
    const int n = moduleCount();
    for (int i = 0; i < n; ++i) {
        if (on)
            sendCommand(i, {0x01, 0x09});
        else
            sendCommand(i, {0x01, 0x0A});
        pause(2.0);
    }
    cyclicEnabled = true;
    return true;
}

void HardwareProtocolZELCANV2::ReferenceSingleJoint(int joint)
{
    // The index may come from a client: one outside the records does nothing.
    if (joint < 0 || joint >= moduleCount())
        return;
    // Marked before the command goes out, so the flag is already set when the module starts to
    // answer.
    joints[joint].referencing = true;
    cyclicEnabled = false;
    for (int k = 0; k < 2; ++k) {
        sendCommand(joint, {0x01, 0x0B});
        pause(2.0);
    }
    cyclicEnabled = true;
}

void HardwareProtocolZELCANV2::SetToZeroPos(int joint)
{
    std::printf("ZELCANV2: SetToZeroPos joint %d started...\n", joint);
    if (!can.IsConnected()) {
        std::printf("cannot set to zero pos before connecting.\n");
        std::fflush(stdout);
        return;
    }
    // Robot, tool and external records stand first and in one piece, so their sum is the end of
    // the permitted range: 6, 1 and 2 allow records 0 to 8. Platform modules go through
    // SetPlatformJointsToZeroPos instead.
    const int limit = nrOfRobotJoints + nrOfExternalJoints + nrOfToolJoints;
    if (joint >= 0 && joint < limit && joint < maxModules) {
        cyclicEnabled = false;
        sendCommand(joint, {0x01, 0x08, 0x7D, 0x00});
        pause(0.5);
        sendCommand(joint, {0x01, 0x08, 0x7D, 0x00});
        pause(1.0);
        cyclicEnabled = true;
        std::printf("Setting joint %d to zero pos\n", joint);
    }
    std::fflush(stdout);
}

void HardwareProtocolZELCANV2::SetPlatformJointsToZeroPos()
{
    const int p = nrOfPlatformJoints.load();
    if (!can.IsConnected() || p < 1)
        return;
    cyclicEnabled = false;
    const int start = PlatformStart();
    // Blocks for 1.5 ms per platform module.
    for (int j = 0; j < p && start + j < maxModules; ++j) {
        sendCommand(start + j, {0x01, 0x08, 0x7D, 0x00});
        pause(0.5);
        sendCommand(start + j, {0x01, 0x08, 0x7D, 0x00});
        pause(1.0);
    }
    cyclicEnabled = true;
    std::printf("Setting platform joints to zero pos\n");
    std::fflush(stdout);
}

void HardwareProtocolZELCANV2::AlignMotors()
{
    LogSingleton& log = LogSingleton::instance();
    log.add("ZELCAN2: Starting to align torque motors");
    cyclicEnabled = false;
    // Covers at most the first six robot joints. Each takes about 2 seconds, so six block the
    // caller for some 12 seconds, with cyclicEnabled cleared all that time.
    const int n = std::min(nrOfRobotJoints.load(), 6);
    for (int i = 0; i < n; ++i) {
        log.add("ZELCAN2: Aligning motor ", i);
        sendCommand(i, {0x01, 0x0C, 0x3C, 0x96, 0x64, 0x32});
        pause(10.0);
        sendCommand(i, {0x01, 0x0C, 0x3C, 0x96, 0x64, 0x32});
        pause(2000.0);
    }
    cyclicEnabled = true;
}

void HardwareProtocolZELCANV2::RestartMotorController(int module)
{
    LogSingleton& log = LogSingleton::instance();
    if (!can.IsConnected()) {
        log.addError("Can not restart motor controller before connecting.");
        return;
    }
    // The bound leaves out DIO modules.
    if (module < 0 || module >= jointModuleCount())
        return;
    sendCommand(module, {0x01, 0xCF});
    pause(10.0);
    sendCommand(module, {0x01, 0xCF});
    log.addFormat("Sent restart request to motor controller %d", module);
}

void HardwareProtocolZELCANV2::RestartModules()
{
    // The errors are reset on all modules before the first restart request goes out. Each request
    // then takes a further 10 ms.
    ResetError();
    const int n = moduleCount();
    for (int i = 0; i < n; ++i) {
        if (joints[i].moduleType.load() == jointData::moduleJoint)
            RestartMotorController(i);
    }
}
