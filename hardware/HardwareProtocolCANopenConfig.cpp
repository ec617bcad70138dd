// The CANopen protocol's configuration: its part of the robot configuration file, and the drive parameters written at every connection.
#include "hardware/HardwareProtocolCANopen.h"

#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/XmlBoolean.h"
#include "hardware/CANopenBytes.h"
#include "foundation/XmlAttributes.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace Hardware {

namespace {

// Raises the failure with the short reason first and the detailed line second, and returns false
// so that a reader returning bool can end with it in one statement. Callers with another return
// type ignore the result and return by themselves.
bool Fail(const std::string& line, const char* reason)
{
    ProcessHealth::instance().RaiseSeriousFailure(reason, line);
    return false;
}

// Probes by opening the file, which the stream closes again on return. Callers run it before
// parsing so that a missing file is reported differently from a malformed one.
bool ReadableFile(const std::string& path)
{
    std::ifstream in(path);
    return in.good();
}

// A hexadecimal attribute as strtol base 16 reads it; fallback when absent or without digits.
long HexAttribute(const tinyxml2::XMLElement* element, const char* name, long fallback)
{
    const char* text = element->Attribute(name);
    if (text == nullptr)
        return fallback;
    char* end = nullptr;
    // strtol signals overflow only through errno and does not clear it on success, so a value left
    // by an earlier call would otherwise look like a range error here.
    errno = 0;
    const long value = std::strtol(text, &end, 16);
    // end equal to text means no digit was read. Trailing text is tolerated: "6098h" gives 0x6098,
    // as does "0x6098", since base 16 accepts the prefix.
    if (end == text || errno == ERANGE)
        return fallback;
    return value;
}

} // namespace

// Reads in a fixed order: bus timings, joint count, one record per joint, then the referencing
// rule. The first refusal ends the read with a serious failure already raised, and whatever was
// stored up to then stays in place.
void HardwareProtocolCANopen::ReadConfigFile(const std::string& path)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Protocol CANopen: reading config file...");
    if (!ReadableFile(path)) {
        Fail("File " + path + " not available! Aborting read()", "61 Protocol Ini file not found");
        return;
    }
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        Fail("ProtocolCANopen: could not read ini correctly: " + path, "62 Protocol Ini file not valid");
        return;
    }
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        Fail("ProtocolCANopen: line Robot not found in robot ini file!", "33 Robot Ini file not complete");
        return;
    }
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        Fail("ProtocolCANopen: line BusConfiguration not found in robot ini file!", "34 Robot Ini file not complete");
        return;
    }
    if (!ReadBusTimings(bus)) {
        return;
    }
    const int count = ReadJointCount(bus);
    if (count < 0) {
        return;
    }
    // Releases the nodes held by the robot slots before ReadJoint assigns new ones. It covers
    // every slot, not just the new count, so a joint dropped from the file loses its node too. An
    // entry is cleared only if it still points to this slot, which leaves a node that now belongs
    // to another module alone.
    for (int i = 0; i < maxRobotJoints; ++i) {
        const int id = joints[i].canId;
        if (nodeToModule[id] == i)
            nodeToModule[id] = -1;
    }
    nrOfRobotJoints = count;
    log.addFormat("Protocol CANopen: %d joints:", count);
    for (int i = 0; i < count; ++i) {
        if (!ReadJoint(bus, i)) {
            return;
        }
    }
    // The Referencing element is a child of Robot, not of BusConfiguration, and is required even
    // though it is read last. Without it the joints above are already stored, but the read ends as
    // a failure.
    const tinyxml2::XMLElement* referencing = robot->FirstChildElement("Referencing");
    if (referencing == nullptr) {
        Fail("ProtocolCANopen: line Referencing not found in project file!", "72 Protocol Ini file not complete");
        return;
    }
    const bool mandatory = DataTypes::XmlBoolAttribute(referencing, "Mandatory", true);
    referencingMandatory = mandatory;
    log.add(mandatory ? "Protocol ProtocolCANopen: Referencing mandatory: true" : "Protocol ProtocolCANopen: Referencing mandatory: false");
}

// CycleTimeMS and GapMS are required, while SyncGapMS and UsePDOs have defaults. Each value is
// stored as soon as it passes its check, so a refused GapMS leaves the new cycle time in force.
bool HardwareProtocolCANopen::ReadBusTimings(const tinyxml2::XMLElement* bus)
{
    LogSingleton& log = LogSingleton::instance();
    int cycle = 0;
    // The cycle time is a whole number of milliseconds and at least 1. Zero and negative values
    // are refused with the same message as a missing attribute.
    if (DataTypes::ReadXmlNumber(bus, "CycleTimeMS", &cycle) != DataTypes::XmlRead::Read || cycle < 1) {
        return Fail("ProtocolCANopen: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                    "36 Robot Ini file not complete");
    }
    cycleTimeMs = cycle;
    log.addFormat("ProtocolCANopen: cycletime: %d ms", cycle);

    float gap = -1.0f;
    // A gap of 0 is valid and means no pause between the drives' frames. The start value of -1
    // lies outside the accepted range.
    if (DataTypes::ReadXmlNumber(bus, "GapMS", &gap) != DataTypes::XmlRead::Read || gap < 0.0f) {
        return Fail("ProtocolCANopen: attribute GapMS not found in line BusConfiguration of robot ini file!",
                    "65 Protocol Ini file not complete");
    }
    gapMs = gap;
    float syncGap = -1.0f;
    if (DataTypes::ReadXmlNumber(bus, "SyncGapMS", &syncGap) != DataTypes::XmlRead::Read || syncGap < 0.0f) {
        log.addFormat("ProtocolCANopen: attribute SyncGapMS not found in line BusConfiguration of robot ini file! "
                      "Using default value %d ms.", 0);
        syncGap = 0.0f;
    }
    syncGapMs = syncGap;
    log.addFormat("ProtocolCANopen: GapMS: %.1f SyncGapMS: %.1f", static_cast<double>(gap), static_cast<double>(syncGap));

    // Presence is tested first because an absent attribute means PDOs on, whereas a present one
    // decides by its value. The choice steers CyclicBySDO and with it the set-points and the
    // polling.
    if (bus->Attribute("UsePDOs") != nullptr) {
        bool pdos = false;
        DataTypes::QueryXmlBoolAttribute(bus, "UsePDOs", &pdos);
        usePDOs = pdos;
    } else {
        log.add("ProtocolCANopen: attribute UsePDOs not found in line BusConfiguration of robot ini file!");
        usePDOs = true;
    }
    return true;
}

// Returns -1 for a refusal because 0 is a legal count: a configuration without robot joints passes
// and the joint loop simply does not run.
int HardwareProtocolCANopen::ReadJointCount(const tinyxml2::XMLElement* bus)
{
    const tinyxml2::XMLElement* jointsElement = bus->FirstChildElement("Joints");
    if (jointsElement == nullptr) {
        Fail("ProtocolCANopen: line Joints not found in robot ini file!", "66 Protocol Ini file not complete");
        return -1;
    }
    int count = -1;
    if (DataTypes::ReadXmlNumber(jointsElement, "NrOfJoints", &count) != DataTypes::XmlRead::Read || count < 0) {
        Fail("ProtocolCANopen: attribute NrOfJoints not found in line Joints of project file!", "67 Protocol Ini file not complete");
        return -1;
    }
    // The records and the robot state hold at most this many robot joints.
    if (count > maxRobotJoints) {
        Fail("ProtocolCANopen: NrOfJoints " + std::to_string(count) + " out of range (0..9)!", "67 Protocol Ini file invalid");
        return -1;
    }
    return count;
}

// Fills one record from the element named after its index, counted from 0 and placed directly
// under BusConfiguration rather than under Joints. ID, GearScale and GearZero are mandatory. The
// record is written step by step, so a refusal leaves it partly filled.
bool HardwareProtocolCANopen::ReadJoint(const tinyxml2::XMLElement* bus, int i)
{
    LogSingleton& log = LogSingleton::instance();
    jointData& record = joints[i];
    record.moduleType = jointData::moduleJoint;
    record.homingState = 0;
    record.position = 0.0f;
    record.stateText = std::string("na");
    // Anything but 1 here makes sendMotorTargets hold back the targets, so a freshly read joint
    // gets none until its drive is marked enabled again.
    record.motorEnabled = 0;
    const std::string name = "Joint" + std::to_string(i);
    const tinyxml2::XMLElement* joint = bus->FirstChildElement(name.c_str());
    if (joint == nullptr) {
        return Fail("ProtocolCANopen: joint definition not found!", "68 Protocol Ini file not complete");
    }
    int id = -1;
    DataTypes::ReadXmlNumber(joint, "ID", &id);
    // Two checks give two messages: a negative ID counts as not found, any other number that is no
    // node counts as out of range.
    if (id < 0) {
        return Fail("ProtocolCANopen: joint ID not found!", "69 Protocol Ini file not complete");
    }
    if (!IsCANopenNode(id)) {
        return Fail("ProtocolCANopen: joint ID " + std::to_string(id) + " out of range (1..127)!", "69 Protocol Ini file invalid");
    }
    record.canId = static_cast<std::uint8_t>(id);
    // The reverse of canId: it leads from a node number to the record, as InitCANopenParameterFile
    // uses it to find the joint a parameter belongs to.
    nodeToModule[id] = i;
    float scale = 0.0f, zero = 0.0f, play = 0.0f, playInc = 0.0f;
    // A zero scale would divide every position read back by zero.
    if (DataTypes::ReadXmlNumber(joint, "GearScale", &scale) != DataTypes::XmlRead::Read || scale == 0.0f) {
        return Fail("ProtocolCANopen: joint GearScale not found!", "70 Protocol Ini file not complete");
    }
    record.gearScale = scale;
    if (DataTypes::ReadXmlNumber(joint, "GearZero", &zero) != DataTypes::XmlRead::Read) {
        return Fail("ProtocolCANopen: joint GearZero not found!", "71 Protocol Ini file not complete");
    }
    // Only the presence of GearZero is checked, since 0 is an ordinary offset. Together with the
    // scale it turns a set-point into the drive's units in sendCyclicTarget.
    record.gearZero = zero;
    // The two play values are not mandatory: a missing one is logged as an error and the joint is
    // still accepted.
    if (DataTypes::ReadXmlNumber(joint, "GearPlay", &play) != DataTypes::XmlRead::Read)
        log.addError("ProtocolCANopen: joint GearPlay not found!");
    if (DataTypes::ReadXmlNumber(joint, "GearPlayInc", &playInc) != DataTypes::XmlRead::Read)
        log.addError("ProtocolCANopen: joint GearPlayInc not found!");
    record.gearPlay = play;
    record.gearPlayInc = playInc;
    log.addFormat("   Joint %d: CAN ID %d - GearScale %.3lf - GearZero %.3lf - GearPlay %.3lf - GearPlayInc %.3lf", i, id,
                  static_cast<double>(scale), static_cast<double>(zero), static_cast<double>(play),
                  static_cast<double>(playInc));
    return true;
}

// Sends the listed parameters to the drives by SDO, copies those the records track, and then asks
// the motor modules for the tracked objects. It relies on nodeToModule and the motor counts, so
// the configuration must be read first. A missing file is only logged, while one that does not
// parse raises a serious failure.
void HardwareProtocolCANopen::InitCANopenParameterFile(const std::string& type)
{
    LogSingleton& log = LogSingleton::instance();
    if (type.empty()) {
        log.add("CANopen ERROR: Trying to load parameter file but robot type is empty!");
        return;
    }
    // The folder names are appended directly, so the root path has to end with a separator.
    const std::string path = log.get_rootPath() + "Data/Robots/" + type + "/CANopenParameter.xml";
    log.add("CANopen parameter file: " + path);
    if (!ReadableFile(path)) {
        log.addError("File " + path + " not available! Aborting read()");
        return;
    }
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        Fail("ProtocolCANopen: could not read parameter file correctly: " + path, "80 Could not read CANopen parameters");
        return;
    }
    const tinyxml2::XMLElement* root = doc.FirstChildElement("CANopenParameter");
    if (root == nullptr) {
        log.addError("ProtocolCANopen: line CANopenParameter not found in parameter file!");
        return;
    }
    for (const tinyxml2::XMLElement* p = root->FirstChildElement("Parameter"); p != nullptr; p = p->NextSiblingElement("Parameter")) {
        int node = -1, size = -1, value = -1;
        DataTypes::ReadXmlNumber(p, "NodeID", &node);
        DataTypes::ReadXmlNumber(p, "SizeInByte", &size);
        DataTypes::ReadXmlNumber(p, "ValueDec", &value);
        const char* nameText = p->Attribute("Name");
        const std::string name = nameText != nullptr ? nameText : "n/a";
        // The address attributes are hexadecimal while ValueDec is decimal. The fallback of -1
        // makes an absent or digitless address fail the range check below.
        const long index = HexAttribute(p, "AdressHex", -1);
        const long sub = HexAttribute(p, "SubAdressHex", -1);
        // Every number must fit its field: an index or sub-index that does not would be cut
        // to another object, a node above 127 would address another service.
        const bool valid = node > 0 && IsCANopenNode(node) && index > 0 && index <= 0xFFFF && sub >= 0 && sub <= 0xFF &&
                           (size == 1 || size == 2 || size == 4);
        // One bad entry does not stop the file: it is logged with its numbers and the loop goes
        // on. A sub-index of 0x100, for example, is refused instead of being cut to 0.
        if (!valid) {
            log.addFormat("INVALID Parameter - ID: %d Adr: 0x%04lX:0x%02lX Size: %d Name: %s Value: %d", node, index, sub, size,
                          name.c_str(), value);
            continue;
        }
        log.addFormat("Parameter - ID: %d Adr: 0x%04lX:0x%02lX Size: %d Name: %s Value: %d", node, index, sub, size, name.c_str(), value);
        // The cast keeps the bit pattern of a negative value, so -200 is passed on as 0xFFFFFF38.
        sdo.SendSDO(node, static_cast<int>(index), static_cast<int>(sub), size, static_cast<unsigned>(value));
        // A node without a module is negative here. Its parameter has been sent all the same, and
        // only the copy into a record is left out.
        const int module = nodeToModule[node];
        if (module >= 0 && module < maxModules) {
            jointData& record = joints[module];
            // The copies are narrowed to the signed width of the record's field, so a homing
            // method written as 255 is held as -1. For 0x607D the sub-index tells the lower limit
            // (1) from the upper (2).
            if (index == 0x6098)
                record.homingMethod = static_cast<std::int8_t>(value);
            else if (index == 0x607C)
                record.homeOffset = value;
            else if (index == 0x607D && sub == 1)
                record.softwareLimitMin = value;
            else if (index == 0x607D && sub == 2)
                record.softwareLimitMax = value;
            else if (index == 0x3701)
                record.limitSwitchErrorOption = static_cast<std::int16_t>(value);
            else if (index == 0x3243 && sub == 1)
                record.homingCaptureMode = static_cast<std::uint32_t>(value);
        }
        // Spaces the writes on the bus. Refused entries skip the pause, as nothing was sent for
        // them.
        sleepMs(3);
    }
    // The same six objects that are copied into the records above. They are requested from each
    // motor module, including those the file does not mention. The pauses alone take 6 x 5 = 30 ms
    // per module, so six modules block the caller for at least 180 ms.
    static const int readBack[][2] = {{0x6098, 0}, {0x607C, 0}, {0x607D, 1}, {0x607D, 2}, {0x3701, 0}, {0x3243, 1}};
    for (int i = 0; i < MotorModuleCount(); ++i)
        for (const auto& object : readBack) {
            sdo.RequestSDO(joints[i].canId, object[0], object[1]);
            sleepMs(5);
        }
}

} // namespace Hardware
