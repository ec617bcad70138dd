// The controller's sections of the robot configuration file: reading with defaults, and the write-back.
#include "core/RobotMaster.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/ControllerSettings.h"
#include "foundation/Filesystem.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/XmlAttributes.h"
#include "foundation/XmlBoolean.h"
#include "foundation/XmlDocumentText.h"
#include "kinematics/RobotKinematic.h"

namespace {

using tinyxml2::XML_SUCCESS;
using tinyxml2::XMLElement;

// Far beyond the few statements a path is smoothed over.
constexpr int maxPathLookAhead = 100;

int Fatal(const std::string& error, const char* reason, int code)
{
    ProcessHealth::instance().RaiseSeriousFailure(reason, error);
    return code;
}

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
    return true;
}

void MissingAttribute(const char* name, const char* line)
{
    LogSingleton::instance().addError(std::string("RobotMaster: attribute \"") + name + "\" not found in line \"" + line +
                                      "\" of robot ini file!");
}

void MissingPlain(const char* name, const char* line)
{
    LogSingleton::instance().add(std::string("RobotMaster: attribute \"") + name + "\" not found in line \"" + line +
                                 "\" of robot ini file!");
}

} // namespace

int RobotMaster::ReadConfigFile(const std::string& path)
{
    LogSingleton& log = LogSingleton::instance();
    robotFilePath = path;

    // Only a regular file of a sensible size: a FIFO would hold start-up for ever.
    std::FILE* file = Filesystem::OpenRegularFile(path, nullptr);
    if (file == nullptr) {
        return Fatal("RobotMaster: could not find robot ini file: " + path, "31 Robot Ini file not found", 2);
    }
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLError parsed = doc.LoadFile(file);
    std::fclose(file);
    if (parsed != XML_SUCCESS) {
        return Fatal("RobotMaster: could not read robot ini file XML code correctly: " + path,
                     "32 Robot Ini file not valid", 3);
    }
    XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        return Fatal("RobotMaster: line Robot not found in robot ini file!", "33 Robot Ini file not complete", 4);
    }

    // ---- BusConfiguration ----
    XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        return Fatal("RobotMaster: line BusConfiguration not found in robot ini file!",
                     "34 Robot Ini file not complete", 5);
    }
    const char* protocolText = bus->Attribute("Protocol");
    if (protocolText == nullptr) {
        protocolKey = "ZELCANV2";
        return Fatal("RobotMaster: attribute Protocol not found in line BusConfiguration of robot ini file!",
                     "35 Robot Ini file not complete", 6);
    }
    protocolKey = protocolText;
    int cycle = 0;
    if (DataTypes::ReadXmlNumber(bus, "CycleTimeMS", &cycle) != DataTypes::XmlRead::Read || cycle < 1) {
        return Fatal("RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                     "36 Robot Ini file not complete", 7);
    }
    // A period beyond any robot's would leave the joints unattended between set-points and hold
    // every stop for as long.
    if (cycle > maxCycleTimeMS) {
        return Fatal("RobotMaster: attribute CycleTimeMS in line BusConfiguration of robot ini file is above " +
                         std::to_string(maxCycleTimeMS) + " ms!",
                     "36 Robot Ini file not complete", 7);
    }
    configuredCycleTimeMS = cycle;
    const char* precise = bus->Attribute("PreciseTiming");
    preciseTiming = false;
    if (precise != nullptr) {
        const std::string p = Lower(precise);
        preciseTiming = p == "true" || p == "1";
    }
    if (preciseTiming) {
        log.add("RobotMaster: Using precise timing. Warning, this can cause heavy CPU load.");
    }
    // The cycle thread's real-time priority (0: default scheduling) and its final poll window.
    cyclePriority = cyclePriorityDefault;
    if (bus->Attribute("CyclePriority") != nullptr) {
        int priority = 0;
        if (DataTypes::ReadXmlNumber(bus, "CyclePriority", &priority) == DataTypes::XmlRead::Read && priority >= 0 &&
            priority <= 99) {
            cyclePriority = priority;
        } else {
            log.addFormat("RobotMaster: CyclePriority must be 0 to 99, using %d", cyclePriorityDefault);
        }
    }
    cyclePollUs = cyclePollUsDefault;
    if (bus->Attribute("CyclePollUS") != nullptr) {
        int poll = 0;
        if (DataTypes::ReadXmlNumber(bus, "CyclePollUS", &poll) == DataTypes::XmlRead::Read && poll >= 0 &&
            poll <= 2000) {
            cyclePollUs = poll;
        } else {
            log.addFormat("RobotMaster: CyclePollUS must be 0 to 2000, using %d", cyclePollUsDefault);
        }
    }

    // ---- Kinematic ----
    XMLElement* kin = robot->FirstChildElement("Kinematic");
    if (kin == nullptr) {
        return Fatal("RobotMaster: line Kinematic not found in robot ini file!", "37 Robot Ini file not complete", 8);
    }
    const char* typeText = kin->Attribute("Type");
    if (typeText == nullptr) {
        return Fatal("RobotMaster: attribute \"Type\" not found in line \"Kinematic\" of robot ini file!",
                     "38 Robot Ini file not complete", 9);
    }
    kinematicTypeKey = typeText;

    // ---- Brake ----
    brakeOutput = -1;
    if (XMLElement* brake = robot->FirstChildElement("Brake")) {
        bool active = false;
        if (DataTypes::QueryXmlBoolAttribute(brake, "Active", &active) != XML_SUCCESS) {
            MissingAttribute("Active", "Brake");
            active = false;
        }
        if (active) {
            int channel = -1;
            if (DataTypes::ReadXmlNumber(brake, "DOutChannel", &channel) != DataTypes::XmlRead::Read || channel < 0) {
                log.addError("RobotMaster: Brake functionality NOT activated! Attribute \"DOutChannel\" not found in "
                             "line \"Brake\" of robot ini file!");
            } else if (channel >= maxIOs) {
                // The brake switches one of the 64 outputs; a larger number would index past them.
                log.addError("RobotMaster: Brake functionality NOT activated! Attribute \"DOutChannel\" out of range "
                             "(0 to 63): " + std::to_string(channel));
            } else {
                brakeOutput = channel;
                log.add("Brake functionality activated on DOut", channel + 1);
            }
        } else {
            log.add("Brake functionality NOT activated.");
        }
    } else {
        log.addError("RobotMaster: line \"Brake\" not found in robot ini file!");
    }

    // ---- Velnor ----
    debugMode = false;
    if (XMLElement* velnor = robot->FirstChildElement("Velnor")) {
        bool debug = false;
        if (DataTypes::QueryXmlBoolAttribute(velnor, "DebugMode", &debug) == XML_SUCCESS) {
            debugMode = debug;
        } else {
            MissingAttribute("DebugMode", "Velnor");
        }
        if (const char* port = velnor->Attribute("DisplayPort")) {
            displayPort = port;
        } else {
            MissingAttribute("DisplayPort", "Velnor");
        }
        if (velnor->Attribute("JogBias") != nullptr) {
            int bias = 30;
            if (DataTypes::ReadXmlNumber(velnor, "JogBias", &bias) == DataTypes::XmlRead::Read) {
                jogBias = bias;
            } else {
                log.addError("RobotMaster: Could not parse JogBias value");
            }
        }
        if (const char* action = velnor->Attribute("FunctionButtonRefAll")) {
            functionButtonAction = action;
            log.add("RobotMaster: FunctionButtonRefAll set to: " + functionButtonAction);
        } else {
            log.addError("RobotMaster: attribute \"FunctionButtonRefAll\" (refall, settozero, alignmotors)  not found "
                         "in line \"Velnor\" of robot ini file. Preset: refall.");
        }
        ignoreConsistencyCheck = false;
        if (DataTypes::QueryXmlBoolAttribute(velnor, "IgnoreConsistencyCheck", &ignoreConsistencyCheck) !=
            XML_SUCCESS) {
            log.addError("RobotMaster: attribute \"IgnoreConsistencyCheck\" (true, false) not found in line "
                         "\"Velnor\" of robot ini file! Preset: false");
        }
        log.add(ignoreConsistencyCheck ? "RobotMaster: flagIgnoreConsistencyCheck set to true"
                                       : "RobotMaster: flagIgnoreConsistencyCheck set to false");
        ipo.flagIgnoreConsistencyCheck.store(ignoreConsistencyCheck);
    } else {
        log.addError("RobotMaster: line \"Velnor\" not found in robot ini file!");
    }

    // ---- PathGeneration ----
    bool optimize = true;
    int slicing = 50;
    if (XMLElement* path = robot->FirstChildElement("PathGeneration")) {
        if (DataTypes::QueryXmlBoolAttribute(path, "Optimize", &optimize) != XML_SUCCESS) {
            optimize = true;
            MissingAttribute("Optimize", "PathGeneration");
        }
        if (DataTypes::ReadXmlNumber(path, "SlicingMS", &slicing) != DataTypes::XmlRead::Read) {
            slicing = 50;
            MissingAttribute("SlicingMS", "PathGeneration");
        }
        int lookAhead = pathLookAhead;
        if (DataTypes::ReadXmlNumber(path, "LookAhead", &lookAhead) != DataTypes::XmlRead::Read) {
            MissingAttribute("LookAhead", "PathGeneration");
        } else if (lookAhead > maxPathLookAhead) {
            // Every interpreter's generator allocates its slots by this number at start-up.
            log.addError("RobotMaster: attribute \"LookAhead\" in line \"PathGeneration\" out of range (at most " +
                         std::to_string(maxPathLookAhead) + "): " + std::to_string(lookAhead) + ", keeping " +
                         std::to_string(pathLookAhead));
        } else {
            pathLookAhead = lookAhead;
        }
        if (const char* generator = path->Attribute("GeneratorType")) {
            pathGeneratorType = std::string(generator) == "02Linear" ? 1 : 0;
        } else {
            MissingAttribute("GeneratorType", "PathGeneration");
        }
        if (!ReadFloat(path, "SmoothDistCart", &smoothDistCart)) {
            MissingAttribute("SmoothDistCart", "PathGeneration");
        }
        if (!ReadFloat(path, "SmoothDistJoint", &smoothDistJoint)) {
            MissingAttribute("SmoothDistJoint", "PathGeneration");
        }
    } else {
        log.addError("RobotMaster: line \"PathGeneration\" not found in robot ini file!");
    }
    ControllerSettings::instance().set_pathGeneratorFlagOptimize(optimize);
    ControllerSettings::instance().set_pathGeneratorSlicingMS(slicing);

    // ---- Velocities ----
    float jogCart = 200.0f;
    float jogOri = 45.0f;
    float jogJoint = 1.0f;
    if (XMLElement* velocities = robot->FirstChildElement("Velocities")) {
        if (!ReadFloat(velocities, "JogCart", &jogCart)) {
            MissingPlain("JogCart", "Velocities");
        }
        if (!ReadFloat(velocities, "JogOri", &jogOri)) {
            MissingPlain("JogOri", "Velocities");
        }
        if (!ReadFloat(velocities, "JogJoint", &jogJoint)) {
            MissingPlain("JogJoint", "Velocities");
        }
    } else {
        log.add("RobotMaster: line \"Velocities\" not found in robot file! Using default jog velocities.");
    }
    for (int i = 0; i < 3; ++i) {
        jogVelocityCart[i] = jogCart;
        jogVelocityOri[i] = jogOri;
    }
    log.addFormat("RobotMaster: JogVelocities: JogCart=%.2f, JogOri=%.2f, JogJoint=%.2f", static_cast<double>(jogCart),
                  static_cast<double>(jogOri), static_cast<double>(jogJoint));
    // A factor on each joint's maximum velocity: above 1 a jog would run past it, so the jog
    // clamps each joint's velocity to its maximum.
    if (std::fabs(jogJoint) > 1.0f) {
        log.addFormat("RobotMaster: JogJoint=%.2f would jog faster than the joints' maximum velocities; jog is "
                      "clamped to them",
                      static_cast<double>(jogJoint));
    }
    jogVelocityJoint = jogJoint;

    // ---- AccelerationJog ----
    if (XMLElement* accel = robot->FirstChildElement("AccelerationJog")) {
        const struct {
            const char* name;
            float* value;
        } base[] = {
            {"AccelJogJointDegPerSec2", &accelJogJoint},     {"FastDecelJogJointDegPerSec2", &fastDecelJogJoint},
            {"AccelJogCartMMPerSec2", &accelJogCartMM},      {"FastDecelJogCartMMPerSec2", &fastDecelJogCartMM},
            {"AccelJogCartDegPerSec2", &accelJogCartDeg},    {"FastDecelJogCartDegPerSec2", &fastDecelJogCartDeg},
        };
        for (const auto& item : base) {
            if (!ReadFloat(accel, item.name, item.value)) {
                MissingPlain(item.name, "AccelerationJog");
            }
        }
        for (int j = 0; j < jointCount; ++j) {
            jogAccelerationPerJoint[j] = accelJogJoint;
            jogFastDecelerationPerJoint[j] = fastDecelJogJoint;
        }
        char name[16];
        for (int j = 0; j < jointCount; ++j) {
            const bool external = j >= 6;
            std::snprintf(name, sizeof name, external ? "AJJE%d" : "AJJA%d", external ? j - 6 : j);
            ReadFloat(accel, name, &jogAccelerationPerJoint[j]);
            std::snprintf(name, sizeof name, external ? "DJJE%d" : "DJJA%d", external ? j - 6 : j);
            ReadFloat(accel, name, &jogFastDecelerationPerJoint[j]);
        }
        if (DataTypes::QueryXmlBoolAttribute(accel, "Active", &jogAccelerationActive) != XML_SUCCESS) {
            MissingAttribute("Active", "AccelerationJog");
        }
        if (jogAccelerationActive) {
            log.addFormat("RobotMaster: JogAccelerations/FastDecay: Active=%d Joint=%.2f/%.2f [deg/s2], "
                          "Cart=%.2f/%.2f [mm/s2], CartOri=%.2f/%.2f [deg/s2]",
                          jogAccelerationActive ? 1 : 0, static_cast<double>(accelJogJoint),
                          static_cast<double>(fastDecelJogJoint), static_cast<double>(accelJogCartMM),
                          static_cast<double>(fastDecelJogCartMM), static_cast<double>(accelJogCartDeg),
                          static_cast<double>(fastDecelJogCartDeg));
        }
    } else {
        log.add("RobotMaster: line \"AccelerationJog\" not found in robot file! Using default mechanism.");
    }

    // ---- ZeroTorque ----
    for (bool& flag : zeroTorqueAllowed) {
        flag = false;
    }
    if (XMLElement* zero = robot->FirstChildElement("ZeroTorque")) {
        bool any = false;
        char name[8];
        for (int n = 1; n <= 16; ++n) {
            std::snprintf(name, sizeof name, "A%d", n);
            const char* text = zero->Attribute(name);
            zeroTorqueAllowed[n - 1] = text != nullptr && Lower(text) == "true";
            any = any || zeroTorqueAllowed[n - 1];
        }
        if (!any) {
            log.add("RobotMaster: Zero Torque not enabled for any joint");
        } else {
            const bool* z = zeroTorqueAllowed;
            log.addFormat("RobotMaster: Zero Torque mode enabled for joints: %d %d %d %d %d %d %d %d %d", z[0], z[1],
                          z[2], z[3], z[4], z[5], z[6], z[7], z[8]);
        }
    } else {
        log.add("RobotMaster: line \"ZeroTorque\" not found in robot file! Disabling Zero Torque mode.");
    }
    return 0;
}

bool RobotMaster::UpdateConfigurationFile()
{
    if (!kinematic) {
        return false;
    }
    LogSingleton& log = LogSingleton::instance();
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(robotFilePath.c_str()) != XML_SUCCESS) {
        log.addError("RobotMaster: Updating robot configuration: Could not parse configuration file correctly: " +
                     robotFilePath);
        return false;
    }
    const bool xmlText = DataTypes::IsXmlText(doc);
    XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        log.addError("RobotMaster: line Robot not found in robot configuration file!");
        return false;
    }
    kinematic->UpdateConfigurationFile(&doc, robot);

    XMLElement* brake = robot->FirstChildElement("Brake");
    if (brake == nullptr) {
        brake = robot->InsertNewChildElement("Brake");
    }
    const int brakeChannel = brakeOutput.load();
    brake->SetAttribute("Active", brakeChannel >= 0 ? "True" : "False");
    brake->SetAttribute("DOutChannel", brakeChannel);

    float limits[9][2] = {};
    kinematic->GetMinMaxValues(limits);
    XMLElement* minMax = robot->FirstChildElement("SoftwareMinMax");
    if (minMax == nullptr) {
        minMax = robot->InsertNewChildElement("SoftwareMinMax");
    }
    const int joints = std::min(kinematic->nrRobotJoints, 6);
    char name[16];
    for (int i = 1; i <= joints; ++i) {
        std::snprintf(name, sizeof name, "A%dMin", i);
        minMax->SetAttribute(name, limits[i - 1][0]);
        std::snprintf(name, sizeof name, "A%dMax", i);
        minMax->SetAttribute(name, limits[i - 1][1]);
    }

    std::string content;
    if (!DataTypes::PrintReadableDocument(doc, "Robot", &content, xmlText)) {
        log.addError("RobotMaster: Updating robot configuration: the updated " + robotFilePath +
                     " would not read back, the file is left as it was");
        return false;
    }
    int error = 0;
    if (!Filesystem::ReplaceFile(robotFilePath, content, &error)) {
        log.addError("RobotMaster: Updating robot configuration: Could not write " + robotFilePath + ": " +
                     std::strerror(error));
        return false;
    }
    log.addFormat("RobotMaster: robot configuration file %s updated", robotFilePath.c_str());
    return true;
}

namespace {

long long MonotonicMs(const Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonotonicNow().time_since_epoch()).count();
}

} // namespace

bool RobotMaster::WriteRobotFileLocked()
{
    // Cleared before the write: whatever it leaves unwritten sets it again.
    robotFileUpdatePending.store(false);
    if (UpdateConfigurationFile()) {
        return true;
    }
    // Without a kinematic there is nothing a later try could write.
    if (kinematic) {
        robotFileUpdatePending.store(true);
        robotFileFailedAtMs = MonotonicMs(*clock);
    }
    return false;
}

bool RobotMaster::QueueUpdateRobotFile()
{
    std::lock_guard<std::mutex> lock(robotFileMutex);
    return WriteRobotFileLocked();
}

bool RobotMaster::UpdateConfiguration(bool force)
{
    if (!robotFileUpdatePending.load()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(robotFileMutex);
    if (!robotFileUpdatePending.load()) {
        return true;
    }
    if (!force && MonotonicMs(*clock) - robotFileFailedAtMs < robotFileRetryMs) {
        return false;
    }
    return WriteRobotFileLocked();
}
