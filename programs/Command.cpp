#include "programs/Command.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "foundation/XmlBoolean.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

// Statement classes of the element-to-class table. Each header is picked up as soon as it exists.
#if __has_include("programs/CommandLinear.h")
#include "programs/CommandLinear.h"
#endif
#if __has_include("programs/CommandCircular.h")
#include "programs/CommandCircular.h"
#endif
#if __has_include("programs/CommandRelative.h")
#include "programs/CommandRelative.h"
#endif
#if __has_include("programs/CommandJoint.h")
#include "programs/CommandJoint.h"
#endif
#if __has_include("programs/CommandComment.h")
#include "programs/CommandComment.h"
#endif
#if __has_include("programs/CommandPause.h")
#include "programs/CommandPause.h"
#endif
#if __has_include("programs/CommandStop.h")
#include "programs/CommandStop.h"
#endif
#if __has_include("programs/CommandWait.h")
#include "programs/CommandWait.h"
#endif
#if __has_include("programs/CommandStoreData.h")
#include "programs/CommandStoreData.h"
#endif
#if __has_include("programs/CommandMathFunction.h")
#include "programs/CommandMathFunction.h"
#endif
#if __has_include("programs/CommandPlugin.h")
#include "programs/CommandPlugin.h"
#endif
#if __has_include("programs/CommandCamera.h")
#include "programs/CommandCamera.h"
#endif
#if __has_include("programs/CommandSystem.h")
#include "programs/CommandSystem.h"
#endif
#if __has_include("programs/CommandDIO.h")
#include "programs/CommandDIO.h"
#endif
#if __has_include("programs/CommandGripper.h")
#include "programs/CommandGripper.h"
#endif
#if __has_include("programs/CommandSetVelocity.h")
#include "programs/CommandSetVelocity.h"
#endif
#if __has_include("programs/CommandSub.h")
#include "programs/CommandSub.h"
#endif
#if __has_include("programs/CommandMatrixDefinition.h")
#include "programs/CommandMatrixDefinition.h"
#endif
#if __has_include("programs/CommandMatrixQuery.h")
#include "programs/CommandMatrixQuery.h"
#endif
#if __has_include("programs/CommandLoop.h")
#include "programs/CommandLoop.h"
#endif
#if __has_include("programs/CommandMatrix.h")
#include "programs/CommandMatrix.h"
#endif
#if __has_include("programs/CommandIf.h")
#include "programs/CommandIf.h"
#endif

namespace {

template <class T>
std::shared_ptr<Command> Create()
{
    return std::make_shared<T>();
}

// The not-found text, at most 511 characters.
std::string NotFoundText(const std::string& name)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "Command: Could not find variable \"%s\"!", name.c_str());
    return buffer;
}

} // namespace

// ---- element-to-class table ----
//
// To add a statement class: its header (programs/<Class>.h, default constructor) is included above
// automatically; remove the "// " in front of its row below. One row per class, nothing else.
const std::vector<Command::StatementClass>& Command::StatementTable()
{
    static const std::vector<StatementClass> table = {
        {"Linear", "CommandLinear", SetsJointMaxima | SetsOffsets | CapsVelocity, &Create<CommandLinear>},
        {"Circular", "CommandCircular", SetsJointMaxima | CapsVelocity, &Create<CommandCircular>},
        {"Relative", "CommandRelative", SetsJointMaxima | SetsOffsets | CapsVelocity, &Create<CommandRelative>},
        {"Joint", "CommandJoint", SetsJointMaxima | SetsOffsets, &Create<CommandJoint>},
        {"Comment", "CommandComment", SetsNothing, &Create<CommandComment>},
        {"Pause", "CommandPause", SetsIpoAfterRead, &Create<CommandPause>},
        {"Stop", "CommandStop", SetsNothing, &Create<CommandStop>},
        {"Wait", "CommandWait", SetsNothing, &Create<CommandWait>},
        {"Store", "CommandStoreData", SetsIpoBeforeRead, &Create<CommandStoreData>},
        {"MathOperator", "CommandMathFunction", SetsNothing, &Create<CommandMathFunction>},
        {"Plugin", "CommandPlugin", SetsJointMaxima | SetsPluginManager, &Create<CommandPlugin>},
        {"Camera", "CommandCamera", SetsJointMaxima, &Create<CommandCamera>},
        {"System", "CommandSystem", SetsNothing, &Create<CommandSystem>},
        {"Output", "CommandDIO", SetsNothing, &Create<CommandDIO>},
        {"Gripper", "CommandGripper", SetsJointMaxima, &Create<CommandGripper>},
        {"SetVel", "CommandSetVelocity", SetsJointMaxima, &Create<CommandSetVelocity>},
        {"Sub", "CommandSub", LoadsSubProgram, &Create<CommandSub>},
        {"MatrixDefinition", "CommandMatrixDefinition", SetsIpoBeforeRead, &Create<CommandMatrixDefinition>},
        {"MatrixQuery", "CommandMatrixQuery", SetsIpoBeforeRead, &Create<CommandMatrixQuery>},
        {"Loop", "CommandLoop", SetsNothing, &Create<CommandLoop>},
        {"Matrix", "CommandMatrix", SetsNothing, &Create<CommandMatrix>},
        {"If", "CommandIf", SetsNothing, &Create<CommandIf>},
    };
    return table;
}

const Command::StatementClass* Command::FindStatementClass(const std::string& element)
{
    for (const StatementClass& row : StatementTable()) {
        if (element == row.element) {
            return &row;
        }
    }
    return nullptr;
}

bool Command::IsStructureEnd(const std::string& element)
{
    return element == "EndLoop" || element == "MatrixEnd" || element == "Else" || element == "EndIf";
}

// ---- virtual operations ----

void Command::WriteXML(std::ofstream* /*out*/, int /*number*/) {}

void Command::Init()
{
    firstEntry = true;
}

bool Command::IsCombinable()
{
    return commandType == CommandTypeOther && combinable;
}

int Command::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    std::cerr << "IpoMotionStd\n";
    return -1;
}

int Command::InterpolateLogic(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    std::cerr << "IpoLogicStd\n";
    return -1;
}

void Command::GetTargetPosition(DataTypes::RobotState* /*start*/, DataTypes::RobotState* /*target*/,
                                float& /*vel*/, float& /*velPercent*/, float& /*acc*/, float& /*smooth*/)
{
    LogSingleton::instance().addError("Command::GetTargetPosition called but not implemented!");
}

std::string Command::ToString()
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "VCmd %s: %d %d %d", className.c_str(), successor, successor2, successor3);
    std::string text(buffer);
    LogSingleton::instance().add(text);
    return text;
}

// ---- shared operations ----

void Command::InitJointMaxVelocities(const double* maxima)
{
    for (int i = 0; i < 9; ++i) {
        jointMaxVelocities[i] = static_cast<float>(maxima[i]);
    }
}

void Command::EliminateNonexistentJoints(float* joints) const
{
    for (int i = nrRobotJoints < 0 ? 0 : nrRobotJoints; i < 6; ++i) {
        joints[i] = 0.0f;
    }
    for (int i = 6 + (nrExternalJoints < 0 ? 0 : nrExternalJoints); i < 9; ++i) {
        joints[i] = 0.0f;
    }
}

std::string Command::ToLowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

int Command::QueryInt(const tinyxml2::XMLElement* element, const std::string& name, int defaultValue)
{
    int value = defaultValue;
    if (element == nullptr || element->QueryIntAttribute(name.c_str(), &value) != tinyxml2::XML_SUCCESS) {
        return defaultValue;
    }
    return value;
}

float Command::QueryFloat(const tinyxml2::XMLElement* element, const std::string& name, float defaultValue)
{
    float value = defaultValue;
    if (element == nullptr || element->QueryFloatAttribute(name.c_str(), &value) != tinyxml2::XML_SUCCESS) {
        return defaultValue;
    }
    if (!std::isfinite(value)) {
        LogSingleton::instance().addFormat("Command: attribute '%s' is not a finite number, default used",
                                           name.c_str());
        return defaultValue;
    }
    return value;
}

bool Command::QueryBool(const tinyxml2::XMLElement* element, const std::string& name, bool defaultValue)
{
    return DataTypes::XmlBoolAttribute(element, name.c_str(), defaultValue);
}

std::string Command::QueryString(const tinyxml2::XMLElement* element, const std::string& name,
                                 const std::string& defaultValue)
{
    const char* text = element != nullptr ? element->Attribute(name.c_str()) : nullptr;
    return text != nullptr ? std::string(text) : defaultValue;
}

int Command::ReadInt(const tinyxml2::XMLElement* element, const std::string& name)
{
    if (element == nullptr || element->Attribute(name.c_str()) == nullptr) {
        throw XMLAttribNotFoundException(name);
    }
    int value = 0;
    if (element->QueryIntAttribute(name.c_str(), &value) != tinyxml2::XML_SUCCESS) {
        throw XMLAttribParseException(name);
    }
    return value;
}

float Command::ReadFloat(const tinyxml2::XMLElement* element, const std::string& name)
{
    if (element == nullptr || element->Attribute(name.c_str()) == nullptr) {
        throw XMLAttribNotFoundException(name);
    }
    float value = 0.0f;
    if (element->QueryFloatAttribute(name.c_str(), &value) != tinyxml2::XML_SUCCESS || !std::isfinite(value)) {
        throw XMLAttribParseException(name);
    }
    return value;
}

bool Command::ReadBool(const tinyxml2::XMLElement* element, const std::string& name)
{
    if (element == nullptr || element->Attribute(name.c_str()) == nullptr) {
        throw XMLAttribNotFoundException(name);
    }
    bool value = false;
    if (DataTypes::QueryXmlBoolAttribute(element, name.c_str(), &value) != tinyxml2::XML_SUCCESS) {
        throw XMLAttribParseException(name);
    }
    return value;
}

std::string Command::ReadString(const tinyxml2::XMLElement* element, const std::string& name)
{
    const char* text = element != nullptr ? element->Attribute(name.c_str()) : nullptr;
    if (text == nullptr) {
        throw XMLAttribNotFoundException(name);
    }
    return text;
}

// ---- program variables ----

bool Command::GetVariableFromProgramMemory(const std::string& name, Programs::MemoryPosition* out) const
{
    if (programMemory == nullptr) {
        LogSingleton::instance().addError("ERROR in CMD: memory not initialized!");
        throw std::runtime_error("Command: memory not initialized");
    }
    // One lookup, so a variable deleted meanwhile is reported as missing rather than half-read.
    std::shared_ptr<const Programs::MemoryPosition> record = programMemory->Get(name);
    if (!record) {
        std::string text = NotFoundText(name);
        LogSingleton::instance().addError(text);
        throw std::invalid_argument(text);
    }
    if (out != nullptr) {
        *out = *record;
    }
    return true;
}

float Command::GetVariableNumberValue(const std::string& name) const
{
    Programs::MemoryPosition record;
    GetVariableFromProgramMemory(name, &record);
    if (record.type != Programs::MemoryPosition::typeNumber) {
        LogSingleton::instance().addFormat("Memory: Variable %s is not a number variable!", name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    return Programs::ToSingle(record.value);
}

void Command::SetVariableNumberValue(const std::string& name, float value) const
{
    Programs::MemoryPosition record;
    GetVariableFromProgramMemory(name, &record);
    if (record.type != Programs::MemoryPosition::typeNumber) {
        LogSingleton::instance().addFormat("Memory SetVarNumberValue: Variable %s is not a number variable!",
                                           name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    record.value = value;
    programMemory->SetVariable(record, Programs::StoreContentType::Number);
}

namespace {

// The element of a position record that a name selects, or null.
float* PositionElement(DataTypes::RobotState& state, const std::string& lowerElement)
{
    if (lowerElement == "x") return &state.pose(0, 3);
    if (lowerElement == "y") return &state.pose(1, 3);
    if (lowerElement == "z") return &state.pose(2, 3);
    if (lowerElement == "a") return &state.angleA;
    if (lowerElement == "b") return &state.angleB;
    if (lowerElement == "c") return &state.angleC;
    if (lowerElement.size() == 2 && lowerElement[1] >= '1') {
        int n = lowerElement[1] - '0';
        if (lowerElement[0] == 'a' && n <= 6) return &state.jointSetpoints[n - 1];
        if (lowerElement[0] == 'e' && n <= 3) return &state.jointSetpoints[6 + n - 1];
    }
    return nullptr;
}

} // namespace

float Command::GetVariablePositionElement(const std::string& name, const std::string& element) const
{
    Programs::MemoryPosition record;
    GetVariableFromProgramMemory(name, &record);
    if (record.type != Programs::MemoryPosition::typePosition) {
        LogSingleton::instance().addFormat("Memory: Variable %s is not a position variable!", name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    const float* value = PositionElement(record.state, ToLowerCase(element));
    if (value == nullptr) {
        LogSingleton::instance().addFormat("Memory: wrong element access: %s", element.c_str());
        throw std::invalid_argument("GetFromMemory: wrong element access");
    }
    return *value;
}

void Command::SetVariablePositionElement(const std::string& name, const std::string& element, float value) const
{
    Programs::MemoryPosition record;
    GetVariableFromProgramMemory(name, &record);
    if (record.type != Programs::MemoryPosition::typePosition) {
        LogSingleton::instance().addFormat("Memory SetElement: Variable %s is not a position variable!",
                                           name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    float* target = PositionElement(record.state, ToLowerCase(element));
    if (target == nullptr) {
        LogSingleton::instance().addFormat("Memory SetElement: wrong element access: %s", element.c_str());
        throw std::invalid_argument("GetFromMemory: wrong element access");
    }
    *target = value;
    programMemory->SetVariable(record, Programs::StoreContentType::Unchanged);
}
