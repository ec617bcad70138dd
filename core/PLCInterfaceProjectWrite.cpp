// Write-back of the project file's sections of digital I/O modules, output tables, PLC interface and PLC triggers.
#include "core/PLCInterface.h"
#include "foundation/ControllerSettings.h"

#include <tinyxml2.h>

#include "core/RobotMaster.h"

namespace PLCInterface {

namespace {

using tinyxml2::XMLElement;

// The document owns the new element, so nobody has to delete it. after must be a child of
// projectFile; with null the element goes to the end.
XMLElement* InsertNewAfter(XMLElement* projectFile, XMLElement* after, const char* name)
{
    XMLElement* element = projectFile->GetDocument()->NewElement(name);
    if (after != nullptr) {
        projectFile->InsertAfterChild(after, element);
    } else {
        projectFile->InsertEndChild(element);
    }
    return element;
}

// An existing element keeps its position and the attributes the caller does not set; after then
// has no effect.
XMLElement* FirstOrNewAfter(XMLElement* projectFile, XMLElement* after, const char* name)
{
    if (XMLElement* existing = projectFile->FirstChildElement(name)) {
        return existing;
    }
    return InsertNewAfter(projectFile, after, name);
}

void RemoveAll(XMLElement* projectFile, const char* name)
{
    // Searches from the start each time because DeleteChild frees the element, and its sibling
    // link with it. The callers' after must not be one of the removed elements, as they use it
    // afterwards.
    while (XMLElement* e = projectFile->FirstChildElement(name)) {
        projectFile->DeleteChild(e);
    }
}

} // namespace

XMLElement* WriteDIOModules(XMLElement* projectFile, XMLElement* after, const unsigned char (&ids)[3])
{
    // element walks the modules already in the file. With IDs 5, 0, 7 and four elements, the first
    // gets 5, the second is removed, the third gets 7 and the fourth stays untouched.
    XMLElement* element = projectFile->FirstChildElement("DIOModule");
    for (unsigned char id : ids) {
        if (id != 0) {
            if (element == nullptr) {
                after = InsertNewAfter(projectFile, after, "DIOModule");
            } else {
                after = element;
                element = element->NextSiblingElement("DIOModule");
            }
            after->SetAttribute("ID", static_cast<int>(id));
        } else if (element != nullptr) {
            // The next module is fetched before the deletion, which frees this one.
            XMLElement* next = element->NextSiblingElement("DIOModule");
            projectFile->DeleteChild(element);
            element = next;
        }
    }
    return after;
}

XMLElement* WriteDOuts(XMLElement* projectFile, XMLElement* after, const RobotMaster& rm)
{
    RemoveAll(projectFile, "DOut");
    // Each table is copied once under its lock, so the loop works on fixed values while clients
    // may go on changing outputs.
    const OutputsAndPlc::OutputTable onReset = rm.Outputs().OutputsOnReset();
    const OutputsAndPlc::OutputTable onError = rm.Outputs().OutputsOnError();
    for (int i = 0; i < RobotMaster::maxIOs; ++i) {
        const DOutTargetState reset = onReset[static_cast<std::size_t>(i)];
        const DOutTargetState error = onError[static_cast<std::size_t>(i)];
        // If only one state is set, the element is still written with both attributes, the other
        // one as NoChange.
        if (reset == DOutTargetState::NoChange && error == DOutTargetState::NoChange) {
            continue;
        }
        after = InsertNewAfter(projectFile, after, "DOut");
        after->SetAttribute("Number", i);
        after->SetAttribute("Name", "");
        after->SetAttribute("ResetState", DOutTargetStateToString(reset).c_str());
        after->SetAttribute("ErrorState", DOutTargetStateToString(error).c_str());
    }
    return after;
}

XMLElement* WritePLCInterface(XMLElement* projectFile, XMLElement* after, const PLCInterfaceConfig& c)
{
    // The three elements are chained: each new one goes behind the one before it. Those already in
    // the file stay where they are, so the returned element may stand elsewhere than behind after.
    XMLElement* main = FirstOrNewAfter(projectFile, after, "PLCInterface");
    main->SetAttribute("Active", c.Active ? "true" : "false");
    main->SetAttribute("AutoConnect", c.AutoConnect ? "true" : "false");

    XMLElement* in = FirstOrNewAfter(projectFile, main, "PLCInterfaceIn");
    // The unnamed struct serves both arrays. The names must match those in the reader's channel
    // tables, or the value is read back as -1.
    const struct {
        const char* name;
        int value;
    } inputs[] = {{"EnableNumber", c.EnableNumber},
                  {"PlayNumber", c.PlayNumber},
                  {"PauseNumber", c.PauseNumber},
                  {"AltStartNumber", c.AltStartNumber},
                  {"AltStopNumber", c.AltStopNumber},
                  {"RequestReferenceNumber", c.RequestReferenceNumber},
                  {"ShutdownNumber", c.ShutdownNumber},
                  {"AddJointNumber", c.AddJointNumber},
                  {"AddLinearNumber", c.AddLinearNumber},
                  {"StartMissionNumber", c.StartMissionNumber}},
      outputs[] = {{"NoFaultNumber", c.NoFaultNumber},
                   {"FaultNumber", c.FaultNumber},
                   {"ProgramRunningNumber", c.ProgramRunningNumber},
                   {"ProgramNotRunningNumber", c.ProgramNotRunningNumber},
                   {"RobotIsReferenced", c.RobotIsReferenced},
                   {"MissionRunningNumber", c.MissionRunningNumber}};
    for (const auto& a : inputs) {
        in->SetAttribute(a.name, a.value);
    }
    XMLElement* out = FirstOrNewAfter(projectFile, in, "PLCInterfaceOut");
    for (const auto& a : outputs) {
        out->SetAttribute(a.name, a.value);
    }
    return out;
}

XMLElement* WritePLCTriggers(XMLElement* projectFile, XMLElement* after,
                             const std::vector<PLCTrigger::PLCInterfaceTrigger>& triggers)
{
    using PLCTrigger::PLCInterfaceTrigger;
    // With an empty list the old elements still go, and after is returned unchanged.
    RemoveAll(projectFile, "PLCTrigger");
    for (const PLCInterfaceTrigger& t : triggers) {
        after = InsertNewAfter(projectFile, after, "PLCTrigger");
        after->SetAttribute("Active", t.Active ? "True" : "False");
        // Exactly one signal attribute is written, since ReadPLCTriggers disables a trigger that
        // has both.
        after->SetAttribute(t.signalType == PLCInterfaceTrigger::GSig ? "GSig" : "DIn", t.Channel);
        after->SetAttribute("Type", t.targetType == PLCInterfaceTrigger::Mission ? "Mission" : "Program");
        after->SetAttribute("Name", t.FileName.c_str());
    }
    return after;
}

} // namespace PLCInterface
