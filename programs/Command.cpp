/*
 * Gives statements their common defaults, typed attribute readers and checked access to program
 * variables. The Query readers fall back to a default while the Read readers throw, so a statement
 * picks by its call whether an attribute is required. Variable access works on a copy of the
 * record: getters fetch it, test its type and return a value, setters change the copy and store it
 * back, so a failed check leaves the memory as it was. The base Interpolate, InterpolateLogic and
 * GetTargetPosition only report that they were reached.
 */
#include "programs/Command.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "foundation/XmlAttributes.h"
#include "foundation/XmlBoolean.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

namespace {

// The not-found text, at most 511 characters.
std::string NotFoundText(const std::string& name)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "Command: Could not find variable \"%s\"!", name.c_str());
    return buffer;
}

// A required number: absent and unreadable throw apart, so the load error names the fault.
template <class Number>
void ReadOrThrow(const tinyxml2::XMLElement* element, const std::string& name, Number* value)
{
    switch (DataTypes::ReadXmlNumber(element, name.c_str(), value)) {
    case DataTypes::XmlRead::Read:
        return;
    case DataTypes::XmlRead::Missing:
        throw XMLAttribNotFoundException(name);
    case DataTypes::XmlRead::Invalid:
    case DataTypes::XmlRead::NotFinite:
        break;
    }
    throw XMLAttribParseException(name);
}

} // namespace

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
    // Both must hold: combinable starts out true, so the type test is what keeps joint and
    // Cartesian motions from being combined.
    return commandType == CommandTypeOther && combinable;
}

int Command::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    std::cerr << "IpoMotionStd\n";
    // -1 means stay, so a statement without its own Interpolate holds the program at this index
    // and prints in each cycle.
    return -1;
}

int Command::InterpolateLogic(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* /*state*/)
{
    std::cerr << "IpoLogicStd\n";
    // Here -1 means continue, so the base version never aborts a motion.
    return -1;
}

void Command::GetTargetPosition(DataTypes::RobotState* /*start*/, DataTypes::RobotState* /*target*/,
                                float& /*vel*/, float& /*velPercent*/, float& /*acc*/, float& /*smooth*/)
{
    // The target and the four references stay untouched, so the caller still holds whatever it
    // passed in.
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
    // The source must hold nine values: six robot joints, then three external ones.
    for (int i = 0; i < 9; ++i) {
        jointMaxVelocities[i] = static_cast<float>(maxima[i]);
    }
}

void Command::EliminateNonexistentJoints(float* joints) const
{
    // A negative count is taken as 0, which keeps the index inside its group. With 4 robot joints
    // and 1 external joint, entries 4, 5, 7 and 8 become 0; the array must have nine entries.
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
        // Only ASCII letters change, whatever the locale; bytes of other letters pass through, so
        // names that differ in the case of such letters stay different.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

int Command::QueryInt(const tinyxml2::XMLElement* element, const std::string& name, int defaultValue)
{
    return DataTypes::XmlNumberOr(element, name.c_str(), defaultValue);
}

float Command::QueryFloat(const tinyxml2::XMLElement* element, const std::string& name, float defaultValue)
{
    // Preset with the default, which is returned as long as the reader stores nothing; this relies
    // on it writing only a value it could read.
    float value = defaultValue;
    if (DataTypes::ReadXmlNumber(element, name.c_str(), &value) == DataTypes::XmlRead::NotFinite) {
        LogSingleton::instance().addFormat("Command: attribute '%s' is not a finite number, default used",
                                           name.c_str());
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
    // A null element counts as a missing attribute. An attribute that is present but empty gives
    // the empty text, not the default.
    const char* text = element != nullptr ? element->Attribute(name.c_str()) : nullptr;
    return text != nullptr ? std::string(text) : defaultValue;
}

int Command::ReadInt(const tinyxml2::XMLElement* element, const std::string& name)
{
    int value = 0;
    ReadOrThrow(element, name, &value);
    return value;
}

float Command::ReadFloat(const tinyxml2::XMLElement* element, const std::string& name)
{
    float value = 0.0f;
    ReadOrThrow(element, name, &value);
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
    // With a null out the call is a plain existence check. Failures throw, so a return value of
    // false does not occur.
    if (out != nullptr) {
        *out = *record;
    }
    return true;
}

float Command::GetVariableNumberValue(const std::string& name) const
{
    Programs::MemoryPosition record;
    GetVariableFromProgramMemory(name, &record);
    // The type is tested on the copy just fetched, so a change of the variable in between cannot
    // split type from value.
    if (record.type != Programs::MemoryPosition::typeNumber) {
        LogSingleton::instance().addFormat("Memory: Variable %s is not a number variable!", name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    return Programs::ToSingle(record.value);
}

void Command::SetVariableNumberValue(const std::string& name, float value) const
{
    Programs::MemoryPosition record;
    // Fetching first makes an unknown name throw, so a write here cannot create a variable, and
    // the type test keeps a position from being overwritten by a number.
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
    // Names must arrive in lower case. The pointer aims into the given state and is valid only as
    // long as that state.
    if (lowerElement == "x") return &state.pose(0, 3);
    if (lowerElement == "y") return &state.pose(1, 3);
    if (lowerElement == "z") return &state.pose(2, 3);
    if (lowerElement == "a") return &state.angleA;
    if (lowerElement == "b") return &state.angleB;
    if (lowerElement == "c") return &state.angleC;
    // A single a, b or c was an angle; two characters mean a joint. The lower bound refuses a0,
    // which would give index -1, and the tests on n refuse characters above the last joint.
    if (lowerElement.size() == 2 && lowerElement[1] >= '1') {
        int n = lowerElement[1] - '0';
        if (lowerElement[0] == 'a' && n <= 6) return &state.jointSetpoints[n - 1];
        // External joints follow the six robot joints: e2 gives n = 2 and index 6 + 2 - 1 = 7.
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
    // This points into the local copy, so the change reaches the program memory only through
    // SetVariable at the end.
    float* target = PositionElement(record.state, ToLowerCase(element));
    if (target == nullptr) {
        LogSingleton::instance().addFormat("Memory SetElement: wrong element access: %s", element.c_str());
        throw std::invalid_argument("GetFromMemory: wrong element access");
    }
    *target = value;
    programMemory->SetVariable(record, Programs::StoreContentType::Unchanged);
}
