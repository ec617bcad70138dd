/*
 * Polls a plug-in for a target position and a model class, and passes both to the program through
 * two variables. Interpolate fetches the variables, lends the plug-in plain arrays to fill, copies
 * the results back and stores them. It returns -1 until the plug-in reports a delivery, so the
 * same exchange is repeated call after call. Both variables must exist beforehand, because they
 * are read before they are written.
 */
#include "programs/CommandPlugin.h"

#include <stdexcept>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementContext.h"
#include "programs/StatementSupport.h"

CommandPlugin::CommandPlugin()
{
    className = "CommandPlugin";
    commandType = CommandTypeOther;
}

void CommandPlugin::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/)
{
    const char* name = element != nullptr ? element->Attribute("PluginName") : nullptr;
    const char* position = element != nullptr ? element->Attribute("VarTargetPos") : nullptr;
    const char* modelClass = element != nullptr ? element->Attribute("VarModelClass") : nullptr;
    // Checked before any member is assigned, so a refused element leaves the earlier names in
    // place.
    if (name == nullptr || position == nullptr || modelClass == nullptr) {
        readOk = false;
        LogSingleton::instance().addError("Could not read CommandPlugin, incomplete arguments");
        return;
    }
    pluginName = ToLowerCase(name);
    posVariable = ToLowerCase(position);
    classVariable = ToLowerCase(modelClass);
    readOk = true;
    LogSingleton::instance().add(StatementSupport::Format("   Nr. %d: Plugin: %s PosVariable: %s ClassVariable: %s",
                                                          QueryInt(element, "Nr", 0), pluginName.c_str(),
                                                          posVariable.c_str(), classVariable.c_str()));
}

int CommandPlugin::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state)
{
    Programs::MemoryPosition target;
    Programs::MemoryPosition modelClassRecord;
    GetVariableFromProgramMemory(posVariable, &target);
    GetVariableFromProgramMemory(classVariable, &modelClassRecord);
    if (context == nullptr) {
        throw std::runtime_error("CommandPlugin: no plug-in manager");
    }

    // A reference into target, so the changes made through s below are what gets stored.
    DataTypes::RobotState& s = target.state;
    float pose[16];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Row by row: element (r, c) goes to 4 * r + c, which puts the translation at 3, 7 and
            // 11.
            pose[4 * r + c] = s.pose(r, c);
        }
    }
    float abc[3] = {s.angleA, s.angleB, s.angleC};
    // Remains -1 in the class variable as long as the plug-in sets no class.
    int modelClass = -1;
    const int delivered = context->PluginTarget(pluginName, &modelClass, pose, abc, state);

    // Only the translation and the three angles are taken back. The rotation is derived from the
    // angles, so changes the plug-in makes to the rotation part of the array are ignored.
    s.pose(0, 3) = pose[3];
    s.pose(1, 3) = pose[7];
    s.pose(2, 3) = pose[11];
    s.angleA = abc[0];
    s.angleB = abc[1];
    s.angleC = abc[2];
    s.pose.ABCToMatrix(s.angleA, s.angleB, s.angleC);
    Programs::ProgramMemory& memory = StatementSupport::Memory(*this);
    memory.SetVariable(target, Programs::StoreContentType::CartesianGiven);
    modelClassRecord.value = static_cast<double>(modelClass);
    memory.SetVariable(modelClassRecord, Programs::StoreContentType::Number);

    // Anything but 1 counts as not delivered yet; the log line below is therefore written once per
    // delivery, not once per poll.
    if (delivered != 1) {
        return -1;
    }
    LogSingleton::instance().addFormat("Plugin: X=%.1lf Y=%.1lf Z=%.1lf -- A=%.1lf B=%.1lf C=%.1lf  - ModelClass=%d",
                                       static_cast<double>(pose[3]), static_cast<double>(pose[7]),
                                       static_cast<double>(pose[11]), static_cast<double>(abc[0]),
                                       static_cast<double>(abc[1]), static_cast<double>(abc[2]), modelClass);
    return successor;
}

std::string CommandPlugin::ToString()
{
    return StatementSupport::Format("Command Plugin %s PosVariable: %s ClassVariable: %s - Pre: %d - Succ: %d %d %d",
                                    pluginName.c_str(), posVariable.c_str(), classVariable.c_str(), predecessor,
                                    successor, successor2, successor3);
}
