// The "CONFIG" requests of a text connection: I/O modules, output defaults, joint limits, PLC
// interface and triggers, brake, program default state, tool and virtual box; the write-back of a
// change goes to the project file (debounced) or the robot file (at once). A robot file that could
// not be written is told to the asking client; the change stays in effect and is written later.
#include "interfaces/ComServer.h"
#include "interfaces/ComServerConfigWords.h"

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/Tool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

using ComServerConfig::Number;
using ComServerConfig::TrueFalse;
using ComServerConfig::WordScan;

namespace {

// The PLC interface numbers in the order of the wire (and of the project file's attributes).
int PLCInterfaceConfig::*const plcWireOrder[16] = {
    &PLCInterfaceConfig::EnableNumber,         &PLCInterfaceConfig::RequestReferenceNumber,
    &PLCInterfaceConfig::PlayNumber,           &PLCInterfaceConfig::NoFaultNumber,
    &PLCInterfaceConfig::ProgramRunningNumber, &PLCInterfaceConfig::RobotIsReferenced,
    &PLCInterfaceConfig::PauseNumber,          &PLCInterfaceConfig::AltStartNumber,
    &PLCInterfaceConfig::AltStopNumber,        &PLCInterfaceConfig::StartMissionNumber,
    &PLCInterfaceConfig::ShutdownNumber,       &PLCInterfaceConfig::AddJointNumber,
    &PLCInterfaceConfig::AddLinearNumber,      &PLCInterfaceConfig::FaultNumber,
    &PLCInterfaceConfig::ProgramNotRunningNumber, &PLCInterfaceConfig::MissionRunningNumber,
};

// Items that change something; every other item is open to every connection. A passive client
// changes nothing.
const char* const changingItems[] = {
    "SetDIOModules", "SetDOutDefaults", "SetKinematicLimits", "SetPLCInterface", "SetPLCInterfaceEnabled",
    "ClearPLCTriggers", "AddPLCTrigger", "SetBrake", "SetProgramDefaultState", "SetCamera", "ClearCameras",
    "SetExternalAxes", "SetExternalAxis", "SetTool", "SetVBox", "SetModbus", "SetCloudConnection", "SetCloudInfo",
};

// Exact, case-sensitive match against the table. A new item that changes something has to be
// entered there as well, since a name that is not found counts as read-only and HandleConfig then
// lets a passive client run it.
bool IsChanging(const std::string& item)
{
    return std::any_of(std::begin(changingItems), std::end(changingItems),
                       [&item](const char* word) { return item == word; });
}

// Writes the reason to the log only. The client hears nothing from here, so a caller that wants to
// tell it sends its own CONFIGERROR line, as the tool and joint limit items do.
void Refused(const std::string& item, const char* why)
{
    LogSingleton::instance().addFormat("KVT-Server: CONFIG %s refused, %s", item.c_str(), why);
}

} // namespace

// Called by the handlers after they have changed a setting that belongs to the project. Without a
// project manager the request is dropped and the change lives in memory only.
void ComServer::QueueProjectWriteBack()
{
    if (pm_ != nullptr) {
        pm_->QueueUpdateProjectFile();
    }
}

// Returns true when the item was recognised, not when it succeeded: refused values, parse errors
// and changes from a passive client count as handled too. False means that no handler knows the
// item.
bool ComServer::HandleConfig(const char* frame, const std::vector<std::string>& words)
{
    // The handlers index words[3] and use rm_ without checking either, so both are settled here.
    // Words 0 to 2 are the start mark, the counter and CONFIG; the item follows as word 3 and its
    // values start at word 4.
    if (words.size() < 4 || rm_ == nullptr) {
        return false;
    }
    const std::string& item = words[3];
    // A passive client's change ends here with true, without a reply or a log line, so it is not
    // mistaken for an unknown item.
    if (IsChanging(item) && !IsActive()) {
        return true;
    }
    // Each handler returns false for an item it does not know, and the || chain stops at the first
    // one that does. An item name must therefore belong to one handler; a second handler for the
    // same name would not be reached.
    if (ConfigIO(frame, words) || ConfigLimits(frame, words) || ConfigPLC(words) || ConfigDevices(words) ||
        ConfigServices(frame, words)) {
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- I/O modules, outputs, brake

bool ComServer::ConfigIO(const char* frame, const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    const std::string& item = words[3];
    if (item == "GetDIOModules") {
        // Without a protocol the three zeros stay and are sent as the answer, so the client gets a
        // complete line in either case.
        unsigned char ids[3] = {0, 0, 0};
        if (rm_->Protocol()) {
            rm_->Protocol()->GetDIOModuleIDs(ids[0], ids[1], ids[2]);
        }
        SendToClient("CONFIG DIOModules " + std::to_string(ids[0]) + " " + std::to_string(ids[1]) + " " +
                     std::to_string(ids[2]));
    } else if (item == "SetDIOModules") {
        int counter = 0;
        int ids[3] = {0, 0, 0};
        // The four conversions are the counter and the three ids. The closing KVTEND is literal
        // text and adds nothing to the result, so its absence is not noticed here.
        if (std::sscanf(frame, "KVTSTART %d CONFIG SetDIOModules %d %d %d KVTEND", &counter, &ids[0], &ids[1],
                        &ids[2]) != 4) {
            log.add("KVT-Server: ERROR, received SetDIOModules request but could not parse parameters");
            return true;
        }
        // Keeps the low byte, because the protocol takes the ids as unsigned char and the log line
        // below should show what was really set: 261 becomes 5 and -1 becomes 255.
        for (int& id : ids) {
            id &= 0xff;
        }
        if (rm_->Protocol()) {
            rm_->Protocol()->SetDIOModuleIDs(static_cast<unsigned char>(ids[0]), static_cast<unsigned char>(ids[1]),
                                             static_cast<unsigned char>(ids[2]));
        }
        log.addFormat("KVT-Server: DIO module configuration changed, CAN-IDs: %d %d %d", ids[0], ids[1], ids[2]);
        QueueProjectWriteBack();
    } else if (item == "GetDOutDefaults") {
        // Four 64-bit words with two bits per output. Words 0 and 1 hold the reset states of
        // outputs 0 to 31 and of those from 32 on, words 2 and 3 the error states in the same
        // split.
        unsigned long long packed[4] = {0, 0, 0, 0};
        const OutputsAndPlc::OutputTable onReset = rm_->Outputs().OutputsOnReset();
        const OutputsAndPlc::OutputTable onError = rm_->Outputs().OutputsOnError();
        for (int i = 0; i < RobotMaster::maxIOs; ++i) {
            // Output 33 gives 33 % 32 = 1, so shift 2 in the second word of each pair; a state of
            // 2 there adds 2 << 2 = 8. The state is widened to 64 bits before shifting, as shifts
            // go up to 62 and would overrun a 32-bit value.
            const unsigned long long shift = 2u * static_cast<unsigned>(i % 32);
            const int half = i < 32 ? 0 : 1;
            const std::size_t at = static_cast<std::size_t>(i);
            packed[half] |= static_cast<unsigned long long>(DOutTargetStateToUInt(onReset[at])) << shift;
            packed[2 + half] |= static_cast<unsigned long long>(DOutTargetStateToUInt(onError[at])) << shift;
        }
        // The longest text is 20 characters of heading, four times 16 hex digits and three blanks,
        // 87 in all, so 128 bytes hold it with the terminator.
        char text[128];
        std::snprintf(text, sizeof text, "CONFIG DOutDefaults %llx %llx %llx %llx", packed[0], packed[1], packed[2],
                      packed[3]);
        SendToClient(text);
    } else if (item == "SetDOutDefaults") {
        WordScan scan(words);
        unsigned long long packed[4] = {0, 0, 0, 0};
        // All four words are read before any output is touched, so a request that breaks off
        // halfway leaves both tables as they were.
        for (unsigned long long& word : packed) {
            scan.Hex(word);
        }
        if (!scan.Ok()) {
            log.add("KVT-Server: ERROR, received SetDOutDefaults request but could not parse parameters");
            return true;
        }
        // Unpacks with the same shift and word split that GetDOutDefaults packs with. The two
        // loops must change together, or a client that writes back what it read would alter other
        // outputs.
        for (int i = 0; i < RobotMaster::maxIOs; ++i) {
            const unsigned shift = 2u * static_cast<unsigned>(i % 32);
            const int half = i < 32 ? 0 : 1;
            rm_->Outputs().SetOutputOnReset(i, DOutTargetStateFromUInt(static_cast<unsigned>(packed[half] >> shift)));
            rm_->Outputs().SetOutputOnError(i,
                                            DOutTargetStateFromUInt(static_cast<unsigned>(packed[2 + half] >> shift)));
        }
        log.add("KVT-Server: DOut defaults set");
        QueueProjectWriteBack();
    } else if (item == "GetBrake") {
        SendToClient("CONFIG Brake " + std::to_string(rm_->Outputs().BrakeOutput()));
    } else if (item == "SetBrake") {
        WordScan scan(words);
        int channel = -1;
        if (!scan.Int(channel)) {
            log.add("KVT-Server: ERROR, received SetBrake request but could not parse parameters");
            return true;
        }
        // Too large a channel is refused, while a negative one is accepted and brought to -1
        // below. So 0 to maxIOs - 1 selects an output, and -5 ends up stored as -1.
        if (channel >= RobotMaster::maxIOs) {
            Refused(item, "no such output");
            return true;
        }
        channel = std::max(channel, -1);
        rm_->Outputs().SetBrakeOutput(channel);
        log.add("KVT-Server: Brake DOut set to", channel);
        // The brake output is kept in the robot file, not in the project, hence this call instead
        // of QueueProjectWriteBack. The new channel is already set when it runs, so the error line
        // reports only the failed write.
        if (!rm_->QueueUpdateRobotFile()) {
            SendToClient("CONFIGERROR Brake write_failed");
        }
    } else if (item == "GetProgramDefaultState") {
        SendToClient("CONFIG ProgramDefaultState " +
                     std::to_string(rm_->MotionInterpreter().programDefaultState.load() != 0 ? 1 : 0));
    } else if (item == "SetProgramDefaultState") {
        WordScan scan(words);
        int state = 0;
        if (!scan.Int(state)) {
            log.add("KVT-Server: ERROR, received SetProgramDefaultState request but could not parse parameters");
            return true;
        }
        // Reduced to 0 or 1 before it is stored, so 7 is kept and logged as 1. The value is an
        // atomic because it is shared with the motion interpreter.
        state = state != 0 ? 1 : 0;
        rm_->MotionInterpreter().programDefaultState.store(state);
        log.add("KVT-Server: Program default state set to", state);
        QueueProjectWriteBack();
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- joint limits, virtual box, tool

bool ComServer::ConfigLimits(const char* frame, const std::vector<std::string>& words)
{
    LogSingleton& log = LogSingleton::instance();
    const std::string& item = words[3];
    RobotKinematic* kinematic = rm_->Kinematic();
    if (item == "GetKinematicLimits") {
        std::string text = "CONFIG KinematicLimits";
        // Without a kinematic the bare heading is sent, with no pairs after it. Otherwise each
        // robot joint adds its minimum and then its maximum, joint 0 first.
        if (kinematic != nullptr) {
            float limits[9][2] = {};
            kinematic->GetMinMaxValues(limits);
            const int joints = std::min(kinematic->nrRobotJoints, RobotKinematic::maxJoints);
            for (int j = 0; j < joints; ++j) {
                text += " " + Number(limits[j][0], 5) + " " + Number(limits[j][1], 5);
            }
        }
        SendToClient(text);
    } else if (item == "SetKinematicLimits") {
        int counter = 0;
        float v[18] = {};
        // Reads from the raw frame and stops at the first word that is not a number, normally the
        // end mark, so the result tells how many values came. It includes the counter: two pairs
        // give n = 5.
        int n = std::sscanf(frame,
                            "KVTSTART %d CONFIG SetKinematicLimits %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f "
                            "%f %f",
                            &counter, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                            &v[11], &v[12], &v[13], &v[14], &v[15], &v[16], &v[17]);
        // sscanf returns -1 when the input ends before the first conversion. Raising that to 0
        // keeps the ranges computed from n valid.
        n = std::max(n, 0);
        // %f also accepts words such as "nan" and "inf", which would spoil later comparisons with
        // the limits. Only the n - 1 values that were received are checked.
        if (!std::all_of(v, v + std::max(n - 1, 0), [](float x) { return std::isfinite(x); })) {
            Refused(item, "a value is not a finite number");
            SendToClient("CONFIGERROR KinematicLimits invalid");
            return true;
        }
        if (n >= 3 && kinematic != nullptr) {
            log.add("KVT-Server: Setting kinematic limits, number of received values:", n - 1);
            // Whole pairs only: with three values n is 4 and (4 - 1) / 2 = 1, so the third value,
            // a minimum without its maximum, is ignored.
            const int pairs = (n - 1) / 2;
            for (int k = 0; k < pairs; ++k) {
                log.addFormat("KVT-Server: Kin limits axis %d: %f %f", k, static_cast<double>(v[2 * k]),
                              static_cast<double>(v[2 * k + 1]));
            }
            // Joints without a pair keep their limits: a client that names only some joints must
            // not take the others' limits away.
            float limits[9][2] = {};
            // Fills the array with the limits in force, because SetJointLimits takes the complete
            // table and the loop below overwrites only the joints that were named.
            kinematic->GetMinMaxValues(limits);
            const int robotJoints = std::min(pairs, std::min(kinematic->nrRobotJoints, RobotKinematic::maxRobotJoints));
            for (int k = 0; k < pairs; ++k) {
                // The first pairs go to the robot's own joints, further ones to the places from
                // maxRobotJoints on. With a four-joint robot and five pairs, k = 4 goes to
                // maxRobotJoints + 0 and not to index 4, which belongs to a joint this robot
                // lacks. The check that follows stops the loop before a pair lands beyond the last
                // joint.
                const int joint = k < robotJoints ? k : RobotKinematic::maxRobotJoints + (k - robotJoints);
                if (joint >= RobotKinematic::maxJoints) {
                    break;
                }
                limits[joint][0] = v[2 * k];
                limits[joint][1] = v[2 * k + 1];
            }
            // Refused whole, in memory and in the robot file alike.
            std::string why;
            if (!rm_->SetJointLimits(limits, &why)) {
                Refused(item, why.empty() ? "the kinematic refused them" : why.c_str());
                SendToClient("CONFIGERROR KinematicLimits invalid");
                return true;
            }
        }
        if (!rm_->QueueUpdateRobotFile()) {
            SendToClient("CONFIGERROR KinematicLimits write_failed");
        }
    } else if (item == "GetVBox") {
        // These start values are the answer when there is no kinematic: box inactive, with the
        // corners as Vector3 constructs them.
        bool active = false;
        DataTypes::Vector3 min;
        DataTypes::Vector3 max;
        if (kinematic != nullptr) {
            kinematic->GetVirtualBox(&active, &min, &max);
        }
        // The limits go out axis by axis, minimum before maximum, and not corner by corner.
        // SetVBox expects the same order.
        SendToClient(std::string("CONFIG VBox ") + TrueFalse(active) + " " + Number(min.x) + " " + Number(max.x) + " " +
                     Number(min.y) + " " + Number(max.y) + " " + Number(min.z) + " " + Number(max.z));
    } else if (item == "SetVBox") {
        WordScan scan(words);
        std::string activeWord;
        double c[6] = {};
        scan.Text(activeWord);
        for (double& value : c) {
            scan.Double(value);
        }
        // A missing or unreadable value ends the request without a change, a log line or a reply.
        if (!scan.Ok()) {
            return true;
        }
        if (!scan.Finite()) {
            Refused(item, "a value is not a finite number");
            return true;
        }
        // Regroups the axis-wise values into two corners: "True 0 100 -50 50 10 200" gives the
        // minimum (0, -50, 10) and the maximum (100, 50, 200). Only the exact word "True"
        // activates the box; any other spelling, "true" included, switches it off.
        rm_->SetVirtualBox(activeWord == "True", DataTypes::Vector3(c[0], c[2], c[4]),
                           DataTypes::Vector3(c[1], c[3], c[5]));
        QueueProjectWriteBack();
    } else if (item == "GetTool") {
        const std::string tool = ControllerSettings::instance().get_robotGripper();
        // An empty name would leave no word on the line, so "none" stands for it. SetTool turns
        // "none" back into an empty name.
        SendToClient("CONFIG Tool " + (tool.empty() ? std::string("none") : tool));
    } else if (item == "SetTool") {
        WordScan scan(words);
        std::string name;
        if (!scan.Text(name)) {
            Refused(item, "no usable tool name");
            return true;
        }
        if (name == "none") {
            name.clear();
        }
        // Done before the file check, so that the name checked and the name stored are the same
        // one, with forward slashes.
        std::replace(name.begin(), name.end(), '\\', '/');
        // An empty name skips the check, since it means no tool and has no file. A name without a
        // file is refused before the settings change, so the tool in use stays selected.
        if (!name.empty() && !Tool::CheckConfigFileExists(name)) {
            log.addFormat("KVTServer: ERROR: Tool configuration file %s does not exist", name.c_str());
            SendToClient("CONFIGERROR Tool invalid_file");
            return true;
        }
        ControllerSettings::instance().set_robotGripper(name);
        QueueProjectWriteBack();
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- PLC interface and triggers

bool ComServer::ConfigPLC(const std::vector<std::string>& words)
{
    using PLCTrigger::PLCInterfaceTrigger;
    LogSingleton& log = LogSingleton::instance();
    const std::string& item = words[3];
    if (item == "GetPLCInterface") {
        const PLCInterfaceConfig config = ControllerSettings::instance().get_plcInterface();
        std::string text = "CONFIG PLCInterface";
        // Walks the table of member pointers, so the position of a number on the line is decided
        // by plcWireOrder alone. SetPLCInterface walks the same table, which keeps both directions
        // in step.
        for (int PLCInterfaceConfig::*field : plcWireOrder) {
            text += " " + std::to_string(config.*field);
        }
        SendToClient(text);
    } else if (item == "SetPLCInterface") {
        log.add("KVT-Server: Setting PLC interface numbers");
        // A number that does not scan, and every one after it, becomes -1 (no channel).
        WordScan scan(words);
        // Starts from the present settings because the request carries only the 16 numbers. Active
        // and AutoConnect, which are not in the table, would otherwise be reset.
        PLCInterfaceConfig config = ControllerSettings::instance().get_plcInterface();
        for (int PLCInterfaceConfig::*field : plcWireOrder) {
            int number = -1;
            if (!scan.Int(number)) {
                number = -1;
            }
            config.*field = number;
        }
        ControllerSettings::instance().set_plcInterface(config);
        QueueProjectWriteBack();
    } else if (item == "GetPLCInterfaceEnabled") {
        const PLCInterfaceConfig config = ControllerSettings::instance().get_plcInterface();
        SendToClient(std::string("CONFIG PLCInterfaceEnabled ") + TrueFalse(config.Active) + " " +
                     TrueFalse(config.AutoConnect));
    } else if (item == "SetPLCInterfaceEnabled") {
        // A missing word counts as false, as does any spelling other than "True". A request with
        // one value therefore also switches auto connect off.
        const bool active = words.size() > 4 && words[4] == "True";
        const bool autoConnect = words.size() > 5 && words[5] == "True";
        log.add(active ? "KVT-Server: Setting PLC interface enabled" : "KVT-Server: Setting PLC interface disabled");
        log.add(autoConnect ? "KVT-Server: Setting PLC interface auto connect"
                            : "KVT-Server: Setting PLC interface no auto connect");
        // Reads the whole configuration, changes the two flags and stores it again, so the channel
        // numbers are kept.
        PLCInterfaceConfig config = ControllerSettings::instance().get_plcInterface();
        config.Active = active;
        config.AutoConnect = autoConnect;
        ControllerSettings::instance().set_plcInterface(config);
        QueueProjectWriteBack();
    } else if (item == "GetPLCTriggers") {
        const std::vector<PLCInterfaceTrigger> triggers = rm_->Outputs().GetPLCTriggers();
        // An empty list still gets one line, so the client can tell "no triggers" from an answer
        // that has not arrived.
        if (triggers.empty()) {
            SendToClient("CONFIG PLCTrigger 0 0");
            return true;
        }
        const std::string count = std::to_string(triggers.size());
        for (std::size_t i = 0; i < triggers.size(); ++i) {
            const PLCInterfaceTrigger& t = triggers[i];
            // The line is split at blanks, so a blank in the file name would be read as the start
            // of another word. Such a trigger is left out, while the index and the count of the
            // others still refer to the full list.
            if (t.FileName.find(' ') != std::string::npos) {
                continue;
            }
            SendToClient("CONFIG PLCTrigger " + std::to_string(i) + " " + count + " " + TrueFalse(t.Active) + " " +
                         (t.signalType == PLCInterfaceTrigger::DIn ? "DIn" : "GSig") + " " +
                         std::to_string(t.Channel) + " " +
                         (t.targetType == PLCInterfaceTrigger::Program ? "Program" : "Mission") + " " +
                         (t.FileName.empty() ? std::string("none") : t.FileName));
        }
    } else if (item == "ClearPLCTriggers") {
        rm_->Outputs().ClearPLCTriggers();
        log.add("KVT-Server: PLC triggers cleared");
    } else if (item == "AddPLCTrigger") {
        WordScan scan(words);
        std::string active;
        std::string signal;
        int channel = -1;
        std::string target;
        std::string file;
        // The single results are not looked at, because the scan remembers a failure and Ok()
        // reports it after the last word. Nothing has been added by then.
        scan.Text(active);
        scan.Text(signal);
        scan.Int(channel);
        scan.Text(target);
        scan.Text(file);
        if (!scan.Ok()) {
            log.add("KVT-Server: Received incomplete AddPLCTrigger message");
            return true;
        }
        using ComServerConfig::Lower;
        // Upper and lower case do not matter here. Words other than "din" give GSig and words
        // other than "program" give Mission, so "DIN 3 Program none" is a digital input trigger on
        // channel 3 for a program with an empty file name.
        const PLCInterfaceTrigger trigger(
            Lower(active) == "true", Lower(signal) == "din" ? PLCInterfaceTrigger::DIn : PLCInterfaceTrigger::GSig,
            channel, Lower(target) == "program" ? PLCInterfaceTrigger::Program : PLCInterfaceTrigger::Mission,
            file == "none" ? std::string() : file);
        rm_->Outputs().AddPLCTrigger(trigger);
        QueueProjectWriteBack();
        log.addFormat("KVT-Server: PLC-Trigger added: %s", trigger.ToString().c_str());
    } else {
        return false;
    }
    return true;
}
