// The project file's sections of digital I/O modules, output tables, PLC interface and PLC triggers.
#include "core/PLCInterface.h"
#include "foundation/ControllerSettings.h"

#include <tinyxml2.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string>

#include "core/PLCInterfaceTrigger.h"
#include "core/RobotMaster.h"
#include "foundation/XmlAttributes.h"
#include "foundation/XmlBoolean.h"

namespace PLCInterface {

namespace {

// Only the letters A to Z are changed, independent of the locale. A null text gives an empty
// string.
std::string Lower(const char* text)
{
    std::string s = text != nullptr ? text : "";
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// The channel attributes of "PLCInterfaceIn" and "PLCInterfaceOut", named like their members;
// a missing one means no channel (-1).
struct ChannelAttribute {
    const char* name;
    // A pointer to member lets one loop fill different fields of the configuration from a table.
    int PLCInterfaceConfig::*channel;
};

// Each attribute is looked up by its name, so the order of the rows has no effect. A new input
// channel needs a row here to be read and one in WritePLCInterface to be saved.
const ChannelAttribute inputChannels[] = {
    {"RequestReferenceNumber", &PLCInterfaceConfig::RequestReferenceNumber},
    {"EnableNumber", &PLCInterfaceConfig::EnableNumber},
    {"PlayNumber", &PLCInterfaceConfig::PlayNumber},
    {"PauseNumber", &PLCInterfaceConfig::PauseNumber},
    {"StartMissionNumber", &PLCInterfaceConfig::StartMissionNumber},
    {"ShutdownNumber", &PLCInterfaceConfig::ShutdownNumber},
    {"AltStartNumber", &PLCInterfaceConfig::AltStartNumber},
    {"AltStopNumber", &PLCInterfaceConfig::AltStopNumber},
    {"AddJointNumber", &PLCInterfaceConfig::AddJointNumber},
    {"AddLinearNumber", &PLCInterfaceConfig::AddLinearNumber},
};

const ChannelAttribute outputChannels[] = {
    {"NoFaultNumber", &PLCInterfaceConfig::NoFaultNumber},
    {"RobotIsReferenced", &PLCInterfaceConfig::RobotIsReferenced},
    {"MissionRunningNumber", &PLCInterfaceConfig::MissionRunningNumber},
    {"FaultNumber", &PLCInterfaceConfig::FaultNumber},
    {"ProgramNotRunningNumber", &PLCInterfaceConfig::ProgramNotRunningNumber},
    {"ProgramRunningNumber", &PLCInterfaceConfig::ProgramRunningNumber},
};

void ReadChannels(const tinyxml2::XMLElement* element, const ChannelAttribute* table, std::size_t count,
                  PLCInterfaceConfig* c)
{
    for (std::size_t i = 0; i < count; ++i) {
        // Every field in the table is overwritten, so a channel set earlier does not survive an
        // element that lacks its attribute. The index and the dot bind tighter than ->*, so the
        // member pointer is taken from the row first.
        c->*table[i].channel = DataTypes::XmlNumberOr(element, table[i].name, -1);
    }
}

// Appended to a quoted section name, hence the leading space. The callers wrap the first part in
// std::string because two character pointers cannot be added.
const char* notActive = " not found in project file! PLCInterface is not active!";

} // namespace

void ReadDIOModules(tinyxml2::XMLElement* projectFile, RobotMaster* rm)
{
    LogSingleton& log = LogSingleton::instance();
    tinyxml2::XMLElement* module = projectFile->FirstChildElement("DIOModule");
    if (module == nullptr) {
        log.addError("Project: Line \"DIOModule\" not found in project file!");
        return;
    }
    for (; module != nullptr; module = module->NextSiblingElement("DIOModule")) {
        const int id = DataTypes::XmlNumberOr(module, "ID", -1);
        if (id < 0) {
            log.addError("Project: CAN ID not found in DIOModule tag!");
            // One element without a usable ID does not stop the others; a negative ID is treated
            // like a missing one.
            continue;
        }
        rm->InitDIOModule(id);
    }
}

// Changes only the table entries the file names. An output without an element, or an element
// without one of the two state attributes, leaves that entry as it was. If a number occurs twice,
// the later element wins for each attribute it has.
void ReadDOuts(tinyxml2::XMLElement* projectFile, RobotMaster* rm)
{
    LogSingleton& log = LogSingleton::instance();
    for (tinyxml2::XMLElement* out = projectFile->FirstChildElement("DOut"); out != nullptr;
         out = out->NextSiblingElement("DOut")) {
        const char* number = out->Attribute("Number");
        if (number == nullptr) {
            continue;
        }
        // The number stays a long until the range is checked. A huge value is clamped by strtol
        // and then rejected, where an early cast to int could have turned it into a valid index.
        const long n = std::strtol(number, nullptr, 10);
        // The tables have one entry per output: a number beyond them must not write anywhere.
        if (n < 0 || n >= RobotMaster::maxIOs) {
            log.addFormat("Project: DOut Number %ld out of range (0 to 63), element ignored", n);
            continue;
        }
        if (const char* reset = out->Attribute("ResetState")) {
            rm->Outputs().SetOutputOnReset(static_cast<int>(n), DOutTargetStateFromString(reset));
        }
        if (const char* error = out->Attribute("ErrorState")) {
            rm->Outputs().SetOutputOnError(static_cast<int>(n), DOutTargetStateFromString(error));
        }
    }
}

void ReadPLCInterface(tinyxml2::XMLElement* projectFile, PLCInterfaceConfig* c)
{
    LogSingleton& log = LogSingleton::instance();
    tinyxml2::XMLElement* main = projectFile->FirstChildElement("PLCInterface");
    if (main == nullptr) {
        log.addError(std::string("Project: Line \"PLCInterface\"") + notActive);
        return;
    }
    // Active is read before the companion elements because each of those, when missing, switches
    // it off again; reading it last would undo that.
    c->Active = DataTypes::XmlBoolAttribute(main, "Active", false);
    c->AutoConnect = DataTypes::XmlBoolAttribute(main, "AutoConnect", false);

    if (tinyxml2::XMLElement* in = projectFile->FirstChildElement("PLCInterfaceIn")) {
        ReadChannels(in, inputChannels, std::size(inputChannels), c);
    } else {
        log.addError(std::string("Project: Line \"PLCInterfaceIn\"") + notActive);
        // Reading goes on with the interface off, so the remaining sections are still loaded and
        // each missing one gets its own log line. The input channels keep the values they had.
        c->Active = false;
    }

    if (tinyxml2::XMLElement* out = projectFile->FirstChildElement("PLCInterfaceOut")) {
        ReadChannels(out, outputChannels, std::size(outputChannels), c);
    } else {
        log.addError(std::string("Project: Line \"PLCInterfaceOut\"") + notActive);
        c->Active = false;
    }

    if (tinyxml2::XMLElement* seq = projectFile->FirstChildElement("PLCInterfaceRefSequence")) {
        for (int i = 0; i < ReferenceSequence::steps; ++i) {
            // The step index is part of the attribute name: step 3 reads "JointToRef3" and
            // "RefDelay3".
            const std::string k = std::to_string(i);
            // A missing joint becomes -1, an empty step that ReferenceSequence::Advance passes
            // over without referencing anything.
            c->JointToRef[i] = DataTypes::XmlNumberOr(seq, ("JointToRef" + k).c_str(), -1);
            // The delay is in whole seconds, counted from the last step that had a joint; without
            // the attribute it is 5.
            c->RefDelay[i] = DataTypes::XmlNumberOr(seq, ("RefDelay" + k).c_str(), 5);
        }
    } else {
        log.addError(std::string("Project: Line \"PLCInterfaceRefSequence\"") + notActive);
        c->Active = false;
    }
}

// A faulty trigger is stored switched off instead of being dropped, so it keeps its place in the
// list and is written back by WritePLCTriggers. It also takes one of the limited trigger slots.
// New triggers are appended; the list is not cleared here, so a caller that wants only the file's
// triggers has to clear it before.
void ReadPLCTriggers(tinyxml2::XMLElement* projectFile, RobotMaster* rm)
{
    using PLCTrigger::PLCInterfaceTrigger;
    LogSingleton& log = LogSingleton::instance();
    for (tinyxml2::XMLElement* e = projectFile->FirstChildElement("PLCTrigger"); e != nullptr;
         e = e->NextSiblingElement("PLCTrigger")) {
        bool active = DataTypes::XmlBoolAttribute(e, "Active", true);
        PLCInterfaceTrigger::SignalType signal = PLCInterfaceTrigger::DIn;
        // Stays -1 when neither or both signal attributes are present; EvaluateTriggers skips such
        // a trigger.
        int channel = -1;
        const bool hasDIn = e->Attribute("DIn") != nullptr;
        const bool hasGSig = e->Attribute("GSig") != nullptr;
        if (hasDIn && hasGSig) {
            active = false;
            log.addError("Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger.");
        } else if (hasDIn) {
            channel = DataTypes::XmlNumberOr(e, "DIn", -1);
        } else if (hasGSig) {
            signal = PLCInterfaceTrigger::GSig;
            channel = DataTypes::XmlNumberOr(e, "GSig", -1);
        }

        // A missing or unknown type leaves Program as the target, and it is the cleared active
        // flag that keeps the trigger from starting anything.
        PLCInterfaceTrigger::TargetType target = PLCInterfaceTrigger::Program;
        if (const char* type = e->Attribute("Type")) {
            // Compared in lower case, so the "Mission" and "Program" that WritePLCTriggers writes
            // are recognised, as is any other capitalisation.
            const std::string t = Lower(type);
            if (t == "mission") {
                target = PLCInterfaceTrigger::Mission;
            } else if (t != "program") {
                active = false;
                log.addError("Error in Project: PLCTrigger type is invalid! Disabling trigger.");
            }
        } else {
            active = false;
            log.addError("Error in Project: PLCTrigger type not defined! Disabling trigger.");
        }

        std::string name;
        if (const char* n = e->Attribute("Name")) {
            name = n;
        } else {
            active = false;
            log.addError("Error in Project: PLCTrigger program not defined! Disabling trigger.");
        }
        rm->Outputs().AddPLCTrigger(PLCInterfaceTrigger(active, signal, channel, target, name));
    }
    // Read back from the controller because AddPLCTrigger refuses triggers beyond its limit: with
    // twelve elements and an empty list before, ten are reported here.
    const std::vector<PLCInterfaceTrigger> loaded = rm->Outputs().GetPLCTriggers();
    log.addFormat("Project: %d PLC triggers loaded:", static_cast<int>(loaded.size()));
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        // The index is the list position from 0, the same number EvaluateTriggers logs when the
        // trigger fires.
        log.addFormat("   Trigger %d: %s", static_cast<int>(i), loaded[i].ToString().c_str());
    }
}

void LogPLCInterfaceConfig(const PLCInterfaceConfig& c)
{
    LogSingleton& log = LogSingleton::instance();
    log.addFormat("PLC-Interface: Active = %d", c.Active ? 1 : 0);
    log.addFormat("PLC-Interface: Inputs:  Enable=%d, Reference=%d, Play=%d, Pause=%d", c.EnableNumber,
                  c.RequestReferenceNumber, c.PlayNumber, c.PauseNumber);
    log.addFormat("PLC-Interface: Inputs: AltStart=%d, AltStop=%d", c.AltStartNumber, c.AltStopNumber);
    log.addFormat("PLC-Interface, Inputs: AddJointCmd=%d, AddLinearCmd=%d, StartPltfMission", c.AddJointNumber,
                  c.AddLinearNumber);
    log.addFormat("PLC-Interface: Outputs: Fault=%d, NoFault=%d, Running=%d, NotRunning=%d, Referenced=%d",
                  c.FaultNumber, c.NoFaultNumber, c.ProgramRunningNumber, c.ProgramNotRunningNumber,
                  c.RobotIsReferenced);
    log.addFormat("PLC-Interface: Outputs: PltfMissionRunning=%d", c.MissionRunningNumber);
    // Lists the joints in step order without their delays; -1 marks an empty step. The format has
    // one placeholder for each of the nine steps, so a change of ReferenceSequence::steps must be
    // repeated here.
    log.addFormat("PLC-Interface: RefSequence: %d %d %d %d %d %d %d %d %d", c.JointToRef[0], c.JointToRef[1],
                  c.JointToRef[2], c.JointToRef[3], c.JointToRef[4], c.JointToRef[5], c.JointToRef[6],
                  c.JointToRef[7], c.JointToRef[8]);
}

} // namespace PLCInterface
