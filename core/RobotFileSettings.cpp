// Reading the controller's sections of the robot configuration file, with their defaults and log lines.
#include "core/RobotFileSettings.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/RobotState.h"
#include "foundation/XmlAttributes.h"
#include "foundation/XmlBoolean.h"
#include "foundation/ProcessHealth.h"

namespace {

using tinyxml2::XML_SUCCESS;
using tinyxml2::XMLElement;

// Raises the failure and hands the code back, so a reader can report and leave in one return
// statement. It does not end the process or throw; stopping is up to the callers passing the code
// on.
int Fatal(const std::string& error, const char* reason, int code)
{
    ProcessHealth::instance().RaiseSeriousFailure(reason, error);
    return code;
}

// Works on its own copy, for comparing attribute texts regardless of case. The lambda takes
// unsigned char because std::tolower is undefined for negative values, which plain char can hold
// for bytes above 127.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A present attribute that is no finite number is refused, so a NaN never becomes a speed. A text
// that is no number at all counts as missing (false).
bool ReadFloat(const XMLElement* element, const char* name, float* value)
{
    const DataTypes::XmlRead result = DataTypes::ReadXmlNumber(element, name, value);
    if (result != DataTypes::XmlRead::NotFinite) {
        return result == DataTypes::XmlRead::Read;
    }
    LogSingleton::instance().addFormat("RobotMaster: attribute \"%s\" is not a finite number, keeping %.2f", name,
                                       static_cast<double>(*value));
    // True although nothing was taken over: the value before the call stays, and the caller does
    // not add a "not found" line to the one just logged.
    return true;
}

// Logs as an error and changes no setting; the caller decides which value remains.
void MissingAttribute(const char* name, const char* line)
{
    LogSingleton::instance().addError(std::string("RobotMaster: attribute \"") + name + "\" not found in line \"" + line +
                                      "\" of robot ini file!");
}

// Same text as MissingAttribute but as an ordinary log entry, used where the jog velocities and
// accelerations fall back to values they already have.
void MissingPlain(const char* name, const char* line)
{
    LogSingleton::instance().add(std::string("RobotMaster: attribute \"") + name + "\" not found in line \"" + line +
                                 "\" of robot ini file!");
}

// An optional integer within [least, most]; anything else there keeps fallback, with a log line.
int BoundedInt(const XMLElement* element, const char* name, int least, int most, int fallback)
{
    // Absence is normal for an optional attribute, so fallback is used without a log line.
    if (element->Attribute(name) == nullptr) {
        return fallback;
    }
    int value = 0;
    // Both ends of the range are allowed. "CyclePriority" with 0 to 99 accepts 99, while 100, -1
    // or an unreadable text logs the range and gives the fallback.
    if (DataTypes::ReadXmlNumber(element, name, &value) == DataTypes::XmlRead::Read && value >= least &&
        value <= most) {
        return value;
    }
    LogSingleton::instance().addFormat("RobotMaster: %s must be %d to %d, using %d", name, least, most, fallback);
    return fallback;
}

// Reads the part the controller cannot start without and stops at the first failure, so the
// settings after that point are not filled. Only the priority and the poll window replace bad
// input with a default.
int ReadBus(const XMLElement* robot, RobotFileSettings* s)
{
    const XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        return Fatal("RobotMaster: line BusConfiguration not found in robot ini file!",
                     "34 Robot Ini file not complete", RobotFileNoBus);
    }
    const char* protocolText = bus->Attribute("Protocol");
    if (protocolText == nullptr) {
        // The key gets a value even on this path, but the caller still receives
        // RobotFileNoProtocol and reads nothing further.
        s->protocolKey = "ZELCANV2";
        return Fatal("RobotMaster: attribute Protocol not found in line BusConfiguration of robot ini file!",
                     "35 Robot Ini file not complete", RobotFileNoProtocol);
    }
    s->protocolKey = protocolText;
    int cycle = 0;
    // A missing attribute, an unreadable one and a period below 1 ms share one result code. The
    // starting 0 is itself below the limit, so it can never pass as a cycle time.
    if (DataTypes::ReadXmlNumber(bus, "CycleTimeMS", &cycle) != DataTypes::XmlRead::Read || cycle < 1) {
        return Fatal("RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                     "36 Robot Ini file not complete", RobotFileBadCycleTime);
    }
    // A period beyond any robot's would leave the joints unattended between set-points and hold
    // every stop for as long.
    if (cycle > RobotFileSettings::maxCycleTimeMS) {
        return Fatal("RobotMaster: attribute CycleTimeMS in line BusConfiguration of robot ini file is above " +
                         std::to_string(RobotFileSettings::maxCycleTimeMS) + " ms!",
                     "36 Robot Ini file not complete", RobotFileBadCycleTime);
    }
    // Stored only after both limits have been checked, so a refused period never reaches the
    // settings.
    s->cycleTimeMS = cycle;
    const char* precise = bus->Attribute("PreciseTiming");
    s->preciseTiming = false;
    if (precise != nullptr) {
        const std::string p = Lower(precise);
        // Accepts "true" in any case and "1". Other texts, such as "yes", leave precise timing off
        // without a log line.
        s->preciseTiming = p == "true" || p == "1";
    }
    if (s->preciseTiming) {
        LogSingleton::instance().add("RobotMaster: Using precise timing. Warning, this can cause heavy CPU load.");
    }
    // The cycle thread's real-time priority (0: default scheduling) and its final poll window.
    s->cyclePriority = BoundedInt(bus, "CyclePriority", 0, 99, RobotFileSettings::cyclePriorityDefault);
    s->cyclePollUs = BoundedInt(bus, "CyclePollUS", 0, 2000, RobotFileSettings::cyclePollUsDefault);
    return RobotFileRead;
}

// Only the presence of "Type" is checked; the text is stored as written, so an unknown type is not
// noticed at this point.
int ReadKinematic(const XMLElement* robot, RobotFileSettings* s)
{
    const XMLElement* kin = robot->FirstChildElement("Kinematic");
    if (kin == nullptr) {
        return Fatal("RobotMaster: line Kinematic not found in robot ini file!", "37 Robot Ini file not complete",
                     RobotFileNoKinematic);
    }
    const char* typeText = kin->Attribute("Type");
    if (typeText == nullptr) {
        return Fatal("RobotMaster: attribute \"Type\" not found in line \"Kinematic\" of robot ini file!",
                     "38 Robot Ini file not complete", RobotFileNoKinematicType);
    }
    s->kinematicTypeKey = typeText;
    return RobotFileRead;
}

void ReadBrake(const XMLElement* robot, RobotFileSettings* s)
{
    LogSingleton& log = LogSingleton::instance();
    // -1 stands for no brake output. It is set first, so each path that does not reach the
    // assignment at the end leaves the brake function off.
    s->brakeOutput = -1;
    const XMLElement* brake = robot->FirstChildElement("Brake");
    if (brake == nullptr) {
        log.addError("RobotMaster: line \"Brake\" not found in robot ini file!");
        return;
    }
    bool active = false;
    // An "Active" that cannot be read counts as off, which means a brake output is used only when
    // the file asks for it.
    if (DataTypes::QueryXmlBoolAttribute(brake, "Active", &active) != XML_SUCCESS) {
        MissingAttribute("Active", "Brake");
        active = false;
    }
    if (!active) {
        log.add("Brake functionality NOT activated.");
        return;
    }
    // The negative start value makes a missing channel and a negative one fail in the same test.
    int channel = -1;
    if (DataTypes::ReadXmlNumber(brake, "DOutChannel", &channel) != DataTypes::XmlRead::Read || channel < 0) {
        log.addError("RobotMaster: Brake functionality NOT activated! Attribute \"DOutChannel\" not found in "
                     "line \"Brake\" of robot ini file!");
    } else if (channel >= DataTypes::RobotState::maxIOs) {
        // The brake switches one of the 64 outputs; a larger number would index past them.
        log.addError("RobotMaster: Brake functionality NOT activated! Attribute \"DOutChannel\" out of range "
                     "(0 to 63): " + std::to_string(channel));
    } else {
        s->brakeOutput = channel;
        // The setting counts outputs from 0, the log line from 1: channel 20 is reported as DOut
        // 21.
        log.add("Brake functionality activated on DOut", channel + 1);
    }
}

// None of these attributes stops the start-up. When the whole line is missing, debugMode is false
// and the other settings keep the values they had on entry.
void ReadVelnor(const XMLElement* robot, RobotFileSettings* s)
{
    LogSingleton& log = LogSingleton::instance();
    s->debugMode = false;
    const XMLElement* velnor = robot->FirstChildElement("Velnor");
    if (velnor == nullptr) {
        log.addError("RobotMaster: line \"Velnor\" not found in robot ini file!");
        return;
    }
    // Read into a local, so a failed query leaves the false set above in place.
    bool debug = false;
    if (DataTypes::QueryXmlBoolAttribute(velnor, "DebugMode", &debug) == XML_SUCCESS) {
        s->debugMode = debug;
    } else {
        MissingAttribute("DebugMode", "Velnor");
    }
    if (const char* port = velnor->Attribute("DisplayPort")) {
        s->displayPort = port;
    } else {
        MissingAttribute("DisplayPort", "Velnor");
    }
    // "JogBias" is optional, and its absence is passed over silently. One that is present but
    // unreadable is logged and jogBias stays unchanged; the local 30 is never stored.
    if (velnor->Attribute("JogBias") != nullptr) {
        int bias = 30;
        if (DataTypes::ReadXmlNumber(velnor, "JogBias", &bias) == DataTypes::XmlRead::Read) {
            s->jogBias = bias;
        } else {
            log.addError("RobotMaster: Could not parse JogBias value");
        }
    }
    // The text is stored as written without comparing it with the three names in the log line
    // below. Without the attribute the setting keeps its earlier value.
    if (const char* action = velnor->Attribute("FunctionButtonRefAll")) {
        s->functionButtonAction = action;
        log.add("RobotMaster: FunctionButtonRefAll set to: " + s->functionButtonAction);
    } else {
        log.addError("RobotMaster: attribute \"FunctionButtonRefAll\" (refall, settozero, alignmotors)  not found "
                     "in line \"Velnor\" of robot ini file. Preset: refall.");
    }
    // The query below writes directly into the setting, so the default has to be there beforehand.
    s->ignoreConsistencyCheck = false;
    if (DataTypes::QueryXmlBoolAttribute(velnor, "IgnoreConsistencyCheck", &s->ignoreConsistencyCheck) !=
        XML_SUCCESS) {
        log.addError("RobotMaster: attribute \"IgnoreConsistencyCheck\" (true, false) not found in line "
                     "\"Velnor\" of robot ini file! Preset: false");
    }
    log.add(s->ignoreConsistencyCheck ? "RobotMaster: flagIgnoreConsistencyCheck set to true"
                                      : "RobotMaster: flagIgnoreConsistencyCheck set to false");
}

void ReadPathGeneration(const XMLElement* robot, RobotFileSettings* s)
{
    LogSingleton& log = LogSingleton::instance();
    // Set before the section is looked up, so a file without "PathGeneration" ends with these
    // values too. The other path settings are not reset here and keep what they held.
    s->pathOptimize = true;
    s->pathSlicingMS = 50;
    const XMLElement* path = robot->FirstChildElement("PathGeneration");
    if (path == nullptr) {
        log.addError("RobotMaster: line \"PathGeneration\" not found in robot ini file!");
        return;
    }
    if (DataTypes::QueryXmlBoolAttribute(path, "Optimize", &s->pathOptimize) != XML_SUCCESS) {
        // Set again after a failed read, so the result does not depend on what the query left in
        // the setting. The slicing time below is handled the same way.
        s->pathOptimize = true;
        MissingAttribute("Optimize", "PathGeneration");
    }
    if (DataTypes::ReadXmlNumber(path, "SlicingMS", &s->pathSlicingMS) != DataTypes::XmlRead::Read) {
        s->pathSlicingMS = 50;
        MissingAttribute("SlicingMS", "PathGeneration");
    }
    // Goes through a local that starts from the current setting, so a number above the maximum can
    // be logged and dropped without ever being stored.
    int lookAhead = s->pathLookAhead;
    if (DataTypes::ReadXmlNumber(path, "LookAhead", &lookAhead) != DataTypes::XmlRead::Read) {
        MissingAttribute("LookAhead", "PathGeneration");
    } else if (lookAhead > RobotFileSettings::maxPathLookAhead) {
        // Every interpreter's generator allocates its slots by this number at start-up.
        log.addError("RobotMaster: attribute \"LookAhead\" in line \"PathGeneration\" out of range (at most " +
                     std::to_string(RobotFileSettings::maxPathLookAhead) + "): " + std::to_string(lookAhead) +
                     ", keeping " + std::to_string(s->pathLookAhead));
    } else {
        s->pathLookAhead = lookAhead;
    }
    if (const char* generator = path->Attribute("GeneratorType")) {
        // Only the exact text "02Linear", including its case, selects 1; any other text selects 0.
        // A missing attribute changes nothing.
        s->pathGeneratorType = std::string(generator) == "02Linear" ? 1 : 0;
    } else {
        MissingAttribute("GeneratorType", "PathGeneration");
    }
    // The setting is passed as the target and keeps its previous distance when the attribute is
    // missing or not finite; just the missing one is logged here, since ReadFloat reports the
    // other itself.
    if (!ReadFloat(path, "SmoothDistCart", &s->smoothDistCart)) {
        MissingAttribute("SmoothDistCart", "PathGeneration");
    }
    if (!ReadFloat(path, "SmoothDistJoint", &s->smoothDistJoint)) {
        MissingAttribute("SmoothDistJoint", "PathGeneration");
    }
}

void ReadVelocities(const XMLElement* robot, RobotFileSettings* s)
{
    LogSingleton& log = LogSingleton::instance();
    // The defaults come first because ReadFloat leaves its target alone on failure. A file with
    // only "JogCart" therefore changes that value and keeps 45 and 1 for the others.
    s->jogCart = 200.0f;
    s->jogOri = 45.0f;
    s->jogJoint = 1.0f;
    if (const XMLElement* velocities = robot->FirstChildElement("Velocities")) {
        // Pairs each attribute name with its target, so one loop treats them alike and a missing
        // entry does not keep the next from being read.
        const struct {
            const char* name;
            float* value;
        } items[] = {{"JogCart", &s->jogCart}, {"JogOri", &s->jogOri}, {"JogJoint", &s->jogJoint}};
        for (const auto& item : items) {
            if (!ReadFloat(velocities, item.name, item.value)) {
                MissingPlain(item.name, "Velocities");
            }
        }
    } else {
        log.add("RobotMaster: line \"Velocities\" not found in robot file! Using default jog velocities.");
    }
    // Logged after the section is read, so the line shows the values in force, whether they came
    // from the file or from the defaults.
    log.addFormat("RobotMaster: JogVelocities: JogCart=%.2f, JogOri=%.2f, JogJoint=%.2f",
                  static_cast<double>(s->jogCart), static_cast<double>(s->jogOri), static_cast<double>(s->jogJoint));
    // A factor on each joint's maximum velocity: above 1 a jog would run past it, so the jog
    // clamps each joint's velocity to its maximum.
    if (std::fabs(s->jogJoint) > 1.0f) {
        // Only a notice: jogJoint keeps the value from the file. The comparison uses the
        // magnitude, so -1.5 is reported just as 1.5 is, while exactly 1 is not.
        log.addFormat("RobotMaster: JogJoint=%.2f would jog faster than the joints' maximum velocities; jog is "
                      "clamped to them",
                      static_cast<double>(s->jogJoint));
    }
}

// Fills the common rates first, then derives one pair for each joint from them. Without the
// section it returns before touching a setting, per-joint values included.
void ReadAccelerationJog(const XMLElement* robot, RobotFileSettings* s)
{
    LogSingleton& log = LogSingleton::instance();
    const XMLElement* accel = robot->FirstChildElement("AccelerationJog");
    if (accel == nullptr) {
        log.add("RobotMaster: line \"AccelerationJog\" not found in robot file! Using default mechanism.");
        return;
    }
    const struct {
        const char* name;
        float* value;
    } base[] = {
        {"AccelJogJointDegPerSec2", &s->accelJogJoint},   {"FastDecelJogJointDegPerSec2", &s->fastDecelJogJoint},
        {"AccelJogCartMMPerSec2", &s->accelJogCartMM},    {"FastDecelJogCartMMPerSec2", &s->fastDecelJogCartMM},
        {"AccelJogCartDegPerSec2", &s->accelJogCartDeg},  {"FastDecelJogCartDegPerSec2", &s->fastDecelJogCartDeg},
    };
    // Has to be finished before the joint loop, which copies the joint rates read here as starting
    // values.
    for (const auto& item : base) {
        if (!ReadFloat(accel, item.name, item.value)) {
            MissingPlain(item.name, "AccelerationJog");
        }
    }
    // Each joint starts from the common values; "AJJA<n>"/"DJJA<n>" (robot joints) and
    // "AJJE<n>"/"DJJE<n>" (external axes) override them.
    char name[16];
    for (int j = 0; j < RobotFileSettings::jointCount; ++j) {
        s->jogAccelerationPerJoint[j] = s->accelJogJoint;
        s->jogFastDecelerationPerJoint[j] = s->fastDecelJogJoint;
        // Indexes 0 to 5 are robot joints and those from 6 on external axes, each group numbered
        // from 0 in the attribute names. Index 2 reads "AJJA2" and "DJJA2", index 7 reads "AJJE1"
        // and "DJJE1".
        const bool external = j >= 6;
        std::snprintf(name, sizeof name, external ? "AJJE%d" : "AJJA%d", external ? j - 6 : j);
        // The result is ignored on purpose of the optional override: without the attribute, the
        // common rate copied above remains and nothing is logged as missing.
        ReadFloat(accel, name, &s->jogAccelerationPerJoint[j]);
        std::snprintf(name, sizeof name, external ? "DJJE%d" : "DJJA%d", external ? j - 6 : j);
        ReadFloat(accel, name, &s->jogFastDecelerationPerJoint[j]);
    }
    // Read after the numbers, so the rates are filled in even when the section is switched off.
    if (DataTypes::QueryXmlBoolAttribute(accel, "Active", &s->jogAccelerationActive) != XML_SUCCESS) {
        MissingAttribute("Active", "AccelerationJog");
    }
    // The line shows the common rates only; overrides for single joints do not appear in it.
    if (s->jogAccelerationActive) {
        log.addFormat("RobotMaster: JogAccelerations/FastDecay: Active=%d Joint=%.2f/%.2f [deg/s2], "
                      "Cart=%.2f/%.2f [mm/s2], CartOri=%.2f/%.2f [deg/s2]",
                      1, static_cast<double>(s->accelJogJoint), static_cast<double>(s->fastDecelJogJoint),
                      static_cast<double>(s->accelJogCartMM), static_cast<double>(s->fastDecelJogCartMM),
                      static_cast<double>(s->accelJogCartDeg), static_cast<double>(s->fastDecelJogCartDeg));
    }
}

void ReadZeroTorque(const XMLElement* robot, RobotFileSettings* s)
{
    LogSingleton& log = LogSingleton::instance();
    bool* allowed = s->zeroTorqueAllowed;
    // Clears all 16 entries before the section is looked up, so a file without it leaves no joint
    // enabled from earlier contents.
    std::fill(allowed, allowed + 16, false);
    const XMLElement* zero = robot->FirstChildElement("ZeroTorque");
    if (zero == nullptr) {
        log.add("RobotMaster: line \"ZeroTorque\" not found in robot file! Disabling Zero Torque mode.");
        return;
    }
    bool any = false;
    char name[8];
    // These names count from 1, unlike the per-joint jog attributes: "A1" belongs to entry 0 and
    // "A16" to entry 15.
    for (int n = 1; n <= 16; ++n) {
        std::snprintf(name, sizeof name, "A%d", n);
        const char* text = zero->Attribute(name);
        // Enabling takes the word "true", in any case. A missing attribute or another text, "1"
        // included, leaves the joint disabled.
        allowed[n - 1] = text != nullptr && Lower(text) == "true";
        any = any || allowed[n - 1];
    }
    if (!any) {
        log.add("RobotMaster: Zero Torque not enabled for any joint");
    } else {
        // Prints the first nine entries only. A joint from "A10" on can be enabled and bring up
        // this line while all nine numbers shown are 0.
        log.addFormat("RobotMaster: Zero Torque mode enabled for joints: %d %d %d %d %d %d %d %d %d", allowed[0],
                      allowed[1], allowed[2], allowed[3], allowed[4], allowed[5], allowed[6], allowed[7],
                      allowed[8]);
    }
}

} // namespace

// Returns RobotFileRead on success or the code of the first fatal failure. The file, its XML, the
// "Robot" element, the bus and the kinematic are required; the remaining sections only log what is
// missing.
int ReadRobotFileSettings(const std::string& path, RobotFileSettings* settings)
{
    // Stored before the file is opened, so the path is known to the caller after a failure as
    // well.
    settings->robotFilePath = path;
    // Only a regular file of a sensible size: a FIFO would hold start-up for ever.
    std::FILE* file = Filesystem::OpenRegularFile(path, nullptr);
    if (file == nullptr) {
        return Fatal("RobotMaster: could not find robot ini file: " + path, "31 Robot Ini file not found",
                     RobotFileNotFound);
    }
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLError parsed = doc.LoadFile(file);
    // LoadFile does not close a FILE* it was given. Closing before the result is examined covers
    // the failure path too.
    std::fclose(file);
    if (parsed != XML_SUCCESS) {
        return Fatal("RobotMaster: could not read robot ini file XML code correctly: " + path,
                     "32 Robot Ini file not valid", RobotFileNotXml);
    }
    const XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        return Fatal("RobotMaster: line Robot not found in robot ini file!", "33 Robot Ini file not complete",
                     RobotFileNoRobot);
    }
    // The kinematic is read only after the bus succeeded, so a file lacking both reports the bus.
    // On a failure of either, the optional sections are skipped and their settings stay as they
    // were on entry.
    int result = ReadBus(robot, settings);
    if (result == RobotFileRead) {
        result = ReadKinematic(robot, settings);
    }
    if (result != RobotFileRead) {
        return result;
    }
    // From here on nothing can change the result: these readers return nothing and deal with
    // absent or bad values themselves.
    ReadBrake(robot, settings);
    ReadVelnor(robot, settings);
    ReadPathGeneration(robot, settings);
    ReadVelocities(robot, settings);
    ReadAccelerationJog(robot, settings);
    ReadZeroTorque(robot, settings);
    return RobotFileRead;
}
